#include "client/printsubmit/options.hpp"

#include "client/auth/auth.hpp"
#include "client/event/event.hpp"
#include "client/localprint/localprint.hpp"

namespace client::printsubmit {

Options DefaultOptions() {
  Options o;
  o.authModes = &nimbra::nimbraapi::PrinterAuthModes();
  o.credentials = &auth::repo::DefaultCache();
  o.printerLinks = &nimbra::cloudprint::cloudprintlink::DefaultPrinterLinkMap();
  o.savedCredentialsByID = [](const std::string& key) { return auth::SavedCredentialsByID(key); };
  o.getLocalClient = [](const kit::Context& ctx, const std::string& baseURL,
                        bool insecureAllowed) -> kit::Result<ClientPtr> {
    auto c = localprint::GetClient(ctx, baseURL, insecureAllowed);
    if (c.err) return c.err;
    return ClientPtr(c.value);
  };
  // Cloud print plugs in here once it exists.
  o.getCloudClient = [](const kit::Context&, const std::string&) -> kit::Result<ClientPtr> { return ErrNoCloudPrint; };
  o.config = [] { return config::Current(); };
  o.publish = [](std::any e) { event::Publish(std::move(e)); };
  return o;
}

}  // namespace client::printsubmit
