/*
 * Makes print-server clients and decides for each server whether its certificate is verified. A
 * cached request goes from GetClient to the cache, whose maker callback calls NewHTTPClient; that
 * probes the server with hasValidCert, turns the result into client options and wraps the built
 * client. When verification ends up off for an https address, an observer from the shared key
 * record is attached to the client. The free functions at the end forward to one process-wide
 * factory.
 */
#include "client/localprint/localprint.hpp"

#include "kit/httputils/proxy.hpp"
#include "kit/httputils/transport.hpp"
#include "kit/log/log.hpp"

namespace client::localprint {

using nimbra::nimbraapi::Printers;
using ExtendedClient = nimbra::nimbraapi::Client;

// A query error is passed on unchanged, while an empty list is a success that only leaves a debug
// line.
kit::Result<Printers> httpPrintClient::GetPrinters(const kit::Context& ctx) {
  auto log = kit::log::FromContext(ctx);
  log.Info("Getting Nimbra Print printers...");
  auto printers = client_->QueryPrinters(ctx);
  if (printers.err) return printers.err;
  for (size_t i = 0; i < printers.value.size(); ++i)
    log.WithFields("number", i + 1, "name", printers.value[i].Name).Debug("Printer retrieved");
  if (printers.value.empty()) log.Debug("No printers published by Nimbra Server");
  return printers.value;
}

// The key record is held by shared_ptr because the observers given to clients share it, so it can
// outlive the factory.
ClientFactory::ClientFactory(FactoryOptions options)
    : opts_(std::move(options)), keys_(std::make_shared<PresentedKeys>()) {
  kit::httputils::TransportConfig cfg;
  // The same roots go into every client's options in NewHTTPClient, so the probe's verdict also
  // holds for the client made after it.
  cfg.TLSClientConfig.RootCAPEM = opts_.rootCAPEM;
  cfg.Proxy = kit::httputils::ProxyFromEnvironment;
  probe_.Transport = std::make_shared<kit::httputils::Transport>(std::move(cfg));
  probe_.Timeout = opts_.probeTimeout;
}

bool isTLSCertificateError(const kit::Error& err) { return err.Is(kit::httputils::ErrCertificate); }

// Only a transport error fails the probe. The status is not looked at, so a 404 over a verified
// connection still gives true.
bool ClientFactory::hasValidCert(const std::string& serverURL) {
  if (serverURL.compare(0, 5, "https") != 0) return false;
  auto log = kit::log::FromContext().WithFields("serverURL", serverURL);
  auto resp = probe_.Get(kit::Context::Background(), serverURL);
  if (!resp.err) {
    resp.value.Close();
    log.Debug("NimbraPrintServer: the Nimbra Print server has a valid TLS certificate");
    return true;
  }
  // Both kinds of failure return false and differ only in the log line. Whether verification is
  // really switched off is settled in NewHTTPClient, which also weighs the caller's flag.
  if (isTLSCertificateError(resp.err)) {
    log.WithError(resp.err).Debug(
        "NimbraPrintServer: the Nimbra Print server returned with TLS certificate error. Certificate verification "
        "will be disabled for this server");
  } else {
    log.WithError(resp.err).Debug(
        "NimbraPrintServer: could not determine if Nimbra Print server has a valid TLS cert. Certificate "
        "verification will be disabled for this server");
  }
  return false;
}

kit::Result<std::shared_ptr<ExtendedClient>> ClientFactory::NewHTTPClient(const kit::Context& ctx,
                                                                          const std::string& baseURL,
                                                                          bool insecureCertsAllowed) {
  bool valid = hasValidCert(baseURL);
  auto log = kit::log::FromContext(ctx);
  log.WithFields("basURL", baseURL, "serverHasValidCert", valid).Debug("Creating HTTP client...");

  nimbraprint::ClientOpts opts;
  // With a failed probe, a flag of true gives false || false, so no verification; a flag of false
  // gives false || true, so a client is still made, but its handshakes are verified.
  opts.ValidateCertificate = valid || !insecureCertsAllowed;
  opts.CompressPrintJobs = true;
  opts.OverridePrinterURLsWithKnownHost = false;
  opts.ConnectTimeout = opts_.connectTimeout;
  opts.RequestTimeout = 30s;
  opts.HTTPDebug = false;
  opts.StallTimeout = opts_.stallTimeout;
  opts.ResponseTimeout = opts_.responseTimeout;
  opts.RootCAPEM = opts_.rootCAPEM;
  // A plain http address with the flag set also has ValidateCertificate false, so the scheme is
  // tested too; otherwise it would get a certificate warning.
  if (!opts.ValidateCertificate && baseURL.compare(0, 5, "https") == 0) {
    opts.VerifyPeerCertificate = keys_->ObserverFor(baseURL);
    // The notice is kept by server key in the factory's record, so a client rebuilt for the same
    // server does not warn again.
    if (keys_->FirstNotice(PresentedKeys::ServerKey(baseURL)))
      log.WithFields("serverURL", baseURL)
          .Warn("The certificate of this Nimbra Print server is not verified; the one it presents is used");
  }

  auto built = nimbraprint::ClientBuilder().VersionID(std::string(VersionID)).WithOptions(opts).Build(ctx, baseURL);
  if (built.err) return built.err;
  return std::shared_ptr<ExtendedClient>(std::make_shared<httpPrintClient>(std::move(built.value)));
}

kit::Result<std::shared_ptr<ExtendedClient>> ClientFactory::GetClient(const kit::Context& ctx,
                                                                      const std::string& baseURL,
                                                                      bool insecureCertsAllowed) {
  kit::log::FromContext(ctx).Debug("Getting cached print client...");
  std::call_once(cacheOnce_, [&] {
    // The callback holds a bare this and must not run after the factory is gone; the cache stays a
    // private member for that reason.
    cache_ =
        nimbra::nimbraapi::NewClientCache([this, insecureCertsAllowed](const kit::Context& c, const std::string& key) {
          return NewHTTPClient(c, key, insecureCertsAllowed);
        });
  });
  return cache_->GetOrCreate(ctx, baseURL);
}

namespace {

FactoryOptions& defaultOptions() {
  static FactoryOptions options;
  return options;
}

}  // namespace

// Assigns without a lock, so call it before another thread can reach Default().
void SetDefaultOptions(FactoryOptions options) { defaultOptions() = std::move(options); }

ClientFactory& Default() {
  // Never destroyed: clients handed out may be in use while the process exits.
  static auto* factory = new ClientFactory(defaultOptions());
  return *factory;
}

kit::Result<std::shared_ptr<ExtendedClient>> GetClient(const kit::Context& ctx, const std::string& baseURL,
                                                       bool insecureCertsAllowed) {
  return Default().GetClient(ctx, baseURL, insecureCertsAllowed);
}

kit::Result<std::shared_ptr<ExtendedClient>> NewHTTPClient(const kit::Context& ctx, const std::string& baseURL,
                                                           bool insecureCertsAllowed) {
  return Default().NewHTTPClient(ctx, baseURL, insecureCertsAllowed);
}

}  // namespace client::localprint
