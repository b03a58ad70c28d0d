/*
 * Builds the set of collaborators that the submitter works with by default. Shared state is passed
 * as plain pointers to process-wide objects, which Options does not own, while actions are wrapped
 * in lambdas that do their work only when called. Fields not set here, such as fullQueuePause,
 * keep the struct's defaults.
 */
#include "client/printsubmit/options.hpp"

#include "client/printsubmit/keep.hpp"

#include "client/auth/auth.hpp"
#include "client/event/event.hpp"
#include "client/localprint/localprint.hpp"
#include "client/nimbra/cloudprint/cloudprint/cloudprint.hpp"

namespace client::printsubmit {

Options DefaultOptions() {
  Options o;
  o.authModes = &nimbra::nimbraapi::PrinterAuthModes();
  o.credentials = &auth::repo::DefaultCache();
  o.printerLinks = &nimbra::cloudprint::cloudprintlink::DefaultPrinterLinkMap();
  o.savedCredentialsByID = [](const std::string& key) { return auth::SavedCredentialsByID(key); };
  // The error is returned before the value is touched; on success the pointer becomes a ClientPtr,
  // so local and cloud clients look alike to callers.
  o.getLocalClient = [](const kit::Context& ctx, const std::string& baseURL,
                        bool insecureAllowed) -> kit::Result<ClientPtr> {
    auto c = localprint::GetClient(ctx, baseURL, insecureAllowed);
    if (c.err) return c.err;
    return ClientPtr(c.value);
  };
  o.getCloudClient = [](const kit::Context& ctx, const std::string& link) -> kit::Result<ClientPtr> {
    auto c = nimbra::cloudprint::cloudprint::GetClient(ctx, link);
    if (c.err) return c.err;
    return ClientPtr(c.value);
  };
  // Asks at each call instead of storing one record here.
  o.config = [] { return config::Current(); };
  o.publish = [](std::any e) { event::Publish(std::move(e)); };
  o.spoolerJobs = [] { return LocalSpoolerJobs(); };
  o.endSpoolerJobs = [](const std::set<std::string>& uuids) { return EndLocalSpoolerJobs(uuids); };
  // Spool files of waiting jobs must outlive the process with their records.
  o.keptJobsFolder = KeptJobsFolder();
  o.spoolFolder = o.keptJobsFolder;
  o.ends = ProcessEndJournal();
  return o;
}

}  // namespace client::printsubmit
