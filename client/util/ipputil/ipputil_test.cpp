/*
 * Runs the two logging steps with recorders in place of a connection and reads the lines back from
 * a log capture. The HTTP tests follow one req-id from the request line through the next handler's
 * context to the response line, also with many threads at once. The job tests build IPP requests
 * whose readers have already consumed some bytes, as they would be after decoding.
 */
#include "client/util/ipputil/ipputil.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "client/ippurl/http.hpp"
#include "testing/httptest/recorder.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace client::util::ipputil {
namespace {

const char* const portPath = "/ipp/srv_9164/4f6666696365/printers/Office";

// Gives an empty string for a missing field, so it can't tell a missing field from an empty one.
std::string fieldOf(const kit::log::EntryBuilder& b, std::string_view key) {
  auto v = b.fields().Get(key);
  return v ? kit::Sprintf("%v", *v) : "";
}

TEST(LoggingMiddleware, ResponseLineLevelFollowsTheStatus) {
  struct Case {
    const char* name;
    int status;  // 0: the handler writes a body without a status
    kit::log::Level want;
  } cases[] = {
      {"body only", 0, kit::log::DebugLevel},
      {"bad request", 400, kit::log::DebugLevel},
      {"failed dependency", 424, kit::log::ErrorLevel},
      {"internal error", 500, kit::log::ErrorLevel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_logcapture::LogCapture logs;
    auto h = LoggingMiddleware([&c](kit::httpserver::ResponseWriter& w, kit::httpserver::Request&) {
      // With status 0 the handler goes straight to the body, and the logged status is the 200 that
      // captureResponseWriter starts with.
      if (c.status) w.WriteHeader(c.status);
      (void)w.Write("x");
    });
    auto r = testing::httptest::NewRequest("POST", portPath, "body");
    testing::httptest::ResponseRecorder w;
    h(w, r);
    auto line = logs.Find("<<< IPP Response");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, c.want);
    EXPECT_EQ(line->Field("Status"), std::to_string(c.status ? c.status : 200));
    EXPECT_TRUE(line->Field("ElapsedMillis"));
  }
}

TEST(LoggingMiddleware, FieldsOfBothLinesAndOfTheNextHandler) {
  struct Case {
    const char* name;
    const char* path;
    bool parsed;
  } cases[] = {{"port path", portPath, true}, {"other path", "/printers/Office", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_logcapture::LogCapture logs;
    // Filled by the handler and kept outside it, so the fields can be compared once the call is
    // over.
    kit::log::EntryBuilder inside;
    // The parsing step runs outside the logging step here. The concurrent test below leaves it out
    // and still gets printerName.
    auto h = ippurl::URLParsingMiddleware(
        LoggingMiddleware([&inside](kit::httpserver::ResponseWriter&, kit::httpserver::Request& r) {
          inside = kit::log::FromContext(r.Context());
        }));
    auto r = testing::httptest::NewRequest("POST", c.path);
    r.header.Set("User-Agent", "CUPS/2.4");
    testing::httptest::ResponseRecorder w;
    h(w, r);

    auto in = logs.Find(">>> IPP Request");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->level, kit::log::DebugLevel);
    // A missing field becomes an empty string, which the length check then stops on.
    std::string id = in->Field("req-id").value_or("");
    ASSERT_EQ(id.size(), 6u);
    for (char ch : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
    EXPECT_EQ(in->Field("Request"), std::string("HTTP/1.1 POST ") + c.path);
    EXPECT_EQ(in->Field("UserAgent"), "CUPS/2.4");
    EXPECT_FALSE(in->Field("printerName"));  // never on the request line

    auto out = logs.Find("<<< IPP Response");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Field("req-id"), id);
    // The Request field went on a temporary builder for the first line, so the response line
    // doesn't carry it.
    EXPECT_FALSE(out->Field("Request"));
    EXPECT_EQ(fieldOf(inside, "req-id"), id);
    if (c.parsed) {
      EXPECT_EQ(out->Field("printerName"), "Office");  // the install name's printer key
      EXPECT_EQ(fieldOf(inside, "printerName"), "Office");
    } else {
      // For this path FromRequest returns an error, so the builder keeps just the req-id.
      EXPECT_FALSE(out->Field("printerName"));
      EXPECT_FALSE(inside.fields().Get("printerName"));
    }
  }
}

TEST(LoggingMiddleware, ConcurrentRequestsKeepTheirOwnFields) {
  testing_logcapture::LogCapture logs;
  auto h = LoggingMiddleware([](kit::httpserver::ResponseWriter&, kit::httpserver::Request& r) {
    kit::log::FromContext(r.Context()).WithFields("path", r.target).Info("inside");
  });
  constexpr int threads = 8, perThread = 20;
  {
    // The threads join when this block ends, so all their lines are captured before the check
    // reads them.
    std::vector<std::jthread> ts;
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&h, t] {
        for (int i = 0; i < perThread; i++) {
          // The hex segment says Q and the last segment says P, which shows that printerName comes
          // from the hex segment.
          std::string hex = ippurl::HexEncode("Q" + std::to_string(t));
          auto r = testing::httptest::NewRequest("POST", "/ipp/srv_9164/" + hex + "/printers/P" + std::to_string(t));
          testing::httptest::ResponseRecorder w;
          h(w, r);
        }
      });
    }
  }
  // Lines of different requests interleave, but one request runs on one thread, so each group
  // keeps its own order.
  std::map<std::string, std::vector<testing_logcapture::Line>> byID;
  for (const auto& l : logs.Lines()) byID[l.Field("req-id").value_or("")].push_back(l);
  // 8 threads with 20 requests each must give 160 different ids. A line without an id would open a
  // group of its own under the empty string.
  ASSERT_EQ(byID.size(), size_t(threads * perThread));
  for (const auto& [id, lines] : byID) {
    // The three lines are the request line, the handler's "inside" line and the response line, in
    // that order.
    ASSERT_EQ(lines.size(), 3u) << id;
    std::string path = lines[1].Field("path").value_or("");
    // Skips the two characters "/P", so a path ending in "/printers/P3" gives "3".
    std::string thread = path.substr(path.rfind("/P") + 2);
    EXPECT_EQ(lines[1].Field("printerName"), "Q" + thread);
    EXPECT_EQ(lines[2].Field("printerName"), lines[1].Field("printerName"));
  }
}

TEST(DebugLoggingHandler, DumpsRequestAndResponseAroundTheNextHandler) {
  testing_logcapture::LogCapture logs;
  bool called = false;
  auto h = DebugLoggingHandler([&called](const std::shared_ptr<ipp::Request>&, ipp::Response& resp) {
    called = true;
    // Set inside the handler, so the second line matches only if the response is dumped after the
    // handler has run.
    resp.StatusCode = 0x0400;
  });
  auto r = std::make_shared<ipp::Request>();
  r->RequestID = 9;
  r->OperationID = 0x000B;
  ipp::Response resp;
  h(r, resp);
  EXPECT_TRUE(called);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, kit::log::DebugLevel);
  EXPECT_EQ(lines[0].message, r->String());
  EXPECT_EQ(lines[1].message, resp.ShortString());
  // The step logs on the default logger, not through a request's builder, so no req-id is
  // attached.
  EXPECT_TRUE(lines[0].fields.empty());
}

// Builds a request whose reader has already given out headerBytes. The declared length goes to
// both the reader and the HTTP info, and -1 stands for a length that was not declared.
std::shared_ptr<const ipp::Request> requestOf(int64_t declared, size_t headerBytes, kit::Context ctx = {}) {
  auto r = std::make_shared<ipp::Request>();
  r->Reader = std::make_shared<ipp::BodyReader>(std::make_shared<kit::StringReader>(std::string(10000, 'x')), declared);
  std::string head(headerBytes, '\0');
  // This read plays the decoder's part: it raises the count that ContentLength subtracts.
  EXPECT_FALSE(kit::ReadFull(*r->Reader, head));
  r->HTTPRequest = std::make_shared<ipp::HTTPRequestInfo>(ipp::HTTPRequestInfo{"POST", portPath, declared, ctx});
  return r;
}

TEST(ContentLength, DeclaredMinusWhatTheDecoderRead) {
  ipp::Job one;
  one.IPPRequests = {requestOf(10000, 300)};
  EXPECT_EQ(ContentLength(one), 9700);

  ipp::Job chunked;
  chunked.IPPRequests = {requestOf(-1, 300)};
  EXPECT_EQ(ContentLength(chunked), -1);

  ipp::Job createAndSend;
  // The second request alone would give 9700, but two requests make the answer -1.
  createAndSend.IPPRequests = {requestOf(200, 200), requestOf(10000, 300)};
  EXPECT_EQ(ContentLength(createAndSend), -1);
}

TEST(JobContext, TheFirstRequestsContext) {
  auto first = kit::log::Default()->WithFields("req-id", "first1").NewContext(kit::Context::Background());
  auto second = kit::log::Default()->WithFields("req-id", "secnd2").NewContext(kit::Context::Background());
  ipp::Job job;
  // The two ids differ, so using the last request's context would show up as "secnd2".
  job.IPPRequests = {requestOf(200, 200, first), requestOf(10000, 300, second)};
  EXPECT_EQ(fieldOf(kit::log::FromContext(JobContext(job)), "req-id"), "first1");
  // A job without requests gets the background context, which is not cancelled.
  EXPECT_FALSE(JobContext(ipp::Job{}).Done());
}

}  // namespace
}  // namespace client::util::ipputil
