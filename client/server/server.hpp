// The client service's loopback web and API server: the sign-in page under
// "/app", credentials and cloud print links in, as events on the bus.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "client/config/config.hpp"
#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"
#include "client/util/webutil/filesystem.hpp"
#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/httpserver/handler.hpp"
#include "kit/httpserver/loopback.hpp"
#include "kit/httpserver/router.hpp"
#include "kit/httpserver/server.hpp"
#include "kit/httputils/http.hpp"
#include "kit/jsonutil/jsonfwd.hpp"

namespace client::server {

using namespace std::chrono_literals;
using Link = nimbra::cloudprint::cloudprintlink::Link;

inline constexpr int DefaultPort = 9166;
// The page as a development server serves it (-dev).
inline constexpr std::string_view DevLoginPageURL = "http://127.0.0.1:3001/app";
inline constexpr std::string_view PagePrefix = "/app";
// The addresses of the page's own router besides its root, under PagePrefix:
// the page moves there without loading anything, so a reload asks the server
// for them and gets the page's shell.
inline constexpr std::string_view PageRoutes[] = {"/login", "/error"};
// The largest request body read; the routes' JSON bodies are a few hundred bytes.
inline constexpr int64_t MaxBodyBytes = 1 << 20;

// Takes one event value: the event bus's Publish.
using PublishFunc = std::function<void(std::any event)>;

// Body of "/authenticateJob"; the sign-in page sends no job ID. Never logged whole.
struct PrintLoginRequest {
  std::string JobID;
  std::string Username;
  std::string Password;
};

// Body of "/login".
struct LoginRequest {
  std::string Username;
  std::string Password;
  bool Install = false;
};

// Body of "/parseUrl", written by the URL scheme's hand-off.
struct URLParseRequest {
  std::string URL;
};

kit::Error FromJSON(const kit::jsonutil::Json& j, PrintLoginRequest& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, LoginRequest& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, URLParseRequest& out);
kit::jsonutil::OrderedJson ToJSON(const URLParseRequest& r);

// What the routes work with; empty members take the process's own.
struct Options {
  // "127.0.0.1:9166"; port 0 takes a free port.
  std::string address;
  PublishFunc publish;
  // Validates a cloud print link; empty: ParseLink of cloudprintlink.
  std::function<kit::Result<Link>(std::string_view)> parseLink;
  // The page's files; empty: the embedded page.
  std::shared_ptr<util::webutil::FileSystem> files;
  // The configuration the branding route reads; empty: the loaded one.
  std::function<config::NPClientConfig()> config;
  // The connection to the print server for one branding request; empty: a
  // new direct connection with a 10-second TLS handshake limit and the
  // configuration's certificate checking.
  std::function<std::shared_ptr<kit::httputils::RoundTripper>(const config::NPClientConfig&)> brandsTransport;
  // The time for a whole request, headers and body.
  kit::Duration readTimeout = 120s;
  // Where refused requests are reported; empty: the kit log.
  std::shared_ptr<kit::httpserver::RefusalLog> refusals;
};

// The router with the seven routes, in their order, with the 404, 405 and
// clean-path answers of the server.
kit::httpserver::Router NewRouter(const Options& options);
// What UIServer serves: every request the server reads goes through it, behind
// the loopback checks (Host and Origin this server's own, bodies of at most
// MaxBodyBytes).
kit::httpserver::Handler NewHandler(const Options& options);

// The server task's server; the process's one is never shut down, tests close theirs.
class UIServer {
 public:
  explicit UIServer(Options options);
  ~UIServer();
  UIServer(const UIServer&) = delete;
  UIServer& operator=(const UIServer&) = delete;

  // Binds the address; a failure is logged as "UIServer: failed to start the UI server".
  kit::Error Listen();
  // Listens when not done yet, then serves on a task of its own.
  kit::Error Start();
  // "127.0.0.1:port" once listening.
  std::string Addr() const;
  int Port() const;

 private:
  Options options_;
  std::unique_ptr<kit::httpserver::Server> server_;
  std::jthread task_;
};

// InitialiseCustom with "127.0.0.1:9166" and the event bus's Publish.
void Initialise();
// Stores the address and the publish function and starts the server in a task
// of its own; returns at once. Called once per process.
void InitialiseCustom(std::string address, PublishFunc publish);
// The sign-in page's address: DevLoginPageURL with -dev, else "http://<listen address>/app";
// an error before Initialise has set the address.
kit::Result<std::string> LoginPageURL();
// "http://<address>/app" for a "host:port" address; an error for one without a host or port.
kit::Result<std::string> LoginPageURLFor(const std::string& address);

// The Content-Type of a URL path's last element by its extension, or "".
std::string getMimeType(std::string_view path);
// True when the request line's target begins with "/app".
bool frontendAssets(const kit::httpserver::Request& r);
// The no-cache header set, with Access-Control-Allow-Origin "*".
void setHeadersToDisableIECompatMode(kit::httpserver::ResponseWriter& w);

// Sets the page header set and the Content-Type by extension, strips "/app"
// and hands the request on to the page's file server; a page route (with or
// without a trailing "/") is handed on as the page's root.
struct customHeaderFilterHandler {
  kit::httpserver::Handler next;
  void operator()(kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) const;
};

// A link without everything from its first "?" on: its token never reaches a log line.
std::string RedactLink(std::string_view link);

}  // namespace client::server
