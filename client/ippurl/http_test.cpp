/*
 * Runs URLParsingMiddleware on a live test server and records what its inner handler sees for four
 * request targets. The handler reads the address twice: FromContext shows whether the middleware
 * attached one, and FromRequest supplies the error text when it did not. The collected lines must
 * match in the order the targets were sent.
 */
#include "client/ippurl/http.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "testing/httptest/client.hpp"
#include "testing/httptest/server.hpp"

namespace client::ippurl {
namespace {

TEST(URLParsingMiddleware, PortPathsArriveParsedOthersUnchanged) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto inner = [&](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) {
    auto carried = FromContext(r.Context());
    auto parsed = FromRequest(r);
    std::string line = carried ? "carried " + carried->InstalledPrinterName + " " + carried->ServerURL
                               : "none " + (parsed.err ? parsed.err.Text() : "parsed");
    {
      std::lock_guard lock(mu);
      seen.push_back(line);
    }
    w.WriteHeader(200);
  };
  testing::httptest::TestServer server(URLParsingMiddleware(inner));
  ASSERT_FALSE(server.StartError());

  // In the first target a decoded "%2F" would add a path segment and fail the pattern, so
  // "carried" shows that the escaped path was matched. The third is still carried, with an empty
  // ServerURL, because only its server segment is refused.
  const char* targets[] = {
      "/ipp/srv_9164/4f6666696365/printers/Office%2FA?job=1",
      "/ipp/srv_9164/4f6666696365/printers/x/y",
      "/ipp/user@evil_443/4f6666696365/printers/x",
      "/",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    auto conn = testing::httptest::RawConn::Dial(server.Port());
    ASSERT_FALSE(conn.err);
    // Written as raw text so that the target goes out exactly as listed, escapes included.
    ASSERT_FALSE(conn.value->Send(std::string("POST ") + target +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    auto resp = conn.value->ReadResponse();
    ASSERT_FALSE(resp.err);
    EXPECT_EQ(resp.value.status, 200);
  }
  server.Close();
  EXPECT_EQ(seen, (std::vector<std::string>{"carried Office https://srv:9164", "none serverURL is missing",
                                            "carried Office ", "none serverURL is missing"}));
}

}  // namespace
}  // namespace client::ippurl
