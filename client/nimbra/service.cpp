/*
 * Builds an IPP proxy around a print job router and backend, and runs it as a service on a thread
 * of its own. NewService reads the configuration, builds the proxy and hands both to Service;
 * Serve then binds the port and starts the thread, Shutdown stops the proxy, and the destructor
 * waits for the thread. Errors from binding and the result of serving go to proxyErrChan. The
 * client getters call functions from Collaborators, with defaults filled in where none were given.
 */
#include "client/nimbra/service.hpp"

#include <boost/url/parse.hpp>

#include "client/ippurl/ippurl.hpp"
#include "client/nimbra/cloudprint/cloudprint/cloudprint.hpp"
#include "client/localprint/localprint.hpp"
#include "client/util/httputil/httputil.hpp"
#include "kit/httputils/transport.hpp"

namespace client::nimbra {

namespace {

// The wrapper exists to turn the pointer from GetClient into a ClientPtr, so that the result has
// the type LocalClientFunc asks for; errors pass through unchanged.
LocalClientFunc defaultLocalClients() {
  return [](const kit::Context& ctx, const std::string& baseURL, bool insecureAllowed) -> kit::Result<ClientPtr> {
    auto c = localprint::GetClient(ctx, baseURL, insecureAllowed);
    if (c.err) return c.err;
    return ClientPtr(c.value);
  };
}

CloudClientFunc defaultCloudClients() {
  return [](const kit::Context& ctx, const std::string& link) -> kit::Result<ClientPtr> {
    auto c = cloudprint::cloudprint::GetClient(ctx, link);
    if (c.err) return c.err;
    return ClientPtr(c.value);
  };
}

// What a log may show of a link: its scheme and host, never its path or query, which carry tokens.
std::string linkHost(const std::string& link) {
  auto u = boost::urls::parse_uri(link);
  if (!u) return "<unparsable link>";
  return std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
}

// The director and the response hook accept everything and change nothing; the error handler only
// logs and writes no response itself.
ippproxy::Modify portPathRule() {
  ippproxy::Modify m;
  m.Endpoint = std::string(ippurl::PortPathPattern);
  m.Director = [](ippproxy::OutgoingRequest&) { return kit::Error{}; };
  m.ModifyResponse = [](ippproxy::Response&) { return kit::Error{}; };
  m.ErrorHandler = [](kit::httpserver::ResponseWriter&, kit::httpserver::Request&, const kit::Error& err) {
    kit::log::WithError(err).Error("IPPProxy: error for request");
  };
  return m;
}

}  // namespace

// The logger is moved into the returned function, which shares ownership of it for as long as that
// setting exists.
ippproxy::Customize proxyLogging(std::shared_ptr<kit::log::Logger> logger) {
  return [logger = std::move(logger)](ippproxy::Config& c) -> kit::Error {
    c.Log = logger->AsVexlLogger(kit::log::DebugLevel, {});
    return {};
  };
}

kit::Result<std::unique_ptr<ippproxy::Proxy>> NewIPPProxy(const std::string& knownHostURL, bool strictSSL,
                                                          const std::string& address, int port,
                                                          const std::vector<ippproxy::Modify>& rules,
                                                          const Collaborators& collaborators) {
  std::string addr = address.empty() ? std::string(DefaultProxyAddress) : address;
  // Zero means the default port. To get any free port a caller passes FreePort, which is told
  // apart further down.
  if (port == 0) port = DefaultProxyPort;
  kit::log::WithFields("address", addr, "port", port).Debug("Starting IPP proxy...");

  kit::httputils::TransportOptions to;
  // The sense is reversed: strict checking means that certificate verification is not skipped.
  to.InsecureSkipVerify = !strictSSL;
  to.TLSHandshakeTimeout = std::chrono::seconds(10);
  auto platform = kit::httputils::NewTransport(to);
  if (platform.err) return platform.err;

  auto router = ippprint::newPrintJobRouter(knownHostURL, strictSSL, collaborators.router);
  // The middleware below captures this by value, because the proxy can call it after this function
  // has returned.
  auto backend = ippprint::newNimbraPrintBackend(router, collaborators.backend);

  std::vector<ippproxy::Customize> settings = {
      ippproxy::Addr(addr),
      port == FreePort ? ippproxy::FreePort() : ippproxy::Port(port),
      ippproxy::Transport(util::httputil::NewClientTransport(platform.value)),
      ippproxy::Middleware([backend](kit::httpserver::Handler next) { return backend->CreateMiddleware(next); }),
      proxyLogging(kit::log::Default()),
  };
  // One Modifier for each rule, in the order given and after the fixed settings.
  for (const auto& r : rules) settings.push_back(ippproxy::Modifier(r));
  return ippproxy::New(settings);
}

kit::Result<std::unique_ptr<Service>> NewService(const ServiceOptions& options) {
  // Read once; the service then works from its own copy.
  config::NPClientConfig cfg = config::Current();
  int tlsPort = options.TLSPort != 0 ? options.TLSPort : DefaultTLSPort;
  kit::log::WithFields("knownHostURL", options.KnownHostURL, "strictSSL", options.StrictSSL)
      .Info("Starting Nimbra Print service...");

  // The same collaborators go to the proxy here and to the Service below, which fills in missing
  // client functions only in its own copy.
  auto proxy = NewIPPProxy(options.KnownHostURL, options.StrictSSL, options.ProxyAddress, options.ProxyPort,
                           {portPathRule()}, options.collaborators);
  if (proxy.err) return kit::Errorf("failed to create a Nimbra Print proxy serve. error: %v", proxy.err);
  return std::make_unique<Service>(std::move(cfg), std::move(proxy.value), tlsPort, options.collaborators);
}

// The missing client functions are filled in before the collaborators become a member, so the
// getters can call them without checking for an empty function.
Service::Service(config::NPClientConfig cfg, std::unique_ptr<ippproxy::Proxy> proxy, int tlsPort, Collaborators c)
    : config(std::move(cfg)), ippProxy(std::move(proxy)), nimbraPrintTLSPort(tlsPort), collaborators_([&] {
        if (!c.getLocalClient) c.getLocalClient = defaultLocalClients();
        if (!c.getCloudClient) c.getCloudClient = defaultCloudClients();
        return std::move(c);
      }()) {}

Service::~Service() {
  std::lock_guard lock(serveMu_);
  // Joinable only if Serve got as far as starting the thread. Shutdown has to come before the
  // join, which would otherwise wait for a proxy that is still serving.
  if (listenerTask_.joinable()) {
    (void)ippProxy->Shutdown();
    listenerTask_.join();
  }
}

void Service::Serve() {
  std::lock_guard lock(serveMu_);
  if (served_) return;
  // Set before binding, so a Serve that failed to bind is not repeated: later calls return at once
  // and report nothing more.
  served_ = true;
  // Bound here, so that the port is known (and a taken port reported) before Serve returns.
  if (kit::Error err = ippProxy->Listen()) {
    // Serve has no return value, so the channel is how a caller learns that binding failed.
    proxyErrChan->TrySend(err);
    return;
  }
  kit::log::WithFields("IP", ListenerIP(), "Port", ListenerPort()).Debug("IPP Proxy serving...");
  // The thread uses this object through the captured pointer, which is why the destructor joins it
  // before the members go.
  listenerTask_ = std::jthread([this] { startIPPProxy(); });
}

// Runs on listenerTask_. The result is sent whatever it is, so it can also arrive after an
// ordinary Shutdown.
void Service::startIPPProxy() { proxyErrChan->TrySend(ippProxy->Serve()); }

kit::Error Service::Shutdown() {
  kit::log::Info("IPP Proxy shutting down...");
  // Stops the proxy but does not wait for the thread; that is left to the destructor.
  return ippProxy->Shutdown();
}

kit::Result<std::string> Service::CreateProxyURL(const std::string& serverURL, const std::string& installName,
                                                 const std::string& printerName) const {
  // The URL is built from the listener's own address and port, so Serve must have bound the port
  // first.
  std::string ip = ListenerIP();
  auto made = ippurl::MakePortAddress(ip, ListenerPort(), serverURL, nimbraPrintTLSPort, installName, printerName);
  if (made.err) return made.err;
  if (ip != "127.0.0.1" && ip != "localhost" && ip != "::1") {
    kit::log::WithFields("ip", ip).Warn("Insecure proxy host configuration - HTTP outside of local host");
  }
  return made;
}

kit::Result<ClientPtr> Service::GetLocalClient(const std::string& serverBaseURL) const {
  // The last argument is insecureAllowed, hence the negation. With a background context, the
  // caller has no way to cancel the call.
  return collaborators_.getLocalClient(kit::Context::Background(), serverBaseURL, !config.StrictSSLCheckingEnabled);
}

kit::Result<ClientPtr> Service::GetCloudClient(const std::string& link) const {
  // Refused here, so the collaborator is never called with an empty link.
  if (link.empty()) {
    kit::log::Error("Could not get Cloud Print Client - empty link.");
    return kit::Error::New("failed get Cloud Print Client: empty link");
  }
  auto c = collaborators_.getCloudClient(kit::Context::Background(), link);
  if (c.err) {
    kit::log::WithFields("link", linkHost(link)).WithError(c.err).Error("Could not get Cloud Print client");
    return c.err;
  }
  return c;
}

}  // namespace client::nimbra
