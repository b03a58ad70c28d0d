/*
 * Checks settings, rule look-up and the transport filter directly, then runs whole proxies on free
 * loopback ports and talks to them over HTTP. The running helper builds a proxy, binds it and
 * serves it on a thread, and fetch makes one request and returns the answer. A counting transport
 * shows whether a request got past the filter, and an upstream test server shows what arrives
 * there. Objects that handlers capture by reference are declared before the proxy, so they outlive
 * its serving thread.
 */
#include "client/ippproxy/ippproxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "kit/base/io.hpp"
#include "kit/httputils/client.hpp"
#include "kit/httputils/transport.hpp"
#include "testing/httptest/recorder.hpp"
#include "testing/httptest/server.hpp"
#include "testing/httptest/shapes.hpp"

namespace client::ippproxy {
namespace {

using namespace std::chrono_literals;

// Changes nothing and succeeds; it exists because a rule without a director is refused.
kit::Error noDirector(OutgoingRequest&) { return {}; }

// Leaves the response modifier and the error handler empty, so these rules also exercise the
// defaults that Modifier and New fill in.
Modify rule(std::string endpoint, DirectorFunc director = noDirector) {
  Modify m;
  m.Endpoint = std::move(endpoint);
  m.Director = std::move(director);
  return m;
}

// Counts what reaches the far side of the filter.
class countingTransport final : public kit::httputils::RoundTripper {
 public:
  std::atomic<int> calls{0};
  kit::Result<Response> RoundTrip(const OutgoingRequest& req) override {
    // The count goes up before the request is sent, so a failed connection still counts as having
    // passed the filter.
    calls++;
    return kit::httputils::DefaultTransport()->RoundTrip(req);
  }
};

// A proxy on a free loopback port, serving on a task of its own.
struct running {
  std::unique_ptr<Proxy> proxy;
  std::jthread serving;
  // Written by the serving thread; a test may read it once that thread has been joined.
  kit::Error served;

  explicit running(std::vector<Customize> settings) {
    // Put in front, so a port setting passed by a test would still override it.
    settings.insert(settings.begin(), FreePort());
    auto made = New(settings);
    EXPECT_FALSE(made.err) << made.err.Text();
    proxy = std::move(made.value);
    // Binding happens before the thread starts, so the real port is known when the constructor
    // returns and URL can be used at once.
    EXPECT_FALSE(proxy->Listen());
    serving = std::jthread([this] { served = proxy->Serve(); });
  }
  ~running() {
    // A test that has shut the proxy down and joined the thread itself leaves nothing to do here.
    // Otherwise Shutdown must come first, since the join waits for Serve to return.
    if (serving.joinable()) {
      (void)proxy->Shutdown();
      serving.join();
    }
  }
  std::string URL(std::string_view path) const {
    return kit::Sprintf("http://127.0.0.1:%d%s", proxy->ServerPort.load(), path);
  }
};

struct got {
  int status = 0;
  std::string body;
  kit::httputils::Header header;
};

// An empty body makes this a GET, and a non-empty one a POST. A failed request is reported and
// gives status 0.
got fetch(const std::string& url, std::string body = "") {
  auto req = kit::httputils::NewRequest(kit::Context::Background(), body.empty() ? "GET" : "POST", url);
  EXPECT_FALSE(req.err);
  if (!body.empty()) req.value.SetBody(std::move(body));
  kit::httputils::HttpClient c;
  // Bounds the wait, so a proxy that doesn't answer fails the test instead of hanging it.
  c.Timeout = 10s;
  auto resp = c.Do(req.value);
  EXPECT_FALSE(resp.err) << resp.err.Text();
  if (resp.err) return {};
  auto all = kit::ReadAll(*resp.value.Body);
  (void)resp.value.Close();
  return {resp.value.StatusCode, all.value, resp.value.Header};
}

// The port cases sit on both sides of each limit. The unknown host uses the .invalid domain, which
// is reserved for names that don't resolve.
TEST(Settings, PortAndAddress) {
  struct Case {
    const char* name;
    Customize set;
    const char* err;  // prefix of the error, "" for none
  } cases[] = {
      {"port 1023", Port(1023), "out of range listening port number: 1023"},
      {"port 1024", Port(1024), ""},
      {"port 65535", Port(65535), ""},
      {"port 65536", Port(65536), "out of range listening port number: 65536"},
      {"IPv4 text", Addr("127.0.0.1"), ""},
      {"IPv6 text", Addr("::1"), ""},
      {"host name", Addr("localhost"), ""},
      {"unknown host", Addr("no-such-host.invalid"), "invalid address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = NewConfig();
    kit::Error err = c.set(cfg);
    if (*c.err == '\0') {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      // Compares just the start, because the rest of a look-up error is the system's own text.
      EXPECT_EQ(err.Text().rfind(c.err, 0), 0u) << err.Text();
    }
  }
  Config cfg = NewConfig();
  ASSERT_FALSE(Addr("localhost")(cfg));
  EXPECT_TRUE(cfg.IP.is_loopback());
}

TEST(New, RefusesBadRules) {
  Modify noDirectorRule = rule("/x");
  // Assigning nullptr empties the function, which is what Modifier tests for.
  noDirectorRule.Director = nullptr;
  struct Case {
    const char* name;
    std::vector<Customize> settings;
    const char* err;
    const char* cause;  // the wrapped error's text, "" when nothing is wrapped
  } cases[] = {
      {"no rule", {Port(2000)}, "no modifier is registered", ""},
      {"empty endpoint",
       {Modifier(rule(""))},
       "failed to configure the IPP proxy server: empty endpoint is set",
       "empty endpoint is set"},
      {"no director",
       {Modifier(noDirectorRule)},
       "failed to configure the IPP proxy server: director must be set",
       "director must be set"},
      {"bad expression",
       {Modifier(rule("(unclosed"))},
       "failed to configure the IPP proxy server: failed to compile endpoint string: missing ): (unclosed",
       ""},
      {"bad port before a good rule",
       {Port(80), Modifier(rule("/x"))},
       "failed to configure the IPP proxy server: out of range listening port number: 80",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = New(c.settings);
    ASSERT_TRUE(made.err);
    EXPECT_EQ(made.err.Text(), c.err);
    // Unwrapping must give back the setting's own error, so callers can reach it behind the prefix
    // New adds. An empty cause skips this check.
    if (*c.cause) {
      EXPECT_EQ(made.err.Unwrap().Text(), c.cause);
    }
  }
}

TEST(SetAddress, FormsByFamily) {
  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:9265"},
      {"::1", "[::1]:9265"},
      {"::ffff:127.0.0.1", "127.0.0.1:9265"},
      {"fe80::1", "[fe80::1]:9265"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(setAddress(boost::asio::ip::make_address(c.ip), DefaultPort), c.want);
  }
  // New doesn't bind, so this works even on a machine without IPv6.
  auto made = New({Addr("::1"), Modifier(rule("/"))});
  ASSERT_FALSE(made.err) << made.err.Text();
  EXPECT_EQ(setAddress(made.value->ServerIP, made.value->ServerPort), "[::1]:9265");
}

TEST(Rules, LookupOrderAndFallbacks) {
  // Holds the name of the director that ran last, which tells the matching rules apart.
  std::string used;
  auto mark = [&used](std::string name) {
    return [&used, name](OutgoingRequest&) {
      used = name;
      return kit::Error{};
    };
  };
  auto made = New({Modifier(rule("^/ipp/", mark("first"))), Modifier(rule("printers", mark("second")))});
  ASSERT_FALSE(made.err) << made.err.Text();
  const Config& cfg = made.value->config();

  OutgoingRequest req;
  // Both rules match this path, so the result shows that registration order decides. The next path
  // matches just the second rule, whose expression isn't anchored and finds its text in the
  // middle.
  auto d = cfg.Director("/ipp/srv/printers/x");
  ASSERT_FALSE(d.err);
  ASSERT_FALSE(d.value(req));
  EXPECT_EQ(used, "first");
  d = cfg.Director("/other/printers");
  ASSERT_FALSE(d.err);
  ASSERT_FALSE(d.value(req));
  EXPECT_EQ(used, "second");

  d = cfg.Director("/nowhere");
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.Text(),
            "failed to find Director corresponding to '/nowhere': unregistered endpoint is used: /nowhere");
  Response resp;
  EXPECT_FALSE(cfg.ResponseModifier("/nowhere")(resp));
  EXPECT_FALSE(cfg.ResponseModifier("/ipp/x")(resp));  // a rule without one does nothing

  auto r = testing::httptest::NewRequest("GET", "/nowhere");
  testing::httptest::ResponseRecorder w;
  // No rule matches, so this is the default handler: status 502 and an empty body.
  cfg.ErrorHandler("/nowhere")(w, r, kit::Error::New("boom"));
  EXPECT_EQ(w.Code(), 502);
  EXPECT_TRUE(w.Body().empty());
}

TEST(RoundTripperFilter, RefusesWhatTheDirectorMarked) {
  auto parent = std::make_shared<countingTransport>();
  roundTripperFilter filter(parent);
  OutgoingRequest req;
  req.URL = "http://127.0.0.1:1/";
  // Two values under the same header name, to show that they are joined in order.
  req.Header.Add(std::string(DirectorErrorHeader), "couldn't find director: a");
  req.Header.Add(std::string(DirectorErrorHeader), "b");
  auto got = filter.RoundTrip(req);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Text(), "couldn't find director: a,b");
  EXPECT_EQ(parent->calls, 0);

  // With the mark gone, the same request has to reach the parent.
  req.Header.Del(std::string(DirectorErrorHeader));
  got = filter.RoundTrip(req);
  EXPECT_TRUE(got.err);  // nothing listens on port 1, but the request was sent
  EXPECT_EQ(parent->calls, 1);
}

TEST(Proxy, UnmatchedPathIsAnsweredBadGatewayWithoutLeaving) {
  auto parent = std::make_shared<countingTransport>();
  auto log = std::make_shared<kit::StringWriter>();
  // The log is set after the rule on purpose: the default error handler must use the final log,
  // not the one in place when the rule was added.
  running p({Transport(parent), Modifier(rule("^/ipp/")), [log](Config& c) {
               c.Log = log;
               return kit::Error{};
             }});
  // The query takes no part in matching, so the logged path below is /nowhere without ?x=1.
  got g = fetch(p.URL("/nowhere?x=1"));
  EXPECT_EQ(g.status, 502);
  EXPECT_TRUE(g.body.empty());
  EXPECT_EQ(parent->calls, 0);
  // Both lines are there by now, because the director's failure and the default handler are logged
  // before the 502 is written.
  std::string lines = log->str();
  EXPECT_NE(lines.find("proxy error: couldn't find director: failed to find Director corresponding to '/nowhere': "
                       "unregistered endpoint is used: /nowhere\n"),
            std::string::npos)
      << lines;
  // The default handler logs the refusal once more, with the filter's text.
  EXPECT_NE(lines.find("proxy error: couldn't find director: failed"), lines.rfind("proxy error: couldn't find"));
}

TEST(Proxy, ForwardsThroughTheMatchingRule) {
  // Echoes the method and body, and reports the decoded path it received.
  auto upstream = testing::httptest::NewServer([](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) {
    auto body = kit::ReadAll(r.Body());
    w.Headers().Set("X-Upstream-Path", r.path);
    w.Headers().Set("Connection", "keep-alive");
    (void)w.Write(r.method + " " + body.value);
  });
  std::string base = upstream->URL();
  Modify forward = rule("^/ipp/", [base](OutgoingRequest& req) {
    // The URL is still the bare target here, so putting the base in front makes it absolute. The
    // path stays the same, and the later look-ups therefore find the same rule again.
    req.URL = base + req.URL;
    return kit::Error{};
  });
  forward.ModifyResponse = [](Response& resp) {
    resp.Header.Set("X-Modified", "yes");
    return kit::Error{};
  };
  Modify failing = rule("^/fail", [base](OutgoingRequest& req) {
    req.URL = base + req.URL;
    return kit::Error{};
  });
  // Fails after the upstream has answered, so the client must get the handler's 503 and not the
  // upstream's 200.
  failing.ModifyResponse = [](Response&) { return kit::Error::New("refused"); };
  std::string handled;
  failing.ErrorHandler = [&handled](kit::httpserver::ResponseWriter& w, kit::httpserver::Request&,
                                    const kit::Error& err) {
    // Set before the status is written, so it is in place when the client has its answer.
    handled = err.Text();
    w.WriteHeader(503);
  };
  // Has no error handler of its own, so its failure comes back as the default 502.
  Modify badDirector = rule("^/bad", [](OutgoingRequest&) { return kit::Error::New("no target"); });

  running p({Modifier(forward), Modifier(failing), Modifier(badDirector)});
  // The escaped space must survive the forwarding: the upstream gets /ipp/a%20b and decodes it to
  // "/ipp/a b".
  got g = fetch(p.URL("/ipp/a%20b"), "document");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "POST document");
  EXPECT_EQ(g.header.Get("X-Upstream-Path"), "/ipp/a b");
  EXPECT_EQ(g.header.Get("X-Modified"), "yes");

  g = fetch(p.URL("/fail"));
  EXPECT_EQ(g.status, 503);
  EXPECT_EQ(handled, "refused");

  g = fetch(p.URL("/bad"));
  EXPECT_EQ(g.status, 502);
}

TEST(Proxy, MiddlewareThatAnswersItselfKeepsTheProxyIdle) {
  auto parent = std::make_shared<countingTransport>();
  std::atomic<int> answered{0};
  // Ignores the handler it is given, so the proxy behind it isn't called, even for a path that its
  // rule would match.
  kit::httpserver::Middleware own = [&answered](kit::httpserver::Handler) {
    return [&answered](kit::httpserver::ResponseWriter& w, kit::httpserver::Request&) {
      answered++;
      w.WriteHeader(204);
    };
  };
  // A rule is still needed, because New refuses a configuration without one.
  running p({Transport(parent), Middleware(own), Modifier(rule("/"))});
  EXPECT_EQ(fetch(p.URL("/ipp/x")).status, 204);
  EXPECT_EQ(fetch(p.URL("/nowhere")).status, 204);
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(parent->calls, 0);
}

TEST(Proxy, ShutdownWaitsForRequestsWithinItsLimit) {
  // The first latch tells the test that the request is inside the handler, and the second keeps it
  // there until the test lets go.
  std::latch entered(1);
  std::latch release(1);
  kit::httpserver::Middleware slow = [&](kit::httpserver::Handler) {
    return [&](kit::httpserver::ResponseWriter& w, kit::httpserver::Request&) {
      entered.count_down();
      release.wait();
      w.WriteHeader(200);
    };
  };
  running p({Middleware(slow), Modifier(rule("/")), ShutdownTimeout(100ms)});
  std::jthread client([&] { fetch(p.URL("/")); });
  // Without this wait, Shutdown could run before the request arrives and find nothing in progress.
  entered.wait();
  auto start = std::chrono::steady_clock::now();
  kit::Error err = p.proxy->Shutdown();
  EXPECT_TRUE(err.Is(kit::ErrDeadlineExceeded)) << err.Text();
  // Five seconds is the default limit, so finishing sooner shows that the 100 ms setting was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Must come before the joins, since the handler blocks until then. The fetch also expects an
  // answer, so the held request has to complete after the expired shutdown.
  release.count_down();
  client.join();
  p.serving.join();
  EXPECT_TRUE(p.served.Is(kit::httpserver::ErrServerClosed)) << p.served.Text();

  // With no request in progress, shutdown succeeds and Serve ends with the same closed error.
  running idle({Modifier(rule("/"))});
  EXPECT_FALSE(idle.proxy->Shutdown());
  idle.serving.join();
  EXPECT_TRUE(idle.served.Is(kit::httpserver::ErrServerClosed));
}

// The listener's own server bounds what a chunked body's framing can make it
// hold, on a route that reads the body and on one that leaves it unread.
TEST(Proxy, EndlessChunkFramingIsRefusedAndCostsLittle) {
  kit::httpserver::Middleware reader = [](kit::httpserver::Handler next) {
    return [next](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) {
      // Other paths go on to the proxy. /nowhere matches no rule there and gets its 502 without
      // its body being read.
      if (r.path != "/read") {
        next(w, r);
        return;
      }
      auto all = kit::ReadAll(r.Body());
      if (all.err) {
        // The framing cases expect 413 on this route, not this 400, so the refusal has to come
        // from the server itself.
        w.WriteHeader(400);
        return;
      }
      (void)w.Write("read " + all.value);
    };
  };
  running p({Middleware(reader), Modifier(rule("^/ipp/"))});
  int port = p.proxy->ServerPort.load();
  for (const auto& shape : testing::httptest::FramingShapes()) {
    for (std::string path : {"/read", "/nowhere"}) {
      SCOPED_TRACE(shape.name + " on " + path);
      auto refused = testing::httptest::SendFramingShape(port, path, shape, 256 << 10);
      EXPECT_EQ(refused.status, path == "/read" ? 413 : 502);
      EXPECT_TRUE(refused.closed);
      auto endless = testing::httptest::SendFramingShape(port, path, shape, shape.endless);
      // The growth is in KiB, so 24 << 10 is 24576 KiB, or 24 MiB.
      EXPECT_LT(endless.peakGrowthKiB, 24 << 10);
      // An ordinary request afterwards shows that the proxy still serves.
      EXPECT_EQ(fetch(p.URL("/read"), "doc").body, "read doc");
    }
  }
}

TEST(Proxy, ListenFailureComesFromServe) {
  running first({Modifier(rule("/"))});
  // Takes the port that the first proxy is bound to. New still succeeds, because the conflict
  // can't show before the bind.
  auto made = New({Port(first.proxy->ServerPort), Modifier(rule("/"))});
  ASSERT_FALSE(made.err);
  // Listen wasn't called, so Serve binds the port itself and has to return the bind error.
  kit::Error err = made.value->Serve();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("address already in use"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace client::ippproxy
