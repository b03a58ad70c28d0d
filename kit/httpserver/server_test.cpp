#include "kit/httpserver/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "kit/base/format.hpp"
#include "kit/httpserver/status.hpp"
#include "testing/httptest/client.hpp"
#include "testing/httptest/server.hpp"

namespace kit::httpserver {
namespace {

using ::testing::httptest::RawConn;
using ::testing::httptest::RunCurl;
using ::testing::httptest::TestServer;
using namespace std::chrono_literals;

// A latch a handler can wait on; every wait is bounded so a broken server
// fails the test instead of hanging it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(Duration limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What handlers saw, for the test to check after the exchange.
struct Seen {
  std::mutex mu;
  std::vector<std::string> paths;
  int64_t contentLength = -2;
  int64_t bytesRead = -1;
  std::string body;
  void Add(const std::string& p) {
    std::lock_guard lock(mu);
    paths.push_back(p);
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu);
    return paths;
  }
};

ServerOptions Quiet() {
  ServerOptions o;
  o.errorLog = [](const std::string&) {};
  o.lingerTimeout = 100ms;
  return o;
}

// Reads the whole body and answers with what it saw.
Handler Echo(Seen& seen) {
  return [&seen](ResponseWriter& w, Request& r) {
    auto all = ReadAll(r.Body());
    {
      std::lock_guard lock(seen.mu);
      seen.paths.push_back(r.path);
      seen.contentLength = r.contentLength;
      seen.bytesRead = r.Body().BytesRead();
      seen.body = all.value;
    }
    if (all.err) {
      ReplyError(w, all.err.Text(), StatusBadRequest);
      return;
    }
    w.Headers().Set("Content-Type", "text/plain");
    w.Write(Sprintf("%s %s len=%d", r.method, r.path, all.value.size()));
  };
}

// A raw connection that has sent request; null (with the failure recorded) when it could not.
std::unique_ptr<RawConn> Sent(int port, std::string_view request) {
  auto conn = RawConn::Dial(port);
  EXPECT_TRUE(conn.Ok()) << conn.err.Text();
  if (!conn.Ok()) return nullptr;
  EXPECT_FALSE(conn.value->Send(request));
  return std::move(conn.value);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(ServerTest, ReadsContentLengthAndChunkedBodiesFromCurl) {
  Seen seen;
  TestServer srv(Echo(seen), Quiet());
  ASSERT_FALSE(srv.StartError()) << srv.StartError().Text();
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
  };
  const Case cases[] = {
      {"empty", 0, false},
      {"small", 11, false},
      {"1 MiB with length", 1 << 20, false},
      {"small chunked", 11, true},
      {"3 MiB chunked", 3 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = Pattern(c.size);
    std::vector<std::string> args = {"-sS", "--data-binary", "@-", "-H", "Content-Type: application/octet-stream"};
    if (c.chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    args.push_back(srv.URL() + "/upload");
    auto res = RunCurl(args, body);
    ASSERT_EQ(res.exitCode, 0) << res.err;
    EXPECT_EQ(res.out, Sprintf("POST /upload len=%d", c.size));
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.contentLength, c.chunked ? -1 : static_cast<int64_t>(c.size));
    EXPECT_EQ(seen.bytesRead, static_cast<int64_t>(c.size));
    EXPECT_TRUE(seen.body == body);
  }
}

// A chunked body arrives whole and exact however its sender cuts it and however
// the handler reads it, and the connection then carries the next request.
TEST(ServerTest, ChunkedBodiesOfEveryShapeArriveWhole) {
  // The pieces a sender writes, one send each.
  using Pieces = std::vector<std::string>;
  auto chunks = [](const std::string& data, size_t size, bool apart) {
    Pieces out;
    for (size_t i = 0; i < data.size(); i += size) {
      std::string part = data.substr(i, size);
      std::string head = Sprintf("%x\r\n", part.size());
      if (apart) {
        out.insert(out.end(), {head, part, "\r\n"});
      } else {
        out.push_back(head + part + "\r\n");
      }
    }
    out.push_back("0\r\n\r\n");
    return out;
  };
  const std::string big = Pattern(1 << 20);
  const std::string small = Pattern(3000);
  Pieces oneByte = chunks(small, 1, false);
  Pieces joined = {std::accumulate(oneByte.begin(), oneByte.end(), std::string())};
  Pieces split;  // chunk headers and line ends cut a byte a send
  for (const auto& piece : chunks(small, 1000, true)) {
    if (piece.size() > 10) {
      split.push_back(piece);
    } else {
      for (char c : piece) split.emplace_back(1, c);
    }
  }
  struct Case {
    const char* name;
    std::string body;
    Pieces pieces;
  };
  const Case cases[] = {
      // CUPS's ipp back end: 16 KiB chunks, each as its size line, its data and its line end.
      {"16 KiB chunks written apart", big, chunks(big, 16 * 1024, true)},
      {"one-byte chunks in one send", small, joined},
      {"headers and line ends a byte a send", small, split},
      {"mixed sizes, upper-case hex, extensions and a trailer",
       "0123456789abcdefghijklmnopqrstuvwxyz",
       {"A;name=value\r\n0123456789\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n", "0\r\nX-Trailer: t\r\n\r\n"}},
  };
  for (size_t readSize : {size_t(1), size_t(7), size_t(4097), size_t(64 * 1024 + 1), size_t(1 << 20)}) {
    Seen seen;
    TestServer srv(
        [&seen, readSize](ResponseWriter& w, Request& r) {
          std::string all;
          std::vector<char> buf(readSize);
          Error err;
          for (;;) {
            auto [n, e] = r.Body().Read(buf);
            all.append(buf.data(), n);
            if (e) {
              if (!e.Is(ErrEOF)) err = e;
              break;
            }
          }
          if (r.path == "/chunked") {
            std::lock_guard lock(seen.mu);
            seen.body = all;
            seen.bytesRead = r.Body().BytesRead();
          }
          w.Write(err ? err.Text() : Sprintf("len=%d", all.size()));
        },
        Quiet());
    ASSERT_FALSE(srv.StartError());
    for (const auto& c : cases) {
      // Every read is a round trip to the connection's I/O: a MiB a byte at a time takes minutes.
      if (readSize < 4096 && c.body.size() > 64 * 1024) continue;
      SCOPED_TRACE(Sprintf("%s, read %d at a time", c.name, readSize));
      auto conn = Sent(srv.Port(), "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
      ASSERT_TRUE(conn);
      std::jthread sender([&] {
        for (const auto& piece : c.pieces) conn->Send(piece);
        conn->Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
      });
      auto first = conn->ReadResponse();
      ASSERT_TRUE(first.Ok()) << first.err.Text();
      EXPECT_EQ(first.value.body, Sprintf("len=%d", c.body.size()));
      {
        std::lock_guard lock(seen.mu);
        EXPECT_TRUE(seen.body == c.body);
        EXPECT_EQ(seen.bytesRead, static_cast<int64_t>(c.body.size()));
      }
      auto next = conn->ReadResponse();
      ASSERT_TRUE(next.Ok()) << next.err.Text();
      EXPECT_EQ(next.value.body, "len=0");
    }
  }
}

// A chunked body that breaks off or breaks its framing is an error to the
// handler, never a short document taken as whole.
TEST(ServerTest, BrokenChunkedBodiesAreErrors) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> got;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        auto all = ReadAll(r.Body());
        std::lock_guard lock(mu);
        got = all.err;
        cv.notify_all();
        w.Write("done");
      },
      Quiet());
  ASSERT_FALSE(srv.StartError());
  struct Case {
    const char* name;
    std::string body;
    bool closeWrite;
    bool eof;  // the error is an unexpected end, not a framing one
  };
  const Case cases[] = {
      {"cut inside a chunk's data", "10\r\n0123456", true, true},
      {"cut inside a chunk's size line", "10\r\n0123456789abcdef\r\n1", true, true},
      {"cut before the last chunk", "4\r\nabcd\r\n", true, true},
      {"a size that is no number", "4\r\nabcd\r\nzz\r\n", false, false},
      {"data longer than its size", "4\r\nabcdef\r\n0\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      got.reset();
    }
    auto conn = Sent(srv.Port(), "POST /broken HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
    ASSERT_TRUE(conn);
    if (c.closeWrite) conn->CloseWrite();
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.has_value(); }));
    ASSERT_TRUE(*got) << "a broken body read as whole";
    EXPECT_EQ(got->Is(ErrUnexpectedEOF), c.eof) << got->Text();
  }
}

TEST(ServerTest, AnswersExpectContinueOnlyWhenTheHandlerReads) {
  Gate reading;
  std::atomic<bool> readBody{true};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        reading.Wait();
        if (!readBody) {
          ReplyError(w, "no thanks", StatusUnauthorized);
          return;
        }
        auto all = ReadAll(r.Body());
        w.Write("got " + all.value);
      },
      Quiet());
  ASSERT_FALSE(srv.StartError());

  auto conn = RawConn::Dial(srv.Port());
  ASSERT_TRUE(conn.Ok()) << conn.err.Text();
  auto& c = *conn.value;
  ASSERT_FALSE(c.Send("POST /doc HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // Nothing comes before the handler starts reading.
  EXPECT_EQ(c.ReadFor(50ms).value, "");
  reading.Open();
  auto interim = c.ReadResponse();
  ASSERT_TRUE(interim.Ok()) << interim.err.Text();
  EXPECT_EQ(interim.value.statusLine, "HTTP/1.1 100 Continue");
  ASSERT_FALSE(c.Send("hello"));
  auto final = c.ReadResponse();
  ASSERT_TRUE(final.Ok()) << final.err.Text();
  EXPECT_EQ(final.value.status, 200);
  EXPECT_EQ(final.value.body, "got hello");
  EXPECT_EQ(final.value.header.Get("Connection"), "");

  // A handler that answers without reading: no 100, and the connection closes
  // since the client may or may not send the body now.
  readBody = false;
  auto conn2 = Sent(srv.Port(), "PUT /doc HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(conn2);
  auto refused = conn2->ReadResponse();
  ASSERT_TRUE(refused.Ok()) << refused.err.Text();
  EXPECT_EQ(refused.value.status, 401);
  EXPECT_EQ(refused.value.header.Get("Connection"), "close");
  EXPECT_TRUE(conn2->ClosedWithin(5s));
}

// A handler that reads a few bytes of a document and answers; what it leaves
// must never be parsed as the next request.
TEST(ServerTest, UnreadBodyIsNeverTakenForTheNextRequest) {
  Seen seen;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        seen.Add(r.path);
        char head[3];
        if (r.path == "/first") ReadFull(r.Body(), head);
        w.Write("ok " + r.path);
      },
      Quiet());
  ASSERT_FALSE(srv.StartError());

  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  auto chunked = [](const std::string& data, size_t piece) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += piece) {
      std::string part = data.substr(i, piece);
      out += Sprintf("%x\r\n", part.size()) + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  std::string big = smuggled + Pattern(300 * 1024);
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    bool reused;  // the connection carries the second request
  };
  const Case cases[] = {
      {"small length", Sprintf("Content-Length: %d\r\n", smuggled.size()), smuggled, true},
      {"small chunked", "Transfer-Encoding: chunked\r\n", chunked(smuggled, 7), true},
      {"length over the drain bound", Sprintf("Content-Length: %d\r\n", big.size()), big, false},
      {"chunked over the drain bound", "Transfer-Encoding: chunked\r\n", chunked(big, 4096), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(seen.mu);
      seen.paths.clear();
    }
    auto conn = RawConn::Dial(srv.Port());
    ASSERT_TRUE(conn.Ok());
    auto& raw = *conn.value;
    std::string request = "POST /first HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n" + c.body;
    // The body may be larger than the socket buffers: send it on the side.
    std::jthread sender([&] { raw.Send(request + "GET /second HTTP/1.1\r\nHost: x\r\n\r\n"); });
    auto first = raw.ReadResponse();
    ASSERT_TRUE(first.Ok()) << first.err.Text();
    EXPECT_EQ(first.value.body, "ok /first");
    if (c.reused) {
      EXPECT_EQ(first.value.header.Get("Connection"), "");
      auto second = raw.ReadResponse();
      ASSERT_TRUE(second.Ok()) << second.err.Text();
      EXPECT_EQ(second.value.body, "ok /second");
    } else {
      EXPECT_EQ(first.value.header.Get("Connection"), "close");
      EXPECT_TRUE(raw.ClosedWithin(5s));
    }
    sender.join();
    std::vector<std::string> want = {"/first"};
    if (c.reused) want.push_back("/second");
    EXPECT_EQ(seen.Paths(), want);
  }
}

TEST(ServerTest, FramesResponsesByLengthChunksOrNothing) {
  const std::string big = Pattern(200 * 1024);
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/declared") w.Headers().Set("Content-Length", std::to_string(big.size()));
        if (r.path == "/nocontent") {
          w.WriteHeader(StatusNoContent);
          return;
        }
        if (r.path == "/small") {
          w.Write("tiny");
          return;
        }
        for (size_t i = 0; i < big.size(); i += 10000) w.Write(std::string_view(big).substr(i, 10000));
      },
      Quiet());
  ASSERT_FALSE(srv.StartError());
  struct Case {
    const char* request;
    int status;
    std::string contentLength;
    bool chunked;
    std::string body;
  };
  const Case cases[] = {
      {"GET /small", 200, "4", false, "tiny"},
      {"GET /stream", 200, "", true, big},
      {"GET /declared", 200, std::to_string(big.size()), false, big},
      {"HEAD /declared", 200, std::to_string(big.size()), false, ""},
      {"HEAD /small", 200, "4", false, ""},
      {"GET /nocontent", 204, "", false, ""},
  };
  auto conn = RawConn::Dial(srv.Port());
  ASSERT_TRUE(conn.Ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_FALSE(conn.value->Send(std::string(c.request) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto resp = conn.value->ReadResponse(std::string_view(c.request).starts_with("HEAD"));
    ASSERT_TRUE(resp.Ok()) << resp.err.Text();
    EXPECT_EQ(resp.value.status, c.status);
    EXPECT_EQ(resp.value.header.Get("Content-Length"), c.contentLength);
    EXPECT_EQ(resp.value.chunked, c.chunked);
    EXPECT_TRUE(resp.value.body == c.body) << resp.value.body.size();
    EXPECT_FALSE(resp.value.header.Get("Date").empty());
  }
  // The same connection carried every exchange; curl agrees on a stream.
  auto res = RunCurl({"-sS", srv.URL() + "/stream"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_TRUE(res.out == big);
}

// A handler may answer an HTTP/1.1 request in HTTP/1.0: that status line, a
// body by its length or up to the close (never chunked), keep-alive said
// outright, and the connection goes on carrying requests while it can.
TEST(ServerTest, HandlerMayAnswerInHttp10) {
  const std::string big = Pattern(200 * 1024);
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path.starts_with("/ten")) w.AnswerHTTP10();
        if (r.path == "/late") {
          w.WriteHeader(StatusOK);
          w.AnswerHTTP10();  // too late: the status is written
        }
        if (r.path == "/ten/declared") w.Headers().Set("Content-Length", std::to_string(big.size()));
        if (r.path == "/ten/small" || r.path == "/eleven") {
          w.Write("tiny");
          return;
        }
        for (size_t i = 0; i < big.size(); i += 10000) w.Write(std::string_view(big).substr(i, 10000));
      },
      Quiet());
  ASSERT_FALSE(srv.StartError());
  struct Case {
    const char* path;
    std::string statusLine, contentLength, connection;
    bool chunked;
    std::string body;
  };
  const Case cases[] = {
      {"/ten/small", "HTTP/1.0 200 OK", "4", "keep-alive", false, "tiny"},
      {"/eleven", "HTTP/1.1 200 OK", "4", "", false, "tiny"},
      {"/ten/declared", "HTTP/1.0 200 OK", std::to_string(big.size()), "keep-alive", false, big},
      {"/late", "HTTP/1.1 200 OK", "", "", true, big},
      // Last: a body of unknown length in HTTP/1.0 ends with the connection.
      {"/ten/stream", "HTTP/1.0 200 OK", "", "close", false, big},
  };
  auto conn = RawConn::Dial(srv.Port());
  ASSERT_TRUE(conn.Ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_FALSE(conn.value->Send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto resp = conn.value->ReadResponse();
    ASSERT_TRUE(resp.Ok()) << resp.err.Text();
    EXPECT_EQ(resp.value.statusLine, c.statusLine);
    EXPECT_EQ(resp.value.header.Get("Content-Length"), c.contentLength);
    EXPECT_EQ(resp.value.header.Get("Connection"), c.connection);
    EXPECT_EQ(resp.value.chunked, c.chunked);
    EXPECT_TRUE(resp.value.body == c.body) << resp.value.body.size();
  }
  EXPECT_TRUE(conn.value->ClosedWithin(5s));
}

TEST(ServerTest, AnswersMalformedRequestsAndCloses) {
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("never"); },
                 [] {
                   auto o = Quiet();
                   o.maxHeaderBytes = 1024;
                   return o;
                 }());
  ASSERT_FALSE(srv.StartError());
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage", "HELLO\r\n\r\n", 400},
      {"bad escape", "GET /a%zzb HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"headers too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nExpect: fast\r\n\r\nx", 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Sent(srv.Port(), c.request);
    ASSERT_TRUE(conn);
    auto resp = conn->ReadResponse();
    ASSERT_TRUE(resp.Ok()) << resp.err.Text();
    EXPECT_EQ(resp.value.status, c.status);
    EXPECT_EQ(resp.value.header.Get("Connection"), "close");
    EXPECT_TRUE(conn->ClosedWithin(5s));
  }
}

TEST(ServerTest, ServesPipelinedRequestsInOrderAndHttp10) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write(r.proto + " " + r.path + "?" + r.rawQuery); }, Quiet());
  ASSERT_FALSE(srv.StartError());
  auto conn = Sent(srv.Port(),
                   "GET /one?a=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /t%C3%BCr HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET /old HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(conn);
  auto a = conn->ReadResponse();
  auto b = conn->ReadResponse();
  auto c = conn->ReadResponse();
  ASSERT_TRUE(a.Ok() && b.Ok() && c.Ok());
  EXPECT_EQ(a.value.body, "HTTP/1.1 /one?a=1");
  EXPECT_EQ(b.value.body, "HTTP/1.1 /t\xc3\xbcr?");
  EXPECT_EQ(c.value.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(c.value.body, "HTTP/1.0 /old?");
  EXPECT_EQ(c.value.header.Get("Connection"), "close");
  EXPECT_TRUE(conn->ClosedWithin(5s));
}

TEST(ServerTest, GracefulShutdownLetsTheRunningRequestFinish) {
  Gate entered, release;
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        entered.Open();
        release.Wait();
        w.Write("finished");
      },
      Quiet());
  ASSERT_FALSE(srv.StartError());
  int port = srv.Port();

  auto idle = RawConn::Dial(port);  // a kept-alive connection with no request
  auto busy = RawConn::Dial(port);
  ASSERT_TRUE(idle.Ok() && busy.Ok());
  ASSERT_FALSE(busy.value->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.Wait());

  Error shutdownErr = Error::New("still running");
  std::atomic<bool> returned{false};
  std::jthread stopper([&] {
    shutdownErr = srv.Shutdown(10s);
    returned = true;
  });
  // The idle connection goes, the listener stops taking new clients...
  EXPECT_TRUE(idle.value->ClosedWithin(5s));
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = !RawConn::Dial(port).Ok();
    if (!refused) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(refused);
  // ...and the running request is still being served.
  EXPECT_FALSE(returned);
  release.Open();
  auto resp = busy.value->ReadResponse();
  ASSERT_TRUE(resp.Ok()) << resp.err.Text();
  EXPECT_EQ(resp.value.body, "finished");
  EXPECT_EQ(resp.value.header.Get("Connection"), "close");
  stopper.join();
  EXPECT_FALSE(shutdownErr) << shutdownErr.Text();
  EXPECT_TRUE(srv.ServeError().Is(ErrServerClosed));
}

TEST(ServerTest, ShutdownGivesTheDeadlineErrorWhileARequestRuns) {
  Gate entered, release;
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        entered.Open();
        release.Wait();
        w.Write("late");
      },
      Quiet());
  ASSERT_FALSE(srv.StartError());
  auto conn = Sent(srv.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(entered.Wait());
  // A limit that has already passed: no waiting on a clock in the test.
  auto [ctx, cancel] = Context::Background().WithTimeout(0ms);
  EXPECT_TRUE(srv.Server().Shutdown(ctx).Is(ErrDeadlineExceeded));
  cancel();
  EXPECT_FALSE(RawConn::Dial(srv.Port()).Ok());
  // The request still completes afterwards.
  release.Open();
  auto resp = conn->ReadResponse();
  ASSERT_TRUE(resp.Ok());
  EXPECT_EQ(resp.value.body, "late");
}

TEST(ServerTest, CloseCancelsRunningRequestsAtOnce) {
  Gate entered;
  std::atomic<bool> sawCancel{false};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        entered.Open();
        // Blocks until the server cancels the request.
        r.Context().SleepFor(60s);
        sawCancel = r.Context().Err().Is(ErrCanceled);
        w.Write("too late");
      },
      Quiet());
  ASSERT_FALSE(srv.StartError());
  auto conn = Sent(srv.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(entered.Wait());
  srv.Close();
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(conn->ClosedWithin(5s));
  EXPECT_TRUE(srv.ServeError().Is(ErrServerClosed));
}

TEST(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  Gate entered, cancelled;
  TestServer srv(
      [&](ResponseWriter&, Request& r) {
        entered.Open();
        if (!r.Context().SleepFor(30s)) cancelled.Open();
      },
      Quiet());
  ASSERT_FALSE(srv.StartError());
  {
    auto conn = Sent(srv.Port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(entered.Wait());
  }
  EXPECT_TRUE(cancelled.Wait());
}

TEST(ServerTest, ReadAndIdleTimeoutsEndStalledConnections) {
  std::mutex mu;
  Error bodyErr;
  Gate bodyDone;
  auto opts = Quiet();
  opts.readTimeout = 150ms;
  opts.idleTimeout = 100ms;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        auto all = ReadAll(r.Body());
        {
          std::lock_guard lock(mu);
          bodyErr = all.err;
        }
        bodyDone.Open();
        w.Write("x");
      },
      opts);
  ASSERT_FALSE(srv.StartError());

  // Headers that never end.
  auto header = Sent(srv.Port(), "GET / HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->ClosedWithin(5s));

  // A body that stops halfway: the handler's read fails with the time-out.
  auto body = Sent(srv.Port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf");
  ASSERT_TRUE(body);
  ASSERT_TRUE(bodyDone.Wait());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(bodyErr.Text(), "i/o timeout");
  }

  // A kept-alive connection left idle after its answer.
  auto idle = Sent(srv.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->ReadResponse().Ok());
  EXPECT_TRUE(idle->ClosedWithin(5s));
}

TEST(ServerTest, HandlerThatThrowsDropsOnlyItsConnection) {
  std::mutex mu;
  std::vector<std::string> logged;
  auto opts = Quiet();
  opts.errorLog = [&](const std::string& line) {
    std::lock_guard lock(mu);
    logged.push_back(line);
  };
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/boom") throw std::runtime_error("kaput");
        w.Write("fine");
      },
      opts);
  ASSERT_FALSE(srv.StartError());
  auto conn = Sent(srv.Port(), "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->ClosedWithin(5s));
  auto res = RunCurl({"-sS", srv.URL() + "/ok"});
  EXPECT_EQ(res.out, "fine");
  std::lock_guard lock(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("http: panic serving 127.0.0.1:")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(": kaput")) << logged[0];
}

TEST(ServerTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  Gate release, holding;
  auto opts = Quiet();
  opts.maxConnections = 1;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          holding.Open();
          release.Wait();
        }
        w.Write("served " + r.path);
      },
      opts);
  ASSERT_FALSE(srv.StartError());
  auto first = Sent(srv.Port(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(first);
  // Only a request in its handler keeps its connection from being closed for a newcomer.
  ASSERT_TRUE(holding.Wait());
  auto second = Sent(srv.Port(), "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");  // sits in the listen queue
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ReadFor(50ms).value, "");
  release.Open();
  auto held = first->ReadResponse();
  ASSERT_TRUE(held.Ok());
  EXPECT_EQ(held.value.body, "served /hold");
  first.reset();  // frees the slot
  auto next = second->ReadResponse();
  ASSERT_TRUE(next.Ok()) << next.err.Text();
  EXPECT_EQ(next.value.body, "served /next");
}

TEST(ServerTest, HeaderTimeEndsSilentAndSlowClients) {
  auto opts = Quiet();
  opts.readTimeout = Duration::zero();
  opts.readHeaderTimeout = 200ms;
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("x"); }, opts);
  ASSERT_FALSE(srv.StartError());

  auto silent = RawConn::Dial(srv.Port());
  ASSERT_TRUE(silent.Ok());
  auto half = Sent(srv.Port(), "POST /ipp/print HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(half);
  // One header byte now and then keeps the connection busy but never resets the header time.
  auto slow = Sent(srv.Port(), "G");
  ASSERT_TRUE(slow);
  auto start = Clock::now();
  bool slowClosed = false;
  for (char c : std::string("ET / HTTP/1.1\r\nHost: x\r\nX-Slow: ") + std::string(200, 'y')) {
    if (slow->Send(std::string(1, c))) {
      slowClosed = true;
      break;
    }
    if (Clock::now() - start > 5s) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(slowClosed || slow->ClosedWithin(5s));
  EXPECT_TRUE(silent.value->ClosedWithin(5s));
  EXPECT_TRUE(half->ClosedWithin(5s));
  // A request that comes in time is served.
  auto fine = Sent(srv.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->ReadResponse().Ok());
}

TEST(ServerTest, AtTheCapTheConnectionWaitingLongestMakesRoom) {
  Gate release;
  auto opts = Quiet();
  opts.maxConnections = 3;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") release.Wait();
        w.Write("served " + r.path);
      },
      opts);
  ASSERT_FALSE(srv.StartError());
  auto served = [&](RawConn& c, const std::string& path) {
    if (c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    auto r = c.ReadResponse();
    return r.Ok() && r.value.body == "served " + path;
  };
  auto keptAlive = RawConn::Dial(srv.Port());
  ASSERT_TRUE(keptAlive.Ok());
  ASSERT_TRUE(served(*keptAlive.value, "/a"));
  auto halfSent = Sent(srv.Port(), "GET /b HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(halfSent);
  auto holding = Sent(srv.Port(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(holding);
  EXPECT_EQ(holding->ReadFor(50ms).value, "");

  // Each newcomer is served; the connections that waited longest go. (Which of
  // the first two began to wait first is the server's timing, not the test's.)
  auto second = RawConn::Dial(srv.Port());
  ASSERT_TRUE(second.Ok());
  EXPECT_TRUE(served(*second.value, "/second"));
  auto third = RawConn::Dial(srv.Port());
  ASSERT_TRUE(third.Ok());
  EXPECT_TRUE(served(*third.value, "/third"));
  EXPECT_TRUE(keptAlive.value->ClosedWithin(5s));
  EXPECT_TRUE(halfSent->ClosedWithin(5s));
  auto fourth = RawConn::Dial(srv.Port());
  ASSERT_TRUE(fourth.Ok());
  EXPECT_TRUE(served(*fourth.value, "/fourth"));
  EXPECT_TRUE(second.value->ClosedWithin(5s));
  EXPECT_TRUE(served(*fourth.value, "/fourth-again"));

  // The request in its handler was never a candidate.
  release.Open();
  auto held = holding->ReadResponse();
  ASSERT_TRUE(held.Ok()) << held.err.Text();
  EXPECT_EQ(held.value.body, "served /hold");
  EXPECT_TRUE(served(*third.value, "/third-again"));
}

// Sends body in pieces of piece bytes every interval; with watchClose it stops
// once the server has closed the connection. The bytes sent.
size_t Paced(RawConn& c, std::string_view body, size_t piece, Duration interval, Duration pauseAfterFirst,
             bool watchClose) {
  size_t sent = 0;
  while (sent < body.size()) {
    size_t n = std::min(piece, body.size() - sent);
    if (c.Send(body.substr(sent, n))) break;
    sent += n;
    Duration pause = sent == n ? std::max(interval, pauseAfterFirst) : interval;
    if (!watchClose) {
      std::this_thread::sleep_for(pause);
    } else if (c.ClosedWithin(pause)) {
      break;
    }
  }
  return sent;
}

// A body that falls behind the least rate by more than the grace ends its
// connection; one that keeps the rate, or pauses within its lead, is read to
// its end however long it takes.
TEST(ServerTest, BodiesBelowTheLeastRateEndAndSteadyOnesGoThrough) {
  std::mutex logMu;
  std::vector<std::string> logged;
  Seen seen;
  auto opts = Quiet();
  opts.minBodyRate = 2000;
  opts.bodyRateGrace = 300ms;
  opts.errorLog = [&](const std::string& line) {
    std::lock_guard lock(logMu);
    logged.push_back(line);
  };
  TestServer srv(Echo(seen), opts);
  ASSERT_FALSE(srv.StartError());
  struct Case {
    const char* name;
    size_t size, piece;
    Duration interval, pauseAfterFirst;
    bool served;
  } cases[] = {
      // 10 bytes a second.
      {"trickles", 4000, 1, 100ms, {}, false},
      {"stops after a part", 4000, 2000, 20s, {}, false},
      // 4000 bytes a second for 2 s, about seven grace periods.
      {"slow but steady", 8000, 400, 100ms, {}, true},
      // A lead of 600 bytes and the grace: up to 600 ms without a byte.
      {"pauses within its lead", 8000, 4000, 10ms, 450ms, true},
  };
  struct Outcome {
    size_t sent = 0;
    bool closed = false;
    std::string answer;
  };
  std::vector<Outcome> outcomes(std::size(cases));
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < std::size(cases); i++) {
      clients.emplace_back([&, i] {
        const Case& c = cases[i];
        auto conn = Sent(srv.Port(), Sprintf("POST /%d HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n", i, c.size));
        if (!conn) return;
        std::string body = Pattern(c.size);
        outcomes[i].sent = Paced(*conn, body, c.piece, c.interval, c.pauseAfterFirst, !c.served);
        if (c.served) {
          auto r = conn->ReadResponse();
          if (r.Ok()) outcomes[i].answer = r.value.body;
        } else {
          outcomes[i].closed = outcomes[i].sent < c.size;
        }
      });
    }
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.served) {
      EXPECT_EQ(outcomes[i].answer, Sprintf("POST /%d len=%d", i, c.size));
    } else {
      // Dropped after about the grace, not after the body's own time (40 s for the trickle).
      EXPECT_TRUE(outcomes[i].closed) << outcomes[i].sent << " bytes sent";
    }
  }
  std::lock_guard lock(logMu);
  size_t slow = 0;
  for (const auto& line : logged) slow += line.find("came slower than 2000 bytes/s for 300ms") != std::string::npos;
  EXPECT_EQ(slow, 2u);
}

// At the cap, connections held by bodies that come slowly make room for
// newcomers; a handler busy with a request it has read is never a candidate.
TEST(ServerTest, AtTheCapSlowBodiesMakeRoom) {
  Gate release, holding;
  Seen seen;
  auto opts = Quiet();
  opts.maxConnections = 3;
  opts.minBodyRate = 0;  // only the contest for room ends them here
  auto echo = Echo(seen);
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          holding.Open();
          release.Wait();
          w.Write("served /hold");
          return;
        }
        echo(w, r);
      },
      opts);
  ASSERT_FALSE(srv.StartError());
  auto held = Sent(srv.Port(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(held);
  ASSERT_TRUE(holding.Wait());
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 2; i++) {
    slow.push_back(Sent(srv.Port(), "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab"));
    ASSERT_TRUE(slow.back());
  }
  std::this_thread::sleep_for(400ms);  // long enough for their rate to count

  auto newcomer = Sent(srv.Port(), "GET /new HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(newcomer);
  auto r = newcomer->ReadResponse();
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  EXPECT_EQ(r.value.body, "GET /new len=0");
  // One slow body gave its connection up; the other still has its own.
  int closed = int(slow[0]->ClosedWithin(3s)) + int(slow[1]->ClosedWithin(200ms));
  EXPECT_EQ(closed, 1);
  release.Open();
  auto answer = held->ReadResponse();
  ASSERT_TRUE(answer.Ok()) << answer.err.Text();
  EXPECT_EQ(answer.value.body, "served /hold");
}

TEST(ServerTest, ListenReportsATakenPortAndTheBoundOne) {
  TestServer first([](ResponseWriter&, Request&) {}, Quiet());
  ASSERT_FALSE(first.StartError());
  EXPECT_GT(first.Port(), 0);
  EXPECT_EQ(first.Server().Addr(), Sprintf("127.0.0.1:%d", first.Port()));

  auto opts = Quiet();
  opts.port = first.Port();
  Server second(opts);
  EXPECT_EQ(second.ListenAndServe().Text(),
            Sprintf("listen tcp 127.0.0.1:%d: bind: address already in use", first.Port()));
}

}  // namespace
}  // namespace kit::httpserver
