/*
 * Runs the REST client against in-process servers and checks what it sends, what it returns and
 * what it logs. A test scripts the reply with Answer, makes the call through a client from Client,
 * and then reads the recorded requests with Seen. The server's handler runs apart from the test,
 * so the script and the records share one mutex. Host checks swap the process-wide settings for
 * one scope, and the last test uses servers whose answers misstate their length or never end.
 */
#include "cloud/restclient/restclient.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "cloud/restclient/settings.hpp"
#include "kit/httputils/transport.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "testing/httptest/liar.hpp"
#include "testing/httptest/server.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace cloud::restclient {

struct Rec {
  std::string Name;
  int N = 0;
};

// The reads are chained and their outcome is taken once, by Err(); a key that is absent leaves its
// field as it was and is no error.
kit::Error FromJSON(const Json& j, Rec& out) {
  return ::kit::jsonutil::ObjectReader(j, "Rec").Read("name", out.Name).Read("n", out.N).Err();
}

namespace {

namespace hs = kit::httpserver;

struct SeenRequest {
  std::string method;
  std::string target;
  hs::Header header;
  std::string body;
};

// A TLS server that answers every request with the scripted status and body,
// optionally after holding it until the client goes away.
class Server {
 public:
  Server() {
    srv_ = testing::httptest::NewTLSServer([this](hs::ResponseWriter& w, hs::Request& r) {
      // The body is read before the lock is taken, so a slow sender cannot block Answer or Seen.
      SeenRequest s{r.method, r.target, r.header, kit::ReadAll(r.Body()).value};
      int status;
      std::string body;
      bool hold;
      {
        // The script is copied out under the lock and used after it is released; holding the lock
        // through the sleep below would block Answer and Seen for up to ten seconds.
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        status = status_;
        body = body_;
        hold = hold_;
      }
      // Ten seconds is only the upper bound: the wait is on the request's context, which ends it
      // early.
      if (hold) r.Context().SleepFor(std::chrono::seconds(10));
      w.WriteHeader(status);
      w.Write(body);
    });
    kit::httputils::TransportConfig cfg;
    // The client checks certificates, so the test server's own CA has to be its trust root.
    cfg.TLSClientConfig.RootCAPEM = srv_->CACertPem();
    transport_ = std::make_shared<kit::httputils::Transport>(cfg);
  }

  // Stays in force for all later requests until the next call; it is not a queue of replies.
  void Answer(int status, std::string body, bool hold = false) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    hold_ = hold;
  }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // A zero timeout selects DefaultTimeout. The check is an EXPECT because a gtest ASSERT cannot be
  // used in a function that returns a value.
  RESTClient Client(kit::Duration timeout = {}) {
    auto c = NewRESTClient("127.0.0.1", "/client/v1", "tok-123", "agent/1.0", srv_->Port(), false, timeout, transport_);
    EXPECT_FALSE(c.err) << c.err.Text();
    return c.value;
  }

 private:
  // Guards seen_ and the three script fields; mutable so that the const Seen can lock it.
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  int status_ = 200;
  std::string body_ = "{}";
  bool hold_ = false;
  std::shared_ptr<kit::httputils::RoundTripper> transport_;
  // Last, so that it stops (and its handlers end) before the state they use goes.
  std::unique_ptr<testing::httptest::TestServer> srv_;
};

// ASCII letters only. An empty string passes, so callers check the length first.
bool AllLetters(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

TEST(RESTClient, PortPartAndBaseURL) {
  struct Case {
    int port;
    bool insecure;
    std::string portPart;
  } cases[] = {
      {0, false, ""}, {443, false, ""}, {80, true, ""}, {80, false, ":80"}, {443, true, ":443"}, {9443, false, ":9443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kit::Sprintf("port %d insecure %t", c.port, c.insecure));
    EXPECT_EQ(portString(c.port, c.insecure), c.portPart);
    auto rc = NewRESTClient("signal.example", "/client/v1", "t", "ua", c.port, c.insecure, {});
    ASSERT_FALSE(rc.err);
    EXPECT_EQ(rc.value.BaseURL(),
              std::string(c.insecure ? "http" : "https") + "://signal.example" + c.portPart + "/client/v1");
  }
}

TEST(RESTClient, NeedsAHostAndDefaultsItsTimeLimit) {
  auto rc = NewRESTClient("", "/client/v1", "t", "ua", 0, false, {});
  ASSERT_TRUE(rc.err);
  EXPECT_EQ(rc.err.Text(), "host is required");

  auto ok = NewRESTClient("h", "", "t", "ua", 0, false, {});
  EXPECT_EQ(ok.value.Timeout(), std::chrono::seconds(10));
  auto own = NewRESTClient("h", "", "t", "ua", 0, false, std::chrono::milliseconds(250));
  EXPECT_EQ(own.value.Timeout(), std::chrono::milliseconds(250));
}

TEST(RESTClient, SendsItsHeadersBodyAndSortedQuery) {
  Server srv;
  auto c = srv.Client();
  // An empty object is still a body: it is sent as "{}" with a Content-Type, while nullopt below
  // sends neither.
  ASSERT_FALSE(c.Do({}, "POST", "/session", {}, OrderedJson::object(), nullptr).err);
  ASSERT_FALSE(c.Do({}, "GET", "/session/abc/servercandidates", {{"since", "-6795364578871"}, {"a", "x y"}},
                    std::nullopt, nullptr)
                   .err);

  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/client/v1/session");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  // Query is a std::map, so "a" comes before "since" although it was given second; the space is
  // written as "+".
  EXPECT_EQ(seen[1].target, "/client/v1/session/abc/servercandidates?a=x+y&since=-6795364578871");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].header.Has("Content-Type"));

  std::vector<std::string> ids;
  for (const auto& s : seen) {
    EXPECT_EQ(s.header.Get("Accept"), "application/json");
    EXPECT_EQ(s.header.Get("Authorization"), "Bearer tok-123");
    EXPECT_EQ(s.header.Get("User-Agent"), "agent/1.0");
    auto id = s.header.Get("X-Zentrel-Client-Id");
    // The prefix has 10 characters and 16 letters follow, 26 in all. Being an ASSERT, this also
    // keeps substr(10) below within the string.
    ASSERT_EQ(id.size(), std::string("agent/1.0-").size() + 16) << id;
    EXPECT_TRUE(id.starts_with("agent/1.0-"));
    EXPECT_TRUE(AllLetters(id.substr(10))) << id;
    ids.push_back(id);
  }
  // Both requests came from one client, so the suffix is made per request.
  EXPECT_NE(ids[0], ids[1]);
}

TEST(RESTClient, ReadsStatusAndBody) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // "?" accepts an error of any wording; other text must match exactly.
    std::string err;  // "" for none
    Rec want;
    std::string detail;  // the "error" field of "request failed", for a non-2xx status
  } cases[] = {
      {"decoded, keys in any case, unknown keys ignored", 200, R"({"NAME":"n","n":3,"extra":true})", "", {"n", 3}, ""},
      {"missing keys stay empty", 201, R"({})", "", {}, ""},
      {"empty 2xx body", 200, "", "EOF", {}, ""},
      {"204 without body", 204, "", "EOF", {}, ""},
      {"not JSON", 200, "<html>", "?", {}, ""},
      {"not an object", 200, "[1]", "?", {}, ""},
      {"wrong kind of value", 200, R"({"n":"three"})", "?", {}, ""},
      {"nested as deep as the answer cap allows", 200, std::string(4 << 20, '['),
       "invalid JSON: nested deeper than 64 levels", {}, ""},
      {"error status is not decoded", 404, "no such session\n", "", {}, "no such session"},
      {"error detail is cut at 1024 bytes", 503, std::string(2000, 'x'), "", {}, std::string(1024, 'x')},
  };
  Server srv;
  auto c = srv.Client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Made anew for each case, so that lines logged by an earlier case are not found or counted.
    testing_logcapture::LogCapture logs;
    srv.Answer(cs.status, cs.body);
    Rec got;
    auto res = c.Do({}, "GET", "/x", {}, std::nullopt, DecodeInto(got));
    if (cs.err.empty()) {
      ASSERT_FALSE(res.err) << res.err.Text();
      EXPECT_EQ(res.value.StatusCode, cs.status);
      // No case has a status below 200, so the upper bound alone decides.
      EXPECT_EQ(RESTClient::OK(res.value), cs.status < 300);
      EXPECT_EQ(got.Name, cs.want.Name);
      EXPECT_EQ(got.N, cs.want.N);
    } else {
      ASSERT_TRUE(res.err);
      if (cs.err != "?") {
        EXPECT_EQ(res.err.Text(), cs.err);
      }
      if (cs.err == "EOF") {
        EXPECT_TRUE(res.err.Is(kit::ErrEOF));
      }
    }
    // An error status is no error of Do, so its detail is checked in the log line: 2000 bytes are
    // cut to 1024, and the 404 text loses its line feed.
    if (cs.status >= 300) {
      auto line = logs.Find("request failed");
      ASSERT_TRUE(line);
      EXPECT_EQ(line->Field("status").value_or(""),
                kit::Sprintf("%d %s", cs.status, cs.status == 404 ? "Not Found" : "Service Unavailable"));
      EXPECT_EQ(line->Field("error").value_or(""), cs.detail);
      EXPECT_EQ(line->Field("Request").value_or(""), "GET " + c.BaseURL() + "/x");
    } else if (cs.err.empty()) {
      EXPECT_EQ(logs.Count("request completed"), 1u);
    }
    // The token goes out with each request but must not reach the log, whatever the outcome.
    EXPECT_EQ(logs.AllText().find("tok-123"), std::string::npos);
  }
}

TEST(RESTClient, TimeLimitAndCancellationEndTheRequest) {
  Server srv;
  srv.Answer(200, "{}", true);

  auto limited = srv.Client(std::chrono::milliseconds(50));
  auto start = kit::Clock::now();
  auto res = limited.Do({}, "GET", "/slow", {}, std::nullopt, nullptr);
  EXPECT_TRUE(res.err);
  // Five seconds lies between the 50 ms limit and the server's ten-second hold, so passing shows
  // that the limit ended the call.
  EXPECT_LT(kit::Clock::now() - start, std::chrono::seconds(5));

  auto c = srv.Client();
  auto [ctx, cancel] = kit::Context().WithCancel();
  // Cancels from another thread while Do blocks this one; the 30 ms are far below the client's
  // default limit, so the error must be the cancellation. The jthread joins on leaving the test.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel();
  });
  auto cancelled = c.Do(ctx, "GET", "/slow", {}, std::nullopt, nullptr);
  ASSERT_TRUE(cancelled.err);
  EXPECT_TRUE(cancelled.err.Is(kit::ErrCanceled)) << cancelled.err.Text();
}

TEST(CloudSettings, DomainSuffixesAreExactAndReplaceable) {
  {
    ScopedSettings scoped(
        {.DefaultHost = "signal.test.example", .DomainSuffixes = {".test.example", ".other.example"}});
    struct Case {
      std::string host;
      bool in;
    } cases[] = {
        {"signal.test.example", true},
        {"a.b.other.example", true},
        {"test.example", false},
        {"signal.test.example.evil.com", false},
        {"signal.TEST.example", false},
        {"signaltest.example", false},
        {"", false},
    };
    // The suffix's leading dot has to match too: "signaltest.example" ends with "test.example" but
    // not with ".test.example".
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host);
      EXPECT_EQ(InCloudDomains(c.host), c.in);
    }
    EXPECT_EQ(Settings().DefaultHost, "signal.test.example");
  }
  CloudSettings defaults;
  // The scope above has closed, so the defaults must be back in force.
  EXPECT_EQ(Settings().DefaultHost, defaults.DefaultHost);
  EXPECT_TRUE(InCloudDomains(defaults.DefaultHost));
}


// A signalling server that lies about its answer's length or never ends it:
// the call fails within the answer cap.
TEST(RESTClientTest, LyingAnswersFailWithinTheCap) {
  namespace ht = testing::httptest;
  for (ht::Lie lie : {ht::Lie::HugeLength, ht::Lie::LengthOverCap, ht::Lie::EndlessClose, ht::Lie::EndlessChunked}) {
    auto liar = ht::LyingServer::Start(lie);
    ASSERT_FALSE(liar.err) << liar.err.Text();
    // Insecure, so the request is plain HTTP and needs no transport with a test CA.
    auto c = NewRESTClient("127.0.0.1", "/client/v1", "tok-123", "agent/1.0", liar.value->Port(), true,
                           std::chrono::seconds(10));
    ASSERT_FALSE(c.err) << c.err.Text();
    Rec out;
    auto res = c.value.Do(kit::Context(), "GET", "/links", {}, std::nullopt, DecodeInto(out));
    ASSERT_TRUE(res.err);
    EXPECT_NE(res.err.Text().find("answer too large"), std::string::npos) << res.err.Text();
    // The bound is 67,108,864 bytes; an endless answer stays under it only if the client stops
    // reading.
    EXPECT_LT(liar.value->BytesSent(), int64_t{64} << 20);
  }
}

}  // namespace
}  // namespace cloud::restclient
