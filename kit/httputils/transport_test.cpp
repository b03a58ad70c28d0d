/*
 * Runs exchanges between a Transport and Servers on the local host, whose handler lambdas answer,
 * stall, refuse, redirect or write without end. The handlers run while the test's thread waits in
 * RoundTrip or Read, so what both sides touch is atomic or under a mutex. Handlers capture test
 * locals by reference, which is why those locals are declared before the Server: they are then
 * destroyed after it. Time bounds are loose on purpose, seconds against a 10 s server wait, so
 * that a busy machine does not fail them. The NewTransport test at the end sends nothing and
 * checks only how options are settled.
 */
#include "kit/httputils/transport.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "kit/httputils/client.hpp"
#include "testing/httpclienttest/server.hpp"

namespace kit::httputils {
namespace {

using namespace std::chrono_literals;
using testing_httpclienttest::Exchange;
using testing_httpclienttest::Server;
using testing_httpclienttest::ServerOptions;

// A body of n pattern bytes that counts what the transport pulled from it.
class CountingReader final : public Reader {
 public:
  // A stopAt of 0 or more ends the stream there instead of at n. CountingReader(8388608, 1000)
  // gives 1000 bytes and then ErrEOF, whatever length the request declares.
  explicit CountingReader(int64_t n, int64_t stopAt = -1) : n_(n), stopAt_(stopAt) {}
  // The end is reported by a call of its own with 0 bytes and ErrEOF, never together with the last
  // bytes. Byte i of the stream is 'a' + i % 23, so byte 22 is 'w' and byte 23 is 'a' again.
  IoResult Read(std::span<char> buf) override {
    int64_t end = stopAt_ >= 0 ? stopAt_ : n_;
    if (pos_ >= end) return {0, ErrEOF};
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end - pos_));
    for (size_t i = 0; i < k; i++) buf[i] = static_cast<char>('a' + (pos_ + static_cast<int64_t>(i)) % 23);
    pos_ += static_cast<int64_t>(k);
    read_ += static_cast<int64_t>(k);
    return {k, {}};
  }
  int64_t Read() const { return read_; }

 private:
  int64_t n_, stopAt_;
  int64_t pos_ = 0;
  // Atomic because a test may ask for the count while the transport is still pulling; pos_ is used
  // only inside the reading call.
  std::atomic<int64_t> read_{0};
};

// Uses EXPECT because gtest's ASSERT macros return void and do not compile in a function with a
// result. A failed read therefore marks the test as failed but lets it go on.
std::string ReadBody(const Response& resp) {
  auto all = ReadAll(*resp.Body);
  EXPECT_FALSE(all.err) << all.err.Text();
  return all.value;
}

Request Req(std::string method, std::string url, Context ctx = {}) {
  Request r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  r.Ctx = ctx;
  return r;
}

// Shortens the connect and handshake limits from 30 s and 10 s to 2 s, so a broken case ends soon.
// ResponseHeaderTimeout and StallTimeout stay at zero, meaning none, unless a test sets them.
TransportConfig Quick() {
  TransportConfig cfg;
  cfg.DialTimeout = 2s;
  cfg.TLSHandshakeTimeout = 2s;
  return cfg;
}

TEST(Transport, SendsTheRequestAsGiven) {
  std::mutex mu;
  std::vector<std::string> seen;
  Server srv([&](Exchange& ex) {
    std::string line = ex.Method() + " " + ex.Target() + " len=" + std::to_string(ex.ContentLength()) +
                       " ct=" + ex.Header("Content-Type") + " accept=" + ex.Header("Accept") +
                       " x=" + ex.Header("X-Multi") + " body=" + ex.ReadAll();
    {
      // The lock guards seen against the test's thread. The push comes before Respond, so the
      // entry is there once RoundTrip has returned.
      std::lock_guard lock(mu);
      seen.push_back(line);
    }
    ex.Respond(201, {{"X-Reply", "one"}, {"x-reply", "two"}}, "created");
  });
  Transport t(Quick());
  // The wanted lines pin what libcurl would change if left to itself: it folds "/a/../b" into
  // "/b", and adds an Accept header and, for a POST, a form Content-Type. A length of -1 is how
  // the server reports a chunked body.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    bool chunked;
    std::string want;
  } cases[] = {
      {"get", "GET", "/a/../b?q=1", "", false, "GET /a/../b?q=1 len=0 ct= accept= x=1 body="},
      {"post with length", "POST", "/p", "hello", false, "POST /p len=5 ct= accept= x=1 body=hello"},
      {"post chunked", "POST", "/c", "streamed", true, "POST /c len=-1 ct= accept= x=1 body=streamed"},
      {"put", "PUT", "/u", "data", false, "PUT /u len=4 ct= accept= x=1 body=data"},
      {"patch without body", "PATCH", "/n", "", false, "PATCH /n len=0 ct= accept= x=1 body="},
      {"delete", "DELETE", "/d", "", false, "DELETE /d len=0 ct= accept= x=1 body="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Req(c.method, srv.URL() + c.path);
    r.Header.Add("x-multi", "1");
    if (!c.body.empty()) {
      // A length of -1 declares the size as unknown, which makes the body go out chunked; the
      // string overload knows its size.
      if (c.chunked)
        r.SetBody(std::make_shared<StringReader>(c.body), -1);
      else
        r.SetBody(c.body);
    }
    auto res = t.RoundTrip(r);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value.StatusCode, 201);
    EXPECT_EQ(res.value.Status, "201 Created");
    EXPECT_EQ(res.value.Proto, "HTTP/1.1");
    EXPECT_EQ(res.value.ContentLength, 7);
    // The server sends the name in two spellings; both values must be found under one name, in the
    // order sent.
    EXPECT_EQ(res.value.Header.Values("X-Reply"), (std::vector<std::string>{"one", "two"}));
    // Reading to the end matters beyond the comparison: a connection with unread body bytes could
    // not serve the next case, and the count of one connection below would fail.
    EXPECT_EQ(ReadBody(res.value), "created");
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.want);
  }
  EXPECT_EQ(srv.Connections(), 1) << "one kept-alive connection serves every request";
}

// Nothing needs to listen at these addresses. An exchange that got as far as connecting would give
// a dial error instead of the wanted text, so the exact match shows that the check comes first.
TEST(Transport, RejectsBadRequestsBeforeSending) {
  Transport t(Quick());
  struct Case {
    const char* name;
    Request req;
    std::string err;
  } cases[] = {
      {"scheme", Req("GET", "ftp://127.0.0.1/x"), "unsupported protocol scheme \"ftp\""},
      {"header injection",
       [] {
         Request r = Req("GET", "http://127.0.0.1:1/");
         r.Header.Add("X-Evil", "a\r\nHost: b");
         return r;
       }(),
       "net/http: invalid header field \"X-Evil\""},
      {"method", Req("GE T", "http://127.0.0.1:1/"), "net/http: invalid method \"GE T\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = t.RoundTrip(c.req);
    EXPECT_EQ(res.err.Text(), c.err);
  }
}

TEST(Transport, ConnectionRefused) {
  uint16_t port;
  {
    // Borrows a port that was free a moment ago: the server takes one and gives it up at the end
    // of this block, so a connect to it is refused rather than left hanging.
    Server gone([](Exchange&) {});
    port = gone.Port();
  }
  Transport t(Quick());
  auto res = t.RoundTrip(Req("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(res.err.Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

// The response body streams: while it is not read, the server cannot write much more than the buffers hold.
TEST(Transport, ResponseBodyIsNotBufferedWhole) {
  // 64 MiB, sent as 1024 chunks of 64 KiB, is far more than the transport's 256 KiB buffer and the
  // sockets' buffers can take in together.
  constexpr int64_t kTotal = 64 << 20;
  std::atomic<int64_t> written{0};
  Server srv([&](Exchange& ex) {
    ex.WriteHead(200, {}, kTotal);
    std::string chunk = testing_httpclienttest::Pattern(64 * 1024);
    for (int64_t i = 0; i < kTotal; i += static_cast<int64_t>(chunk.size())) {
      // Write fails once the client has gone, which ends the handler if the test stops early.
      if (!ex.Write(chunk)) return;
      written += static_cast<int64_t>(chunk.size());
    }
  });
  TransportConfig cfg = Quick();
  cfg.ResponseBufferSize = 256 * 1024;
  Transport t(cfg);
  auto res = t.RoundTrip(Req("GET", srv.URL()));
  ASSERT_FALSE(res.err) << res.err.Text();
  char one[1];
  ASSERT_EQ(res.value.Body->Read(one).n, 1u);
  // Give the server every chance to run ahead.
  int64_t last = -1;
  // Waits until the count stands still between two looks 20 ms apart, for at most 50 rounds or
  // about 1 s. Starting last at -1 makes the first round run even when nothing has been counted.
  for (int i = 0; i < 50 && written.load() != last; i++) {
    last = written.load();
    std::this_thread::sleep_for(20ms);
  }
  // The bound is 24 MiB and not 256 KiB because the socket buffers at both ends also fill, and
  // their size is the system's choice.
  EXPECT_LT(written.load(), 24 << 20) << "the server ran far ahead of the reader";
  // Reading on gets every byte in order.
  std::vector<char> buf(1 << 20);
  // Starts at 1 for the byte already read above, which keeps the pattern check in step.
  int64_t got = 1;
  bool same = true;
  while (true) {
    auto r = res.value.Body->Read(buf);
    for (size_t i = 0; i < r.n; i++) {
      // The pattern starts afresh with each 64 KiB chunk, hence the inner modulo. Offset 65535 is
      // 'i' (65535 % 23 = 8), and offset 65536 is 'a' again, not 'j'.
      if (buf[i] != static_cast<char>('a' + ((got + static_cast<int64_t>(i)) % (64 * 1024)) % 23)) same = false;
    }
    // Bytes are checked and counted before the error is looked at, as one read may bring both.
    got += static_cast<int64_t>(r.n);
    if (r.err) {
      EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Text();
      break;
    }
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(same);
}

TEST(Transport, CloseAbortsTheDownload) {
  std::atomic<bool> gone{false};
  Server srv([&](Exchange& ex) {
    // With a length of -1 the body has no announced end, so the loop below stops only when a write
    // fails.
    ex.WriteHead(200, {}, -1);
    std::string chunk(64 * 1024, 'x');
    while (ex.Write(chunk)) {
    }
    gone = true;
  });
  Transport t(Quick());
  auto res = t.RoundTrip(Req("GET", srv.URL()));
  ASSERT_FALSE(res.err);
  char buf[10];
  EXPECT_GT(res.value.Body->Read(buf).n, 0u);
  EXPECT_FALSE(res.value.Close());
  EXPECT_TRUE(res.value.Body->Read(buf).err.Is(ErrBodyClosed));
  // The server notices the close only at a later write, so the test polls for up to 2 s.
  for (int i = 0; i < 200 && !gone; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "the server still writes to a closed transfer";
}

TEST(Transport, UploadStreamsWithExactLength) {
  constexpr int64_t kSize = 8 << 20;
  std::atomic<int64_t> received{-1};
  Server srv([&](Exchange& ex) {
    received = ex.Discard();
    ex.Respond(204, {}, "");
  });
  Transport t(Quick());
  // With declared at -1 the body goes out chunked and its end is simply where the reader stops.
  // With a declared 8388608 and only 1000 bytes available the request cannot be completed, so
  // RoundTrip must return an error naming both numbers.
  struct Case {
    const char* name;
    int64_t declared;
    int64_t available;
    std::string err;
  } cases[] = {
      {"exact", kSize, kSize, ""},
      {"chunked", -1, kSize, ""},
      {"reader ends early", kSize, 1000, "http: ContentLength=8388608 with Body length 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that a count left by the one before cannot satisfy the check.
    received = -1;
    auto body = std::make_shared<CountingReader>(kSize, c.available);
    Request r = Req("POST", srv.URL() + "/up");
    r.SetBody(body, c.declared);
    auto res = t.RoundTrip(r);
    EXPECT_EQ(res.err.Text(), c.err);
    if (c.err.empty()) {
      ASSERT_FALSE(res.err);
      EXPECT_EQ(res.value.StatusCode, 204);
      EXPECT_EQ(received.load(), kSize);
    }
  }
}

// A server that refuses an upload at once must stop the client reading the body.
TEST(Transport, EarlyRefusalStopsReadingTheUpload) {
  constexpr int64_t kSize = 1LL << 30;
  Server srv([&](Exchange& ex) {
    // The handler answers without reading the body, so the connection cannot carry another request
    // and is closed after the reply.
    ex.CloseAfter();
    ex.Respond(401, {{"Content-Type", "text/plain"}}, "sign in");
  });
  // With a 5 s wait the 401 arrives before the wait is over, so not one body byte may be read.
  // With -1 s the body starts at once and some of it is read before the refusal is seen; 64 MiB of
  // the 1 GiB is the allowance for buffers on the way.
  struct Case {
    const char* name;
    Duration expectContinue;
  } cases[] = {
      {"with 100-continue", 5s},
      {"without 100-continue", -1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportConfig cfg = Quick();
    cfg.ExpectContinueTimeout = c.expectContinue;
    Transport t(cfg);
    auto body = std::make_shared<CountingReader>(kSize);
    Request r = Req("POST", srv.URL() + "/jobs");
    r.SetBody(body, kSize);
    auto res = t.RoundTrip(r);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value.StatusCode, 401);
    EXPECT_EQ(ReadBody(res.value), "sign in");
    EXPECT_LT(body->Read(), 64 << 20);
    if (c.expectContinue > Duration::zero()) {
      EXPECT_EQ(body->Read(), 0);
    }
  }
}

TEST(Transport, CancelAbortsPromptly) {
  // Sends no headers at all, which holds RoundTrip in its wait until the cancel or, failing that,
  // for 10 s.
  Server srv([&](Exchange& ex) { ex.WaitClientGone(10s); });
  Transport t(Quick());
  struct Case {
    const char* name;
    bool hangInBody;
  } cases[] = {{"waiting for headers", false}, {"reading the body", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> gone{false};
    // Promises 100 bytes and sends 7, so the reader gets its headers and then waits for the rest.
    Server body([&](Exchange& ex) {
      ex.WriteHead(200, {}, 100);
      ex.Write("partial");
      gone = ex.WaitClientGone(10s);
    });
    auto [ctx, cancel] = Context::Background().WithCancel();
    // 50 ms into the phase under test: for the body, once the headers are in,
    // however long they took on a busy machine.
    auto cancelSoon = [cancel = cancel] {
      // The thread takes its own copy of cancel. The caller must keep the returned jthread: a
      // discarded one joins on the spot, and the cancel would then come before the request even
      // starts.
      return std::jthread([cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
    };
    Clock::time_point start;
    std::jthread canceller;
    Error err;
    if (c.hangInBody) {
      auto res = t.RoundTrip(Req("GET", body.URL(), ctx));
      ASSERT_FALSE(res.err) << res.err.Text();
      start = Clock::now();
      canceller = cancelSoon();
      err = ReadAll(*res.value.Body).err;
    } else {
      start = Clock::now();
      canceller = cancelSoon();
      err = t.RoundTrip(Req("GET", srv.URL(), ctx)).err;
    }
    EXPECT_TRUE(err.Is(ErrCanceled)) << err.Text();
    // Well before the server's 10 s.
    EXPECT_LT(Clock::now() - start, 5s);
    // Cancelling must also drop the connection, not just wake the reader; the server's view of
    // that is polled for up to 2 s.
    if (c.hangInBody) {
      for (int i = 0; i < 200 && !gone; i++) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(gone);
    }
  }
}

TEST(Transport, PhaseTimeouts) {
  Server hang([&](Exchange& ex) { ex.WaitClientGone(10s); });
  Server stall([&](Exchange& ex) {
    ex.WriteHead(200, {}, 1000);
    ex.Write("some");
    ex.WaitClientGone(10s);
  });
  ServerOptions silentTLS;
  silentTLS.silent = true;
  Server silent([](Exchange&) {}, silentTLS);
  // Each case sets one limit to 100 ms. The other limits are off or at 2 s, so the error text
  // tells which phase ran out. The stalled server sends 4 of 1000 bytes, so there the time-out
  // shows up in the body read and not in RoundTrip.
  struct Case {
    const char* name;
    std::string url;
    TransportConfig cfg;
    bool inBody;
    std::string err;
  } cases[] = {
      {"response headers", hang.URL(),
       [] {
         auto c = Quick();
         c.ResponseHeaderTimeout = 100ms;
         return c;
       }(),
       false, "timeout awaiting response headers"},
      {"TLS handshake", "https://127.0.0.1:" + std::to_string(silent.Port()) + "/",
       [] {
         auto c = Quick();
         c.TLSHandshakeTimeout = 100ms;
         return c;
       }(),
       false, "TLS handshake timeout"},
      {"stalled body", stall.URL(),
       [] {
         auto c = Quick();
         c.StallTimeout = 100ms;
         return c;
       }(),
       true, "transfer stalled for 100ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport t(c.cfg);
    auto start = Clock::now();
    auto res = t.RoundTrip(Req("GET", c.url));
    Error err = res.err;
    if (c.inBody) {
      ASSERT_FALSE(res.err) << res.err.Text();
      err = ReadAll(*res.value.Body).err;
    }
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_TRUE(err.Is(ErrTimeout));
    // The phase's 100 ms, well before the servers' 10 s.
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST(Transport, IdleConnectionLimits) {
  Server srv([](Exchange& ex) { ex.Respond(200, {}, "ok"); });
  // Three requests in turn: a kept connection serves them all, giving 1. When none is kept, or a
  // kept one expires after 1 ms, each request opens its own, giving 3.
  struct Case {
    const char* name;
    int perHost;
    Duration idleTimeout;
    int wantConnections;
  } cases[] = {
      {"reused", 2, 90s, 1},
      {"none kept", -1, 90s, 3},
      {"idle time-out", 2, 1ms, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case, so that its connection count starts at zero.
    Server s([](Exchange& ex) { ex.Respond(200, {}, "ok"); });
    TransportConfig cfg = Quick();
    cfg.MaxIdleConnsPerHost = c.perHost;
    cfg.IdleConnTimeout = c.idleTimeout;
    Transport t(cfg);
    for (int i = 0; i < 3; i++) {
      auto res = t.RoundTrip(Req("GET", s.URL()));
      ASSERT_FALSE(res.err);
      EXPECT_EQ(ReadBody(res.value), "ok");
      res.value.Close();
      // Longer than the 1 ms idle time-out and far shorter than 90 s, so only the last case loses
      // its connection between requests.
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(s.Connections(), c.wantConnections);
  }
}

TEST(Transport, FollowsRedirects) {
  Server srv([](Exchange& ex) {
    // Read before the target is looked at, so the upload is taken in full even when the answer is
    // a redirect.
    std::string body = ex.ReadAll();
    if (ex.Target() == "/temp") return ex.Respond(307, {{"Location", "/final"}}, "moved");
    if (ex.Target() == "/found") return ex.Respond(302, {{"Location", "/final"}}, "");
    if (ex.Target() == "/loop") return ex.Respond(302, {{"Location", "/loop"}}, "");
    ex.Respond(200, {}, ex.Method() + " " + body);
  });
  Transport t(Quick());
  // After a 307 the body has to be sent a second time, to /final. After a 302 the final request is
  // a GET with no body, so the echo is "GET " with its trailing space. The loop ends at
  // MaxRedirects, which is 10 by default.
  struct Case {
    const char* name;
    std::string path;
    std::string want;
    std::string err;
  } cases[] = {
      {"307 keeps method and body", "/temp", "POST payload", ""},
      {"302 turns POST into GET", "/found", "GET ", ""},
      {"too many", "/loop", "", "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Req("POST", srv.URL() + c.path);
    r.SetBody("payload");
    auto res = t.RoundTrip(r);
    EXPECT_EQ(res.err.Text(), c.err);
    if (c.err.empty()) {
      ASSERT_FALSE(res.err);
      EXPECT_EQ(res.value.StatusCode, 200);
      EXPECT_EQ(ReadBody(res.value), c.want);
    }
  }
}

TEST(NewTransport, ZeroOptionsGiveTheDefaults) {
  auto t = NewTransport({});
  ASSERT_FALSE(t.err);
  const auto& c = t.value->Config();
  EXPECT_EQ(c.DialTimeout, 30s);
  EXPECT_EQ(c.KeepAlive, 30s);
  EXPECT_EQ(c.MaxIdleConns, 100);
  EXPECT_EQ(c.IdleConnTimeout, 90s);
  // NewTransport differs here from a plain TransportConfig, whose header time-out is zero, meaning
  // none. The per-host limit below differs too: processors + 1 instead of 2.
  EXPECT_EQ(c.ResponseHeaderTimeout, 10s);
  EXPECT_EQ(c.TLSHandshakeTimeout, 10s);
  EXPECT_EQ(c.ExpectContinueTimeout, 1s);
  EXPECT_EQ(c.MaxIdleConnsPerHost, DefaultMaxIdleConnsPerHost());
  EXPECT_GE(c.MaxIdleConnsPerHost, 2);
  EXPECT_TRUE(c.Proxy);
  EXPECT_TRUE(c.ForceAttemptHTTP2);
  EXPECT_EQ(c.TLSClientConfig.MinVersion, tlsutils::VersionTLS12);
  EXPECT_FALSE(c.TLSClientConfig.InsecureSkipVerify);

  // Negative values must come through unchanged and not be replaced by defaults, since the
  // transport itself reads them as no limit, none kept or no wait.
  TransportOptions neg;
  neg.DialTimeout = -1s;
  neg.MaxIdleConns = -1;
  neg.MaxIdleConnsPerHost = -3;
  neg.ExpectContinueTimeout = -1s;
  neg.InsecureSkipVerify = true;
  auto n = NewTransport(neg);
  ASSERT_FALSE(n.err);
  EXPECT_EQ(n.value->Config().DialTimeout, -1s);
  EXPECT_EQ(n.value->Config().MaxIdleConns, -1);
  EXPECT_EQ(n.value->Config().MaxIdleConnsPerHost, -3);
  EXPECT_EQ(n.value->Config().ExpectContinueTimeout, -1s);
  EXPECT_TRUE(n.value->Config().TLSClientConfig.InsecureSkipVerify);

  TransportOptions bad;
  bad.CipherSuites = {"TLS_RSA_WITH_RC4_128_SHA"};
  EXPECT_EQ(NewTransport(bad).err.Text(), "TLS_RSA_WITH_RC4_128_SHA is not a supported cipher suite");
  // Clears the cipher list, so that the version name alone causes the next error.
  bad = {};
  bad.MinTLSVersion = "TLS1.2";
  EXPECT_EQ(NewTransport(bad).err.Text(), "\"TLS1.2\" is not a valid TLS VersionName");
}

}  // namespace
}  // namespace kit::httputils
