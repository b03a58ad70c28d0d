// The print service: the loopback IPP listener that every installed queue prints to, supervised by the host.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/config/config.hpp"
#include "client/ippprint/backend.hpp"
#include "client/ippprint/router.hpp"
#include "client/ippproxy/ippproxy.hpp"
#include "client/main/appservice.hpp"
#include "client/nimbra/nimbraapi/client.hpp"
#include "kit/base/chan.hpp"
#include "kit/base/context.hpp"
#include "kit/base/result.hpp"
#include "kit/log/log.hpp"

namespace client::nimbra {

inline constexpr std::string_view ServiceNameText = "Nimbra Print IPP proxy service";
inline constexpr std::string_view DefaultProxyAddress = "127.0.0.1";
inline constexpr int DefaultProxyPort = 9167;
inline constexpr int DefaultTLSPort = 9164;
// A ProxyPort that lets the system pick a free port when the service starts serving (tests).
inline constexpr int FreePort = -1;

using ClientPtr = std::shared_ptr<nimbraapi::Client>;
// The local-network client of a server base URL; the flag lets an unverified certificate pass.
using LocalClientFunc =
    std::function<kit::Result<ClientPtr>(const kit::Context& ctx, const std::string& baseURL, bool insecureAllowed)>;
// The cloud print client of a link URL.
using CloudClientFunc = std::function<kit::Result<ClientPtr>(const kit::Context& ctx, const std::string& linkURL)>;

// What the listener's IPP chain is built with beside its address; empty members take the process's own.
struct Collaborators {
  ippprint::BackendOptions backend;
  ippprint::RouterOptions router;
  LocalClientFunc getLocalClient;
  CloudClientFunc getCloudClient;
};

struct ServiceOptions {
  bool StrictSSL = false;
  std::string KnownHostURL;
  std::string ProxyAddress;  // empty: 127.0.0.1
  int ProxyPort = 0;         // 0: 9167; FreePort: a free port
  int TLSPort = 0;           // 0: 9164
  Collaborators collaborators;
};

class Service final : public main::AppService {
 public:
  Service(config::NPClientConfig cfg, std::unique_ptr<ippproxy::Proxy> proxy, int tlsPort, Collaborators c);
  // Shuts the listener down when it still serves and waits for its task.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Receives the listener's end: a failure to listen, a failure while serving,
  // or ErrServerClosed after Shutdown.
  std::shared_ptr<kit::Chan<kit::Error>> ErrorChannel() override { return proxyErrChan; }
  // Binds the listener and serves on a task of its own; returns at once.
  void Serve() override;
  std::string ServiceName() override { return std::string(ServiceNameText); }
  // Stops accepting and lets requests in progress finish, at most 5 seconds.
  kit::Error Shutdown() override;

  // "http://<listener>:<port>/ipp/<host>_<TLS port>/<hex install name>/printers/<escaped printer name>".
  kit::Result<std::string> CreateProxyURL(const std::string& serverURL, const std::string& installName,
                                          const std::string& printerName) const;
  // The cached local-network client of the server; unverified certificates are
  // allowed unless the configuration asks for strict checking.
  kit::Result<ClientPtr> GetLocalClient(const std::string& serverBaseURL) const;
  // The link itself is never logged (it carries its share token), only its host.
  kit::Result<ClientPtr> GetCloudClient(const std::string& link) const;

  // The listener's address and port (the bound one once serving).
  std::string ListenerIP() const { return ippProxy->ServerIP.to_string(); }
  int ListenerPort() const { return ippProxy->ServerPort.load(); }
  const config::NPClientConfig& Config() const { return config; }

 private:
  void startIPPProxy();

  const config::NPClientConfig config;
  std::unique_ptr<ippproxy::Proxy> ippProxy;
  const int nimbraPrintTLSPort;
  std::shared_ptr<kit::Chan<kit::Error>> proxyErrChan = std::make_shared<kit::Chan<kit::Error>>(1);
  const Collaborators collaborators_;

  std::mutex serveMu_;
  bool served_ = false;
  std::jthread listenerTask_;
};

// Builds the service and its whole IPP chain; listens on nothing yet.
kit::Result<std::unique_ptr<Service>> NewService(const ServiceOptions& options);

// The listener: the proxy library's server with the back end's chain as its whole handler.
kit::Result<std::unique_ptr<ippproxy::Proxy>> NewIPPProxy(const std::string& knownHostURL, bool strictSSL,
                                                          const std::string& address, int port,
                                                          const std::vector<ippproxy::Modify>& rules,
                                                          const Collaborators& collaborators = {});

// Makes the proxy's line log the logger's DEBUG entries.
ippproxy::Customize proxyLogging(std::shared_ptr<kit::log::Logger> logger);

}  // namespace client::nimbra
