// What a hostile local client can make a server hold: chunked framing that
// never ends, and connections that wait without end.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/httpserver/server.hpp"
#include "kit/httpserver/status.hpp"
#include "testing/httptest/client.hpp"
#include "testing/httptest/server.hpp"
#include "testing/httptest/shapes.hpp"

namespace kit::httpserver {
namespace {

using ::testing::httptest::FramingShapes;
using ::testing::httptest::RawConn;
using ::testing::httptest::SendFramingShape;
using ::testing::httptest::TestServer;
using namespace std::chrono_literals;

int64_t ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// "/read" reads the body whole; anything else is 404 without a look at the
// body, whose rest the server then drains.
Handler ReadOrNotFound(std::atomic<int>& readErrors) {
  return [&readErrors](ResponseWriter& w, Request& r) {
    if (r.path != "/read") {
      NotFound(w, r);
      return;
    }
    auto all = ReadAll(r.Body());
    if (all.err) {
      ++readErrors;
      // The server answered already; this goes nowhere.
      ReplyError(w, all.err.Text(), StatusBadRequest);
      return;
    }
    w.Write("read " + std::to_string(all.value.size()));
  };
}

bool AnswersNormally(int port) {
  auto conn = RawConn::Dial(port);
  if (!conn.Ok()) return false;
  if (conn.value->Send("POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n0\r\nX-T: v\r\n\r\n")) {
    return false;
  }
  auto resp = conn.value->ReadResponse();
  return resp.Ok() && resp.value.status == 200 && resp.value.body == "read 3";
}

TEST(ServerBoundsTest, EndlessChunkFramingIsRefusedAndCostsLittle) {
  std::atomic<int> readErrors{0};
  ServerOptions o;
  o.errorLog = [](const std::string&) {};
  o.lingerTimeout = 100ms;
  TestServer srv(ReadOrNotFound(readErrors), o);
  ASSERT_FALSE(srv.StartError());
  ASSERT_TRUE(AnswersNormally(srv.Port()));
  for (const auto& shape : FramingShapes()) {
    for (const char* path : {"/read", "/missing"}) {
      SCOPED_TRACE(Sprintf("%s on %s", shape.name, path));
      int errorsBefore = readErrors;
      // Just past the cap: the answer can be read before the connection closes.
      auto refused = SendFramingShape(srv.Port(), path, shape, 256 << 10);
      EXPECT_EQ(refused.status, std::string(path) == "/read" ? StatusRequestEntityTooLarge : StatusNotFound);
      EXPECT_TRUE(refused.closed);
      if (std::string(path) == "/read") {
        EXPECT_EQ(readErrors, errorsBefore + 1);
      }

      auto endless = SendFramingShape(srv.Port(), path, shape, shape.endless);
      std::printf("[ shape    ] %s on %s: %lld MiB sent, VmRSS %lld KiB, peak growth %lld KiB\n", shape.name.c_str(),
                  path, static_cast<long long>(shape.endless >> 20), static_cast<long long>(endless.baseKiB),
                  static_cast<long long>(endless.peakGrowthKiB));
      EXPECT_LT(endless.peakGrowthKiB, 24 << 10);
      EXPECT_TRUE(AnswersNormally(srv.Port()));
    }
  }
}

// Connections waiting for a request, or for the rest of one's headers, hold
// no thread; handler threads end once idle.
TEST(ServerBoundsTest, WaitingConnectionsHoldNoThread) {
  ServerOptions o;
  o.errorLog = [](const std::string&) {};
  o.idleThreadTimeout = 50ms;
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
  ASSERT_FALSE(srv.StartError());
  const int64_t threadsBefore = ProcStatus("Threads");
  std::vector<std::unique_ptr<RawConn>> open;
  for (int i = 0; i < 100; ++i) {
    auto conn = RawConn::Dial(srv.Port());
    ASSERT_TRUE(conn.Ok()) << conn.err.Text();
    if (i % 2 == 0) {
      // Kept alive after its answer.
      ASSERT_FALSE(conn.value->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto resp = conn.value->ReadResponse();
      ASSERT_TRUE(resp.Ok()) << resp.err.Text();
    } else {
      ASSERT_FALSE(conn.value->Send("GET / HTTP/1.1\r\nHost: x\r\n"));  // headers never end
    }
    open.push_back(std::move(conn.value));
  }
  auto deadline = Clock::now() + 10s;
  while (srv.Server().HandlerThreads() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.Server().HandlerThreads(), 0u);
  EXPECT_LT(ProcStatus("Threads"), threadsBefore + 5);
  // They are still served.
  ASSERT_FALSE(open[0]->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto resp = open[0]->ReadResponse();
  ASSERT_TRUE(resp.Ok()) << resp.err.Text();
  EXPECT_EQ(resp.value.body, "ok");
}

}  // namespace
}  // namespace kit::httpserver
