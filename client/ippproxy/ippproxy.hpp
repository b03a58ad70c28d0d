// A reverse-proxy server on one address and port: optional middleware, rules matched by path, graceful shut-down.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/base/result.hpp"
#include "kit/httpserver/handler.hpp"
#include "kit/httpserver/server.hpp"
#include "kit/httputils/http.hpp"

namespace re2 {
class RE2;
}

namespace client::ippproxy {

using IP = boost::asio::ip::address;
using OutgoingRequest = kit::httputils::Request;
using Response = kit::httputils::Response;
// A line logger: every Write is one line.
using LineLogger = std::shared_ptr<kit::Writer>;

// Rewrites the outgoing request before it is sent.
using DirectorFunc = std::function<kit::Error(OutgoingRequest& req)>;
// Inspects or changes the response before it is copied to the client.
using ModifyResponseFunc = std::function<kit::Error(Response& resp)>;
// Answers the client when proxying fails.
using ErrorHandlerFunc =
    std::function<void(kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r, const kit::Error& err)>;

// The request header through which a failed director stops its request.
inline constexpr std::string_view DirectorErrorHeader = "X-Zentrel-Director-Error";

inline constexpr int DefaultPort = 9265;

// One rule: requests whose path matches Endpoint (anywhere, unless anchored)
// are directed, modified and failed by these functions.
struct Modify {
  std::string Endpoint;
  DirectorFunc Director;
  ModifyResponseFunc ModifyResponse;
  ErrorHandlerFunc ErrorHandler;
  // Compiled from Endpoint when the rule is registered.
  std::shared_ptr<const re2::RE2> endpoint;
};

struct Config {
  ::client::ippproxy::IP IP;
  int Port = DefaultPort;
  kit::Duration ShutdownTimeout = std::chrono::seconds(5);
  std::vector<Modify> Modifiers;
  std::shared_ptr<kit::httputils::RoundTripper> Transport;
  // None: the reverse proxy is the whole handler.
  kit::httpserver::Middleware Middleware;
  LineLogger Log;

  // The first registered rule whose expression matches the path.
  kit::Result<const Modify*> modifier(std::string_view path) const;
  // The rule's director; an error when no rule matches.
  kit::Result<DirectorFunc> Director(std::string_view path) const;
  // The rule's response modifier, else one that does nothing.
  ModifyResponseFunc ResponseModifier(std::string_view path) const;
  // The rule's error handler, else the default one on Log.
  ErrorHandlerFunc ErrorHandler(std::string_view path) const;
};

// One setting that New applies.
using Customize = std::function<kit::Error(Config& c)>;

// 127.0.0.1, port 9265, 5 s shut-down limit, the process's HTTP transport, and a log that discards.
Config NewConfig();

// The first address the name resolves to; an IP text is itself.
Customize Addr(std::string address);
// A port from 1024 to 65535.
Customize Port(int port);
// A free port that the system picks when the server listens (tests); ServerPort then tells which.
Customize FreePort();
// None leaves the transport as it is.
Customize Transport(std::shared_ptr<kit::httputils::RoundTripper> transport);
Customize Middleware(kit::httpserver::Middleware middleware);
Customize Modifier(Modify rule);
Customize ShutdownTimeout(kit::Duration limit);

// Writes "proxy error: <err>" through the logger and answers 502 with no body.
void DefaultErrorHandler(kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r, const kit::Error& err,
                         const LineLogger& log);

// The proxy's transport: a request that carries director errors is refused
// with their texts joined by ","; any other goes to parent.
class roundTripperFilter final : public kit::httputils::RoundTripper {
 public:
  explicit roundTripperFilter(std::shared_ptr<kit::httputils::RoundTripper> parent) : parent(std::move(parent)) {}
  kit::Result<Response> RoundTrip(const OutgoingRequest& req) override;

 private:
  std::shared_ptr<kit::httputils::RoundTripper> parent;
};

// "ip:port" for IPv4 (also IPv4-mapped IPv6), "[ip]:port" otherwise.
std::string setAddress(const IP& ip, int port);

class Proxy {
 public:
  Proxy(IP ip, int port, Config config, kit::httpserver::Handler handler);
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  ::client::ippproxy::IP ServerIP;
  // The configured port; after Listen, the bound one (which differs only for FreePort).
  std::atomic<int> ServerPort;

  // Binds the address; Serve does it when it was not done.
  kit::Error Listen();
  // Serves until the server ends; ErrServerClosed after Shutdown.
  kit::Error Serve();
  // Stops accepting and lets requests in progress finish, within ShutdownTimeout;
  // the limit's expiry error when they do not.
  kit::Error Shutdown();

  const Config& config() const { return config_; }

 private:
  Config config_;
  std::unique_ptr<kit::httpserver::Server> server;
};

// Applies the settings in order, then builds the reverse proxy and its server.
kit::Result<std::unique_ptr<Proxy>> New(const std::vector<Customize>& settings);

}  // namespace client::ippproxy
