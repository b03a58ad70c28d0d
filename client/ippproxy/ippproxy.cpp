/*
 * Builds a reverse proxy from a list of settings and runs it on its own HTTP server. New applies
 * the settings to a Config, completes the rules and wires them into a handler, optionally wrapped
 * in middleware. A request then passes the director of the rule matching its path, the filtering
 * transport, and the response modifier before the answer is copied back. A failed director can't
 * return its error, so it marks the outgoing request with a header that the filter turns into a
 * transport error. Nothing is bound until Listen or Serve runs.
 */
#include "client/ippproxy/ippproxy.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include <re2/re2.h>
#include <boost/url/parse.hpp>

#include "client/util/webutil/reverseproxy.hpp"
#include "kit/base/context.hpp"
#include "kit/httpserver/status.hpp"
#include "kit/httputils/transport.hpp"

namespace client::ippproxy {

namespace {

// Discards every line: the log of a configuration nobody gave one.
class discardWriter final : public kit::Writer {
 public:
  // Reports the full length as written, so a caller doesn't see a short write.
  kit::IoResult Write(std::string_view data) override { return {data.size(), {}}; }
};

// Accepts a null logger and drops the line then. The line and its newline go out in a single
// Write, which keeps to the one-line-per-Write rule of LineLogger.
void logLine(const LineLogger& log, std::string_view line) {
  if (log) (void)log->Write(std::string(line) + "\n");
}

// Address text is parsed first and needs no look-up. For a name, the first IPv4 or IPv6 entry in
// the system's order wins.
kit::Result<IP> resolve(const std::string& host) {
  boost::system::error_code ec;
  IP ip = boost::asio::ip::make_address(host, ec);
  if (!ec) return ip;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // On failure there is no list to free, so returning early leaks nothing.
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return kit::Errorf("lookup %s: %s", host, std::string(gai_strerror(rc)));
  }
  // This error stands if the list holds no entry of either family. The loop leaves with break
  // instead of return so that the list is freed on the way out.
  kit::Result<IP> out = kit::Errorf("lookup %s: no such host", host);
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      out = IP(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
      break;
    }
    if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      // IPv6 bytes are in network order on both sides and are copied unchanged.
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
      out = IP(boost::asio::ip::address_v6(bytes));
      break;
    }
  }
  freeaddrinfo(found);
  return out;
}

// The decoded path of a request URL, absolute or a bare target.
std::string urlPath(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return url.substr(0, url.find('?'));
  return std::string(u->path());
}

// The reverse proxy for one host: what a director leaves in the outgoing
// request is sent through the transport and the answer copied back, flushed
// after every write.
class reverseProxy {
 public:
  std::function<void(OutgoingRequest&)> director;
  // Rule look-ups after the director go by the outgoing request's path.
  std::shared_ptr<kit::httputils::RoundTripper> transport;
  std::function<kit::Error(Response&, std::string_view path)> modifyResponse;
  std::function<void(kit::httpserver::ResponseWriter&, kit::httpserver::Request&, std::string_view path,
                     const kit::Error&)>
      errorHandler;
  LineLogger errorLog;

  // Errors before the copy go to errorHandler, which can still choose the status. Errors during
  // the copy are just logged, because part of the answer may already be with the client.
  void ServeHTTP(kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) const {
    OutgoingRequest out;
    out.Method = r.method;
    out.URL = r.target;
    out.Ctx = r.Context();
    // Runs before the director, so the director sees the forwarded request and has the last word
    // on it.
    util::webutil::ForwardRequest(r, out);
    director(out);
    // Taken after the director, which may have replaced the URL; the later rule look-ups use this
    // path, not the client's.
    std::string path = urlPath(out.URL);

    auto got = transport->RoundTrip(out);
    if (got.err) {
      errorHandler(w, r, path, got.err);
      return;
    }
    Response& resp = got.value;
    // The modifier runs before anything is copied, so a refused response can be closed and
    // replaced by an error answer.
    if (kit::Error err = modifyResponse(resp, path)) {
      (void)resp.Close();
      errorHandler(w, r, path, err);
      return;
    }
    util::webutil::CopyErrors copied = util::webutil::CopyResponse(w, resp);
    // If both sides failed, the write error is the one logged.
    if (kit::Error err = copied.write ? copied.write : copied.read) {
      logLine(errorLog, kit::Sprintf("httputil: ReverseProxy read error during body copy: %v", err));
    }
  }
};

}  // namespace

Config NewConfig() {
  Config c;
  c.IP = boost::asio::ip::make_address("127.0.0.1");
  c.Port = DefaultPort;
  c.Transport = kit::httputils::DefaultTransport();
  c.Log = std::make_shared<discardWriter>();
  return c;
}

// Rules are tried in registration order. The pointer leads into Modifiers and holds as long as
// that vector is neither changed nor destroyed. A rule without a compiled expression is skipped.
kit::Result<const Modify*> Config::modifier(std::string_view path) const {
  for (const auto& m : Modifiers) {
    if (m.endpoint && re2::RE2::PartialMatch(path, *m.endpoint)) return &m;
  }
  return kit::Errorf("unregistered endpoint is used: %s", path);
}

kit::Result<DirectorFunc> Config::Director(std::string_view path) const {
  auto m = modifier(path);
  if (m.err) return kit::Errorf("failed to find Director corresponding to '%s': %w", path, m.err);
  return m.value->Director;
}

ModifyResponseFunc Config::ResponseModifier(std::string_view path) const {
  auto m = modifier(path);
  // An unmatched path is no error here: the response passes unchanged.
  if (m.err) return [](Response&) { return kit::Error{}; };
  return m.value->ModifyResponse;
}

ErrorHandlerFunc Config::ErrorHandler(std::string_view path) const {
  auto m = modifier(path);
  if (m.err || !m.value->ErrorHandler) {
    // Captures the logger itself, so the returned handler doesn't depend on the Config staying
    // alive.
    return [log = Log](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r, const kit::Error& err) {
      DefaultErrorHandler(w, r, err, log);
    };
  }
  return m.value->ErrorHandler;
}

Customize Addr(std::string address) {
  // The name is resolved when the setting is applied, so a failed look-up surfaces as an error
  // from New.
  return [address = std::move(address)](Config& c) -> kit::Error {
    auto ip = resolve(address);
    if (ip.err) return kit::Errorf("invalid address: %w", ip.err);
    c.IP = ip.value;
    return {};
  };
}

Customize Port(int port) {
  return [port](Config& c) -> kit::Error {
    // Port 0 is refused here as well; FreePort is the way to ask for it.
    if (port < 1024 || port > 65535) return kit::Errorf("out of range listening port number: %d", port);
    c.Port = port;
    return {};
  };
}

Customize FreePort() {
  return [](Config& c) -> kit::Error {
    c.Port = 0;
    return {};
  };
}

Customize Transport(std::shared_ptr<kit::httputils::RoundTripper> transport) {
  return [transport = std::move(transport)](Config& c) -> kit::Error {
    if (transport) c.Transport = transport;
    return {};
  };
}

Customize Middleware(kit::httpserver::Middleware middleware) {
  return [middleware = std::move(middleware)](Config& c) -> kit::Error {
    c.Middleware = middleware;
    return {};
  };
}

Customize ShutdownTimeout(kit::Duration limit) {
  return [limit](Config& c) -> kit::Error {
    c.ShutdownTimeout = limit;
    return {};
  };
}

Customize Modifier(Modify rule) {
  // The checks come before the push, so a refused rule leaves the configuration's list as it was.
  return [rule = std::move(rule)](Config& c) mutable -> kit::Error {
    if (rule.Endpoint.empty()) return kit::Error::New("empty endpoint is set");
    if (!rule.Director) return kit::Error::New("director must be set");
    // Filling in a no-op lets ResponseModifier hand out the function without testing it for
    // emptiness.
    if (!rule.ModifyResponse) rule.ModifyResponse = [](Response&) { return kit::Error{}; };
    // A rule without an error handler gets the default one in New, on the final configuration's log.
    auto re = std::make_shared<re2::RE2>(rule.Endpoint, re2::RE2::Quiet);
    // RE2 reports a bad expression through ok() instead of throwing, and Quiet keeps it from
    // logging the error itself.
    if (!re->ok()) return kit::Errorf("failed to compile endpoint string: %v", re->error());
    rule.endpoint = std::move(re);
    c.Modifiers.push_back(std::move(rule));
    return {};
  };
}

void DefaultErrorHandler(kit::httpserver::ResponseWriter& w, kit::httpserver::Request&, const kit::Error& err,
                         const LineLogger& log) {
  logLine(log, kit::Sprintf("proxy error: %v", err));
  w.WriteHeader(kit::httpserver::StatusBadGateway);
}

kit::Result<Response> roundTripperFilter::RoundTrip(const OutgoingRequest& req) {
  // A marked request ends here without reaching parent. Two values "a" and "b" give the error
  // "a,b".
  auto refused = req.Header.Values(DirectorErrorHeader);
  if (!refused.empty()) {
    std::string text;
    for (size_t i = 0; i < refused.size(); i++) text += (i ? "," : "") + refused[i];
    return kit::Error::New(text);
  }
  return parent->RoundTrip(req);
}

std::string setAddress(const IP& ip, int port) {
  if (ip.is_v4()) return kit::Sprintf("%s:%d", ip.to_string(), port);
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) {
    return kit::Sprintf("%s:%d", boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string(), port);
  }
  return kit::Sprintf("[%s]:%d", ip.to_string(), port);
}

Proxy::Proxy(::client::ippproxy::IP ip, int port, Config config, kit::httpserver::Handler handler)
    : ServerIP(ip), ServerPort(port), config_(std::move(config)) {
  kit::httpserver::ServerOptions so;
  // A mapped address is listened on as plain IPv4; ServerIP keeps the form it was given.
  IP listenIP = ip;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    listenIP = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  so.address = listenIP.to_string();
  so.port = port;
  so.handler = std::move(handler);
  // Reads config_ because the parameter has been moved from, and copies the logger so that the
  // callback doesn't refer to the Proxy.
  so.errorLog = [log = config_.Log](const std::string& line) { logLine(log, line); };
  server = std::make_unique<kit::httpserver::Server>(std::move(so));
}

kit::Error Proxy::Listen() {
  if (kit::Error err = server->Listen()) return err;
  // Stored after a successful bind, which replaces the 0 of FreePort with the real port.
  ServerPort.store(server->Port());
  return {};
}

kit::Error Proxy::Serve() {
  // Port 0 is taken to mean that the server isn't bound yet, so an earlier Listen isn't repeated.
  if (server->Port() == 0) {
    if (kit::Error err = Listen()) return err;
  }
  return server->Serve();
}

// The server's shutdown runs on a thread of its own while this one waits until the deadline. The
// thread uses locals by reference; the jthread is declared after the promise and the context, so
// it is joined before they are destroyed, and the call returns after that join.
kit::Error Proxy::Shutdown() {
  auto [ctx, cancel] = kit::Context::Background().WithTimeout(config_.ShutdownTimeout);
  std::promise<kit::Error> result;
  auto done = result.get_future();
  std::jthread task([&, ctx = ctx] {
    kit::Error err = server->Shutdown(ctx);
    // An error that comes with an expired limit stays unwrapped, since the waiting side replaces
    // it with the context's own error.
    if (err && !ctx.Done()) err = kit::Errorf("failed to shut down IPP proxy server: %w", err);
    result.set_value(err);
  });
  kit::Error out;
  if (done.wait_until(*ctx.Deadline()) == std::future_status::ready) {
    out = done.get();
    if (out && ctx.Done()) out = ctx.Err();
  } else {
    out = kit::ErrDeadlineExceeded;
  }
  cancel();
  return out;
}

kit::Result<std::unique_ptr<Proxy>> New(const std::vector<Customize>& settings) {
  Config c = NewConfig();
  // Settings run in order and the first failure ends the build. A later port or address overrides
  // an earlier one, while rules add up.
  for (const auto& set : settings) {
    if (kit::Error err = set(c)) return kit::Errorf("failed to configure the IPP proxy server: %w", err);
  }
  if (c.Modifiers.empty()) return kit::Error::New("no modifier is registered");

  // Rules without an error handler of their own answer with the default one on
  // the final configuration's log.
  for (auto& m : c.Modifiers) {
    // Done after the settings have run, so a log set after a rule still reaches that rule's
    // default handler.
    if (!m.ErrorHandler) {
      m.ErrorHandler = [log = c.Log](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r,
                                     const kit::Error& err) { DefaultErrorHandler(w, r, err, log); };
    }
  }

  // The rules are fixed from here on; the handlers share one copy of them.
  auto cfg = std::make_shared<const Config>(c);
  auto rp = std::make_shared<reverseProxy>();
  rp->director = [cfg](OutgoingRequest& req) {
    // At this point the URL is still the client's target, so the director is chosen by the path
    // the client asked for.
    std::string path = urlPath(req.URL);
    kit::Error err;
    auto d = cfg->Director(path);
    if (d.err) {
      err = kit::Errorf("couldn't find director: %w", d.err);
    } else if (kit::Error derr = d.value(req)) {
      err = kit::Errorf("failed to modify request: %w", derr);
    }
    if (err) {
      // The director has no return value, so the header carries the failure to roundTripperFilter,
      // which refuses the request.
      req.Header.Add(DirectorErrorHeader, err.Text());
      logLine(cfg->Log, "proxy error: " + err.Text());
    }
  };
  rp->transport = std::make_shared<roundTripperFilter>(cfg->Transport);
  // Looks up by the rewritten path. A director that changes the path can thereby move the response
  // to another rule, or to none, which leaves it unmodified.
  rp->modifyResponse = [cfg](Response& resp, std::string_view path) { return cfg->ResponseModifier(path)(resp); };
  rp->errorHandler = [cfg](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r, std::string_view path,
                           const kit::Error& err) { cfg->ErrorHandler(path)(w, r, err); };
  rp->errorLog = cfg->Log;

  kit::httpserver::Handler handler = [rp](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) {
    rp->ServeHTTP(w, r);
  };
  // Middleware receives the proxy's handler as its next step, so it sees requests first and may
  // answer without calling it.
  if (cfg->Middleware) handler = cfg->Middleware(handler);
  return std::make_unique<Proxy>(c.IP, c.Port, c, std::move(handler));
}

}  // namespace client::ippproxy
