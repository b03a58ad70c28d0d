/*
 * Checks the one-line form of received and outgoing requests, the status where the log level turns
 * to ERROR, and the lines the logging transport writes. The transport test talks to a real local
 * server: it reads the captured log after an answered request, then closes the server and sends to
 * the same port to get a failure.
 */
#include "client/util/httputil/httputil.hpp"

#include <gtest/gtest.h>

#include "kit/httputils/transport.hpp"
#include "testing/httptest/recorder.hpp"
#include "testing/httptest/server.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace client::util::httputil {
namespace {

TEST(RequestToString, ProtoMethodHostPath) {
  auto r = testing::httptest::NewRequest("POST", "/ipp/srv_9164/4f6666696365/printers/Office%20A?x=1");
  EXPECT_EQ(RequestToString(r), "HTTP/1.1 POST /ipp/srv_9164/4f6666696365/printers/Office A");
  // Proto and path are printed from the request's own fields, and the target supplies just the
  // host, so the test sets both fields by hand.
  auto abs = testing::httptest::NewRequest("GET", "http://srv:8080/printers");
  abs.proto = "HTTP/1.0";
  abs.path = "/printers";
  EXPECT_EQ(RequestToString(abs), "HTTP/1.0 GET srv:8080/printers");

  kit::httputils::Request out;
  out.Method = "GET";
  // An outgoing request is printed with a fixed "HTTP/1.1", and the query goes because the URL's
  // path is taken without it.
  out.URL = "https://srv:9164/server-config?a=b";
  EXPECT_EQ(RequestToString(out), "HTTP/1.1 GET srv:9164/server-config");
}

TEST(LogLevelForStatus, BoundaryAfter400) {
  struct Case {
    int status;
    kit::log::Level want;
  } cases[] = {{200, kit::log::DebugLevel}, {399, kit::log::DebugLevel}, {400, kit::log::DebugLevel},
               {401, kit::log::ErrorLevel}, {424, kit::log::ErrorLevel}, {500, kit::log::ErrorLevel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(LogLevelForStatus(c.status), c.want);
  }
}

TEST(ClientTransport, LogsRequestAndAnswerWithTheContextsFields) {
  testing_logcapture::LogCapture logs;
  // A 404 is still a successful round trip: err stays empty, yet the answer is logged at ERROR
  // because 404 is above 400.
  auto upstream = testing::httptest::NewServer(
      [](kit::httpserver::ResponseWriter& w, kit::httpserver::Request&) { w.WriteHeader(404); });
  auto t = NewClientTransport(kit::httputils::DefaultTransport());
  auto ctx = kit::log::Default()->WithFields("req-id", "abc123").NewContext(kit::Context::Background());

  auto req = kit::httputils::NewRequest(ctx, "GET", upstream->URL() + "/printers");
  ASSERT_FALSE(req.err);
  auto resp = t->RoundTrip(req.value);
  ASSERT_FALSE(resp.err) << resp.err.Text();
  (void)resp.value.Close();
  auto sent = logs.Find("<<< Proxy Request");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->level, kit::log::DebugLevel);
  EXPECT_EQ(sent->Field("req-id"), "abc123");
  EXPECT_EQ(sent->Field("ProxyRequest"), "HTTP/1.1 GET 127.0.0.1:" + std::to_string(upstream->Port()) + "/printers");
  auto answer = logs.Find(">>> Proxy Response");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->level, kit::log::ErrorLevel);
  EXPECT_EQ(answer->Field("Status"), "404 Not Found");

  // The port is read before the close, so the next request goes to an address that has stopped
  // listening.
  int port = upstream->Port();
  upstream->Close();
  auto down = kit::httputils::NewRequest(ctx, "GET", "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(down.err);
  EXPECT_TRUE(t->RoundTrip(down.value).err);
  auto failed = logs.Find("Request failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, kit::log::ErrorLevel);
  EXPECT_FALSE(failed->error.empty());
  EXPECT_EQ(failed->Field("req-id"), "abc123");
}

}  // namespace
}  // namespace client::util::httputil
