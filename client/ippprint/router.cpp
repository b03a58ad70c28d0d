/*
 * Decides whether a job is printed on the local network or through the cloud, and finds the local
 * server's URL. The flags are asked first, and the server is probed only when cloud print is on
 * and local printing is preferred. The URL comes from the port address of the job's first HTTP
 * request, with the known host as fallback. Failures are logged and turned into "not local" or an
 * empty result, not passed to the caller.
 */
#include "client/ippprint/router.hpp"

#include <boost/url/parse.hpp>

#include "client/ippurl/ippurl.hpp"
#include "client/localprint/localprint.hpp"
#include "kit/boosturl/parse.hpp"
#include "kit/log/log.hpp"

namespace client::ippprint {

namespace {

kit::Result<boost::urls::url> parseURL(const std::string& text) { return kit::boosturl::ParseAbsoluteURL(text); }

// The port address of a request: the one its context carries, else its target parsed.
kit::Result<ippurl::IPPURL> ippURLOf(const ipp::HTTPRequestInfo& r) {
  std::string_view target = r.RequestURI;
  // The query is cut off before parsing. Without a "?" find returns npos, and substr then keeps
  // the whole target.
  return ippurl::FromContextOrTarget(r.Context, target.substr(0, target.find('?')));
}

// Null when the job has no requests, when the first one is null or when it carries no HTTP
// request, so callers must check.
const ipp::HTTPRequestInfo* firstHTTPRequest(const ipp::Job& job) {
  if (job.IPPRequests.empty() || !job.IPPRequests.front()) return nullptr;
  return job.IPPRequests.front()->HTTPRequest.get();
}

kit::Context contextOf(const ipp::Job& job) {
  const auto* r = firstHTTPRequest(job);
  return r ? r->Context : kit::Context::Background();
}

}  // namespace

printJobRouter::printJobRouter(std::string knownHostURL, bool strictSSL, RouterOptions options)
    : knownHostURL(std::move(knownHostURL)), strictSSL(strictSSL), options_([&] {
        // Empty members get the process's own functions here, so the other methods can call both
        // without a check.
        if (!options.flags) options.flags = CurrentFlags;
        if (!options.getLocalClient) {
          options.getLocalClient = [](const kit::Context& ctx, const std::string& baseURL,
                                      bool insecureAllowed) -> kit::Result<std::shared_ptr<api::nimbra::Client>> {
            auto c = localprint::GetClient(ctx, baseURL, insecureAllowed);
            if (c.err) return c.err;
            return std::shared_ptr<api::nimbra::Client>(c.value);
          };
        }
        return std::move(options);
      }()) {}

std::shared_ptr<printJobRouter> newPrintJobRouter(std::string knownHostURL, bool strictSSL, RouterOptions options) {
  return std::make_shared<printJobRouter>(std::move(knownHostURL), strictSSL, std::move(options));
}

bool printJobRouter::CanPrintLocally(const ipp::Job& job) const {
  // The flags are read anew for each job, so the decision follows their values at that moment.
  Flags f = options_.flags();
  if (!f.cloudPrintEnabled) return true;
  if (!f.preferLocalPrinting) return false;
  const auto* r = firstHTTPRequest(job);
  return r && canSendLocally(*r);
}

// An empty result has two meanings: the job is not to be printed locally, or no server URL could
// be found.
std::optional<boost::urls::url> printJobRouter::RouteJobToLocalURL(const ipp::Job& job) const {
  if (!CanPrintLocally(job)) return std::nullopt;
  return getLocalServerURL(job);
}

std::optional<boost::urls::url> printJobRouter::getLocalServerURL(const ipp::Job& job) const {
  auto b = kit::log::FromContext(contextOf(job));
  const auto* r = firstHTTPRequest(job);
  // A job without an HTTP request is treated like an unreadable address, so it too can fall back
  // to the known host.
  kit::Result<ippurl::IPPURL> u =
      r ? ippURLOf(*r) : kit::Result<ippurl::IPPURL>(kit::Error::New("serverURL is missing"));
  if (!u.err) return u.value.ToServerURL();

  if (!knownHostURL.empty()) {
    b.WithFields("knownHostURL", knownHostURL).WithError(u.err).Warn("Fall back to known host server URL");
    auto known = parseURL(knownHostURL);
    if (known.err) {
      b.WithFields("knownHostURL", knownHostURL).WithError(known.err).Error("Invalid known host URL");
      return std::nullopt;
    }
    return known.value;
  }
  b.WithError(u.err).Error("Unable to determine local printing URL");
  return std::nullopt;
}

bool printJobRouter::canSendLocally(const ipp::HTTPRequestInfo& r) const {
  auto b = kit::log::FromContext(r.Context);
  auto u = ippURLOf(r);
  if (u.err) {
    b.WithError(u.err).Error("Cannot parse IPP URI from request");
    return false;
  }
  auto serverURL = parseURL(u.value.ServerURL);
  b.WithFields("serverURL", serverURL.err ? kit::Arg() : kit::Arg(std::string(serverURL.value.buffer())), "printerName",
               u.value.PrinterName)
      .Debug("Checking if Nimbra Print is accessible on the network...");
  kit::Result<bool> ready =
      serverURL.err ? kit::Result<bool>(serverURL.err) : isLocallyAccessible(r.Context, serverURL.value);
  // A failed check counts as not reachable, which sends the job to the cloud.
  if (ready.err) {
    b.WithError(ready.err).Error("Failed to check if server is locally accessible");
    return false;
  }
  b.WithFields("sendLocally", ready.value).Debug("Checked if Nimbra Print is accessible.");
  return ready.value;
}

kit::Result<bool> printJobRouter::isLocallyAccessible(const kit::Context& ctx,
                                                      const boost::urls::url& serverURL) const {
  // The last argument allows insecure connections, hence the negated strict switch.
  auto client = options_.getLocalClient(ctx, std::string(serverURL.buffer()), !strictSSL);
  if (client.err) return client.err;
  return client.value->IsReady(ctx);
}

}  // namespace client::ippprint
