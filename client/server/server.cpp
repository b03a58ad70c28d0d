/*
 * Runs the loopback HTTP server that takes sign-in data and cloud print links as JSON and serves
 * the sign-in page under PagePrefix. A request first passes the loopback and body-size checks that
 * NewHandler puts around the router, then a route handler decodes the body and either stores the
 * credentials or hands an event to publish. Empty Options members are filled in before the routes
 * are built, so handlers call them without checking. InitialiseCustom must run before LoginPageURL
 * can give an address, except with the dev flag; both go through one mutex-guarded PackageState.
 * UIServer binds on the caller's thread and serves on its own.
 */
#include "client/server/server.hpp"

#include <mutex>

#include "client/auth/repo/logincredentials.hpp"
#include "client/event/event.hpp"
#include "client/server/frontend/staticfs.hpp"
#include "client/util/webutil/fileserver.hpp"
#include "client/util/webutil/reverseproxy.hpp"
#include "client/util/webutil/writejson.hpp"
#include "kit/base/flag.hpp"
#include "kit/httpserver/loopback.hpp"
#include "kit/httpserver/status.hpp"
#include "kit/httputils/transport.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/log/log.hpp"

namespace client::server {

namespace hs = kit::httpserver;
namespace jsonutil = kit::jsonutil;
namespace webutil = util::webutil;

namespace {

// Read through the pointer at the moment of use: LoginPageURL looks at each call, while NewHandler
// looks once, when the handler is built. Changing the flag later therefore moves the page address
// but not the hosts an existing handler accepts.
bool* const devFlag = kit::flag::CommandLine().Bool("dev", false, "run the application in development mode");

// Set once by InitialiseCustom, read-only afterwards.
struct PackageState {
  // Guards both address and server; LoginPageURL may be called from another thread than the one
  // that initialises.
  std::mutex mu;
  std::string address;
  // Never destroyed: the server ends with the process, not before it.
  UIServer* server = nullptr;
};
PackageState& State() {
  static PackageState state;
  return state;
}

// Reads one JSON value from the body into out, as a streaming decoder would:
// what follows the value is not read. The body is read once, through the cap.
template <class T>
kit::Error DecodeBody(hs::Request& r, T& out) {
  // A read error goes back unchanged, so that the caller can still recognise ErrBodyTooLarge in it
  // and answer 413 instead of 400.
  auto body = hs::ReadBodyAtMost(r, MaxBodyBytes);
  if (body.err) return body.err;
  jsonutil::Json j;
  try {
    j = jsonutil::ParseFirstOrThrow(body.value);
  } catch (const jsonutil::Json::exception& e) {
    // A zero-length body is reported as ErrEOF instead of the parser's message, so the log tells
    // "nothing sent" from "malformed".
    return body.value.empty() ? kit::ErrEOF : kit::Error::New(e.what());
  }
  // From here on only the parsed tree is needed, so the raw text is let go before decoding.
  body.value = {};
  return jsonutil::Decode(j, out);
}

// A body past the cap is answered 413 rather than as a malformed one.
bool RefusedAsTooLarge(const kit::Error& err, const Options& o, hs::ResponseWriter& w, hs::Request& r) {
  // On false nothing has been written to w, and the caller must still answer; on true the response
  // is complete and the caller must return at once.
  if (!err.Is(hs::ErrBodyTooLarge)) return false;
  hs::RefuseBodyTooLarge(w, r, *o.refusals);
  return true;
}

void NoContent(hs::ResponseWriter& w, int status) { w.WriteHeader(status); }

// Keeps the credentials as they came, without checking them against a server: a 200 means stored.
// No event is published on this route.
void handleLogin(const Options& o, hs::ResponseWriter& w, hs::Request& r) {
  LoginRequest req;
  if (kit::Error err = DecodeBody(r, req)) {
    if (RefusedAsTooLarge(err, o, w, r)) return;
    kit::log::WithError(err).Error("HandleLogin: failed to read login details form request body");
    return NoContent(w, hs::StatusBadRequest);
  }
  kit::log::WithFields("username", req.Username).Debug("HandleLogin: trying to login user");
  auth::repo::LoginCredentialsStore().Set({req.Username, req.Password});
  kit::log::WithFields("username", req.Username).Info("HandleLogin: successful authentication");
  NoContent(w, hs::StatusOK);
}

void handleAuthenticateJob(const Options& o, hs::ResponseWriter& w, hs::Request& r) {
  PrintLoginRequest req;
  if (kit::Error err = DecodeBody(r, req)) {
    if (RefusedAsTooLarge(err, o, w, r)) return;
    kit::log::WithError(err).Error("HandleSubmitCredentials: failed to decode the credentials");
    return NoContent(w, hs::StatusBadRequest);
  }
  kit::log::WithFields("username", req.Username).Info("HandleSubmitCredentials: authentication credentials");
  // The password travels in the event only; the log line above carries just the username.
  // Publishing comes before the status is written, so a client that has its 200 knows the event
  // was handed over.
  o.publish(event::PrintJobCredentialsReceived{req.JobID, req.Username, req.Password});
  NoContent(w, hs::StatusOK);
}

// The event carries the complete link, token included, because its receiver needs it; the log line
// gets the redacted form.
void publishCloudPrintLinkReceivedEvent(const Options& o, const kit::log::EntryBuilder& log,
                                        const std::string& linkURL) {
  log.WithFields("link", RedactLink(linkURL)).Debug("HandleParseURL: publishing ShareTokenReceivedEvent... ");
  o.publish(event::CloudPrintLinkReceived{linkURL});
}

void handleParseURL(const Options& o, hs::ResponseWriter& w, hs::Request& r) {
  // Every log line of this request is built from this entry, so each one names the client's
  // User-Agent.
  auto log = kit::log::WithFields("UserAgent", r.header.Get("User-Agent"));
  URLParseRequest req;
  if (kit::Error err = DecodeBody(r, req)) {
    if (RefusedAsTooLarge(err, o, w, r)) return;
    log.WithFields("urlParseReq", kit::Sprintf("{URL:%s}", RedactLink(req.URL)))
        .WithError(err)
        .Error("handleParseURL: url request parsing failed");
    // Unlike the other POST routes, this one sends the reason as the response body, so the caller
    // can show why a link was refused.
    return hs::ReplyError(w, kit::Sprintf("handleURL: url parsing failed, error %v", err), hs::StatusBadRequest);
  }
  // Decoding only proves that a "url" string may be present; whether it is an acceptable link is
  // decided here, and nothing is published when it isn't.
  auto link = o.parseLink(req.URL);
  if (link.err) {
    log.WithError(link.err).Error("handleParseURL: token parsing failed");
    return hs::ReplyError(w, kit::Sprintf("handleURL: tokenParsing failed, error %v", link.err), hs::StatusBadRequest);
  }
  log.WithFields("link", link.value.String()).Info("HandleParseURL: CloudPrint link parsed");
  publishCloudPrintLinkReceivedEvent(o, log, link.value.URL);
  NoContent(w, hs::StatusOK);
}

void handlePing(hs::ResponseWriter& w, hs::Request&) { NoContent(w, hs::StatusOK); }

void handleGetTranslations(hs::ResponseWriter& w, hs::Request&) {
  // Headers have to be set before WriteJSON starts the response. The object is empty for whatever
  // locale the path names.
  setHeadersToDisableIECompatMode(w);
  webutil::WriteJSON(w, hs::StatusOK, jsonutil::OrderedJson::object());
}

std::shared_ptr<kit::httputils::RoundTripper> DirectTransport(const config::NPClientConfig& cfg) {
  kit::httputils::TransportConfig tc;
  tc.TLSHandshakeTimeout = 10s;
  // The setting is inverted: strict checking on gives InsecureSkipVerify false, strict checking
  // off gives true.
  tc.TLSClientConfig.InsecureSkipVerify = !cfg.StrictSSLCheckingEnabled;
  tc.MaxRedirects = 0;
  tc.MaxIdleConnsPerHost = 0;
  return std::make_shared<kit::httputils::Transport>(tc);
}

void handleGetBranding(const Options& o, hs::ResponseWriter& w, hs::Request& r) {
  setHeadersToDisableIECompatMode(w);
  // Fetched anew for each request, so a changed KnownHostBaseURL or certificate setting takes
  // effect without restarting the server.
  config::NPClientConfig cfg = o.config();
  auto target = webutil::ParseProxyTarget(cfg.KnownHostBaseURL);
  if (target.err) return NoContent(w, hs::StatusInternalServerError);
  // The local shared_ptr keeps the transport alive for the whole proxy call, which is handed a
  // plain reference.
  auto transport = o.brandsTransport(cfg);
  webutil::ServeReverseProxy(w, r, target.value, *transport, [](const std::string& line) { kit::log::Error(line); });
}

// Fills only what is empty, so applying it twice changes nothing. NewHandler relies on that: it
// fills the options first, and NewRouter's second pass then keeps the same RefusalLog instead of
// making another.
Options WithDefaults(Options o) {
  if (!o.publish) o.publish = [](std::any e) { event::Publish(std::move(e)); };
  if (!o.parseLink)
    o.parseLink = [](std::string_view text) { return nimbra::cloudprint::cloudprintlink::ParseLink(text); };
  if (!o.files) o.files = frontend::FS();
  if (!o.config) o.config = [] { return config::Current(); };
  if (!o.brandsTransport) o.brandsTransport = DirectTransport;
  if (!o.refusals) o.refusals = std::make_shared<hs::RefusalLog>("UIServer");
  return o;
}

// "127.0.0.1:9166" -> host and port.
kit::Result<std::pair<std::string, int>> SplitHostPort(const std::string& address) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9166"
  // splits into "[::1]" and "9166", and the brackets are then removed to give "::1".
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return kit::Errorf("address %s: missing port in address", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    size_t used = 0;
    int port = std::stoi(address.substr(colon + 1), &used);
    if (used != address.size() - colon - 1 || port < 0 || port > 65535) throw std::out_of_range("port");
    return std::make_pair(host, port);
  } catch (const std::exception&) {
    return kit::Errorf("address %s: invalid port", address);
  }
}

}  // namespace

kit::Error FromJSON(const jsonutil::Json& j, PrintLoginRequest& out) {
  return jsonutil::ObjectReader(j, "PrintLoginRequest")
      .Read("jobID", out.JobID)
      .Read("username", out.Username)
      .Read("password", out.Password)
      .Err();
}

kit::Error FromJSON(const jsonutil::Json& j, LoginRequest& out) {
  return jsonutil::ObjectReader(j, "LoginRequest")
      .Read("username", out.Username)
      .Read("password", out.Password)
      .Read("install", out.Install)
      .Err();
}

kit::Error FromJSON(const jsonutil::Json& j, URLParseRequest& out) {
  return jsonutil::ObjectReader(j, "URLParseRequest").Read("url", out.URL).Err();
}

jsonutil::OrderedJson ToJSON(const URLParseRequest& r) { return {{"url", r.URL}}; }

hs::Router NewRouter(const Options& given) {
  // Shared by all route lambdas, so the options live as long as any route does, whatever happens
  // to the caller's copy.
  auto o = std::make_shared<const Options>(WithDefaults(given));
  hs::RouterOptions ro;
  // Makes registration order matter. For GET /authenticateJob the POST route notes a method
  // mismatch, but the GET routes registered later clear it, so the answer is 404; a PUT finds no
  // later route of its method and stays 405.
  ro.mismatchRule = hs::MethodMismatchRule::LaterMethodMatchClears;
  ro.methodNotAllowed = [](hs::ResponseWriter& w, hs::Request&) { w.WriteHeader(hs::StatusMethodNotAllowed); };
  hs::Router router(ro);
  // Every POST route reads a JSON body: a page elsewhere can send text/plain
  // or a form without asking, never application/json.
  auto json = [o](hs::Handler h) { return hs::RequireContentType({"application/json"}, *o->refusals)(std::move(h)); };
  (void)router.Handle("POST", "/login", json([o](hs::ResponseWriter& w, hs::Request& r) { handleLogin(*o, w, r); }));
  (void)router.Handle("POST", "/authenticateJob",
                      json([o](hs::ResponseWriter& w, hs::Request& r) { handleAuthenticateJob(*o, w, r); }));
  (void)router.Handle("POST", "/parseUrl",
                      json([o](hs::ResponseWriter& w, hs::Request& r) { handleParseURL(*o, w, r); }));
  (void)router.Handle("GET", "/ping", handlePing);
  (void)router.Handle("GET", "/i18n/{locale}", handleGetTranslations);
  (void)router.Handle("GET", "/brands/{fileName}",
                      [o](hs::ResponseWriter& w, hs::Request& r) { handleGetBranding(*o, w, r); });
  // Registered last, as it matches by predicate on the request rather than by a fixed path
  // pattern.
  router.HandleMatch("GET", frontendAssets, customHeaderFilterHandler{webutil::FileServer(o->files)},
                     std::string(PagePrefix));
  return router;
}

hs::Handler NewHandler(const Options& given) {
  Options o = WithDefaults(given);
  std::vector<std::string> alsoAllowed;
  // The development server's page posts through that server's proxy.
  if (*devFlag) alsoAllowed = {"127.0.0.1:3001", "localhost:3001"};
  // The checks are given the log itself, not the shared_ptr; once the local o is gone, the options
  // copy held by the router's lambdas keeps that log alive.
  return hs::Chain(NewRouter(o).AsHandler(),
                   {hs::LoopbackOnly(*o.refusals, std::move(alsoAllowed)), hs::LimitBody(MaxBodyBytes, *o.refusals)});
}

UIServer::UIServer(Options options) : options_(std::move(options)) {}

// Close has to come first, since it is what makes Serve return; assigning an empty jthread then
// joins the task. The task uses a raw pointer to the server, so it must have ended before server_
// is destroyed.
UIServer::~UIServer() {
  if (server_) (void)server_->Close();
  task_ = {};
}

kit::Error UIServer::Listen() {
  if (server_) return {};
  auto hostPort = SplitHostPort(options_.address);
  kit::Error err = hostPort.err;
  if (!err) {
    hs::ServerOptions so;
    so.address = hostPort.value.first;
    so.port = hostPort.value.second;
    so.handler = NewHandler(options_);
    so.readTimeout = options_.readTimeout;
    so.ioThreads = 1;
    so.errorLog = [](const std::string& line) { kit::log::Debug(line); };
    auto server = std::make_unique<hs::Server>(std::move(so));
    err = server->Listen();
    // Set only after a successful bind. A failed Listen thus leaves server_ null, Addr and Port
    // keep returning "" and 0, and a later call can try again.
    if (!err) server_ = std::move(server);
  }
  if (err) kit::log::WithError(err).Error("UIServer: failed to start the UI server");
  return err;
}

kit::Error UIServer::Start() {
  if (kit::Error err = Listen()) return err;
  // A task that was started stays joinable until the destructor joins it, so a repeated Start
  // never runs Serve a second time.
  if (!task_.joinable()) {
    task_ = std::jthread([s = server_.get()] {
      // ErrServerClosed is the normal end after Close. Other errors can only be logged, because
      // Start has already returned to its caller.
      if (kit::Error err = s->Serve(); err && !err.Is(hs::ErrServerClosed)) {
        kit::log::WithError(err).Error("UIServer: failed to start the UI server");
      }
    });
  }
  return {};
}

std::string UIServer::Addr() const { return server_ ? server_->Addr() : ""; }
int UIServer::Port() const { return server_ ? server_->Port() : 0; }

void Initialise() { InitialiseCustom(kit::Sprintf("127.0.0.1:%d", DefaultPort), event::Publish); }

void InitialiseCustom(std::string address, PublishFunc publish) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  // Copied before the move into the options below, which leaves the parameter without a usable
  // value.
  s.address = address;
  Options o;
  o.address = std::move(address);
  o.publish = std::move(publish);
  // An existing server is kept, so the pointer is never overwritten and the process has at most
  // one.
  if (s.server) return;
  s.server = new UIServer(std::move(o));
  // Listening happens on the caller's task so that the address is bound when
  // start-up goes on; a failure leaves the process without the server.
  (void)s.server->Start();
}

kit::Result<std::string> LoginPageURLFor(const std::string& address) {
  // A page address without a host would name whatever machine the resolver
  // finds for the path ("http:///app" is host "app" to a browser).
  auto hostPort = SplitHostPort(address);
  if (hostPort.err) return kit::Errorf("the sign-in page has no address yet: %w", hostPort.err);
  if (hostPort.value.first.empty()) return kit::Errorf("the sign-in page's address %q names no host", address);
  return kit::Sprintf("http://%s%s", address, PagePrefix);
}

// Before InitialiseCustom the stored address is empty, which has no colon, so LoginPageURLFor
// returns its error instead of a URL.
kit::Result<std::string> LoginPageURL() {
  if (*devFlag) return std::string(DevLoginPageURL);
  auto& s = State();
  std::lock_guard lock(s.mu);
  return LoginPageURLFor(s.address);
}

// Without a "?" find returns npos, and substr then keeps the whole link.
std::string RedactLink(std::string_view link) { return std::string(link.substr(0, link.find('?'))); }

}  // namespace client::server
