/*
 * Drives the loopback checks end to end: raw request bytes go over a socket to a running
 * TestServer, and the tests compare the answer, the count of handler runs and the recorded
 * refusals. Requests pass LoopbackOnly around the whole router, then the content type and size
 * checks on the /echo route, then the handler. Each test builds its own Fixture, so the log starts
 * with no cause seen and its first flags do not depend on other tests.
 */
#include "kit/httpserver/loopback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "kit/base/format.hpp"
#include "kit/httpserver/router.hpp"
#include "kit/httpserver/status.hpp"
#include "testing/httptest/client.hpp"
#include "testing/httptest/server.hpp"

namespace kit::httpserver {
namespace {

using ::testing::httptest::RawConn;
using ::testing::httptest::RawResponse;
using ::testing::httptest::TestServer;
using namespace std::chrono_literals;

// Used both for LimitBody and for the handler's own ReadBodyAtMost, so the two caps agree.
constexpr int64_t kCap = 1000;

// A guarded server: POST /echo takes JSON of at most kCap bytes and answers
// what it read; every refusal is recorded.
struct Fixture {
  // The sink runs on the server's handler threads while the test runs on its own, hence the lock
  // around entries.
  Fixture() : log("test", [this](const RefusalLog::Entry& e) {
    std::lock_guard lock(mu);
    entries.push_back(e);
  }) {
    Router router;
    (void)router.Handle("POST", "/echo",
                        Chain(
                            [this](ResponseWriter& w, Request& r) {
                              // Counted before the body is read, so an unchanged count shows that
                              // a middleware answered the request.
                              ++handled;
                              auto body = ReadBodyAtMost(r, kCap);
                              // Reached by a body without a declared length; LimitBody has already
                              // answered a declared excess.
                              if (body.err.Is(ErrBodyTooLarge)) return RefuseBodyTooLarge(w, r, log);
                              if (body.err) return ReplyError(w, body.err.Text(), 400);
                              w.Write(body.value);
                            },
                            {RequireContentType({"application/json"}, log), LimitBody(kCap, log)}));
    (void)router.Handle("GET", "/ping", [](ResponseWriter& w, Request&) { w.WriteHeader(200); });
    // LoopbackOnly wraps the router rather than one route, so Host and Origin are checked before a
    // route is chosen.
    server = std::make_unique<TestServer>(Chain(router.AsHandler(), {LoopbackOnly(log)}));
  }

  // Sends raw request bytes on a new connection and reads the answer.
  RawResponse Send(const std::string& request) {
    // A new connection for each request keeps the cases independent; a refused one cannot affect
    // the next.
    auto conn = RawConn::Dial(server->Port());
    EXPECT_FALSE(conn.err);
    if (conn.err) return {};
    EXPECT_FALSE(conn.value->Send(request));
    auto resp = conn.value->ReadResponse();
    EXPECT_FALSE(resp.err) << resp.err.Text();
    return resp.value;
  }

  std::string Port() const { return std::to_string(server->Port()); }

  std::mutex mu;
  std::vector<RefusalLog::Entry> entries;
  std::atomic<int> handled{0};
  RefusalLog log;
  // Declared last and so destroyed first, while the log, entries and counter that its handlers use
  // still exist.
  std::unique_ptr<TestServer> server;
};

// extraHeaders goes in as it stands, so each header in it must end with its own CRLF; an empty
// string adds none.
std::string Post(std::string_view host, std::string_view extraHeaders, std::string_view body) {
  return Sprintf(
      "POST /echo HTTP/1.1\r\nHost: %s\r\n%sContent-Type: application/json\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n%s",
      host, extraHeaders, body.size(), body);
}

TEST(Loopback, HostAndOriginMustBeThisServer) {
  Fixture f;
  const std::string p = f.Port();
  struct Case {
    std::string name, host, origin;  // origin "-" sends none
    int want;
  };
  // The port is known only once the server listens, so the hosts are built at run time. The cases
  // vary just the header text: "[::1]" is accepted for what it says, whichever address the client
  // dialled.
  const Case cases[] = {
      {"numeric host", "127.0.0.1:" + p, "-", 200},
      {"localhost, any case", "LocalHost:" + p, "-", 200},
      {"IPv6 loopback", "[::1]:" + p, "-", 200},
      {"own origin (the page served from here)", "127.0.0.1:" + p, "http://127.0.0.1:" + p, 200},
      {"own origin by name", "localhost:" + p, "http://localhost:" + p, 200},
      {"rebound name", "attacker.example:" + p, "-", 403},
      {"name that begins with the address", "127.0.0.1.nip.io:" + p, "-", 403},
      {"no port", "127.0.0.1", "-", 403},
      {"other port", "127.0.0.1:1", "-", 403},
      {"port with a leading zero", "127.0.0.1:0" + p, "-", 403},
      {"empty host", "", "-", 403},
      {"foreign origin", "127.0.0.1:" + p, "http://attacker.example", 403},
      {"sandboxed page", "127.0.0.1:" + p, "null", 403},
      {"loopback on another port", "127.0.0.1:" + p, "http://127.0.0.1:1", 403},
      {"https origin", "127.0.0.1:" + p, "https://127.0.0.1:" + p, 403},
      {"empty origin", "127.0.0.1:" + p, "", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "-" leaves the header out, while an empty origin still sends an "Origin:" line, which must
    // be refused.
    std::string origin = c.origin == "-" ? "" : "Origin: " + c.origin + "\r\n";
    // The fixture serves all the cases, so the count is compared with its value before this
    // request, not with zero.
    int before = f.handled;
    RawResponse resp = f.Send(Post(c.host, origin, "{}"));
    EXPECT_EQ(resp.status, c.want);
    if (c.want == 200) {
      EXPECT_EQ(resp.body, "{}");
    } else {
      EXPECT_EQ(f.handled, before) << "the handler ran";
      EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Loopback, PostTakesOnlyTheRoutesMediaType) {
  Fixture f;
  struct Case {
    std::string contentType;  // "-": no header
    int want;
  };
  // Parameters, case and a space before the semicolon must not matter, but "application/jsonx"
  // shows that a matching prefix is not enough.
  const Case cases[] = {
      {"application/json", 200},
      {"application/json; charset=utf-8", 200},
      {"Application/JSON ;charset=UTF-8", 200},
      // What a page can send without asking first.
      {"text/plain", 415},
      {"text/plain;charset=UTF-8", 415},
      {"application/x-www-form-urlencoded", 415},
      {"multipart/form-data; boundary=x", 415},
      {"application/jsonx", 415},
      {"-", 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    std::string header = c.contentType == "-" ? "" : "Content-Type: " + c.contentType + "\r\n";
    // Built by hand because Post writes a Content-Type into every request, and one case here needs
    // none. The length 2 is that of the body "{}".
    RawResponse resp = f.Send(Sprintf("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n%sContent-Length: 2\r\n"
                                      "Connection: close\r\n\r\n{}",
                                      f.Port(), header));
    EXPECT_EQ(resp.status, c.want);
  }
}

TEST(Loopback, BodiesAreCutAtTheCap) {
  Fixture f;
  const std::string host = "127.0.0.1:" + f.Port();
  // Parentheses matter here: they ask for kCap copies of 'x', where braces would be read as a list
  // of characters.
  std::string atCap(kCap, 'x');
  {
    SCOPED_TRACE("exactly the cap");
    RawResponse resp = f.Send(Post(host, "", atCap));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, atCap);
  }
  {
    SCOPED_TRACE("declared past the cap: refused before the handler reads a byte");
    int before = f.handled;
    auto conn = RawConn::Dial(f.server->Port());
    ASSERT_FALSE(conn.err);
    // Only the headers are sent: the answer must not wait for the body.
    ASSERT_FALSE(conn.value->Send(Sprintf("POST /echo HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 999999999999\r\n\r\n",
                                          host)));
    // The body is never sent, so a server that read it before answering would leave this call
    // waiting.
    auto resp = conn.value->ReadResponse();
    ASSERT_FALSE(resp.err);
    EXPECT_EQ(resp.value.status, 413);
    EXPECT_EQ(f.handled, before);
  }
  {
    SCOPED_TRACE("chunked past the cap");
    // Each chunk of 600 bytes is below the cap of 1000, but the two make 1200, so the test passes
    // only if the limit covers their sum. The chunk sizes go out in hexadecimal, 600 as 258.
    std::string chunk(600, 'y');
    std::string req = Sprintf(
        "POST /echo HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n",
        host, chunk.size(), chunk, chunk.size(), chunk);
    RawResponse resp = f.Send(req);
    EXPECT_EQ(resp.status, 413);
    // The handler had already read bytes within the cap when the error came; the exact match shows
    // that they were dropped. The newline is added by the error reply.
    EXPECT_EQ(resp.body, std::string(RefusalText(Refusal::BodyTooLarge)) + "\n") << "nothing of the body echoed";
  }
}

TEST(Loopback, RefusalsAreReportedWithTheOffendingHeaderOnce) {
  Fixture f;
  const std::string host = "127.0.0.1:" + f.Port();
  f.Send(Post("attacker.example:" + f.Port(), "", "{\"password\":\"secret\"}"));
  // The same request again: the cause is reported a second time, but no longer as the first.
  f.Send(Post("attacker.example:" + f.Port(), "", "{\"password\":\"secret\"}"));
  f.Send(Post(host, "Origin: http://attacker.example\r\n", "{}"));
  // The refusals are recorded before their answers are written, so the entries are complete once
  // Send has returned; the lock is for the vector shared with the handler threads.
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.entries.size(), 3u);
  EXPECT_EQ(f.entries[0].why, Refusal::Host);
  EXPECT_EQ(f.entries[0].header, "Host");
  EXPECT_EQ(f.entries[0].value, "attacker.example:" + f.Port());
  EXPECT_TRUE(f.entries[0].first);
  EXPECT_FALSE(f.entries[1].first) << "the same cause again";
  EXPECT_EQ(f.entries[2].why, Refusal::Origin);
  EXPECT_EQ(f.entries[2].value, "http://attacker.example");
  // First is kept for each cause, so an Origin refusal still counts as first after two Host
  // refusals.
  EXPECT_TRUE(f.entries[2].first);
  for (const auto& e : f.entries) {
    // The word is only in the bodies sent above, so finding it in a value would mean that body
    // text had reached the log.
    EXPECT_EQ(e.value.find("secret"), std::string::npos);
    EXPECT_EQ(e.path, "/echo");
  }
}

}  // namespace
}  // namespace kit::httpserver
