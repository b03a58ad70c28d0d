#include <gtest/gtest.h>

#include "client/util/webutil/fileserver.hpp"
#include "client/util/webutil/reverseproxy.hpp"
#include "client/util/webutil/writejson.hpp"
#include "testing/httptest/recorder.hpp"

namespace client::util::webutil {
namespace {

TEST(ParseRange, Cases) {
  struct Case {
    const char* header;
    int64_t size;
    std::vector<std::pair<int64_t, int64_t>> want;  // start, length
    const char* err;
  };
  const Case cases[] = {
      {"", 10, {}, ""},
      {"bytes=0-4", 10, {{0, 5}}, ""},
      {"bytes=5-", 10, {{5, 5}}, ""},
      {"bytes=-3", 10, {{7, 3}}, ""},
      {"bytes=-30", 10, {{0, 10}}, ""},
      {"bytes=2-100", 10, {{2, 8}}, ""},
      {"bytes= 0-1 , 3-4", 10, {{0, 2}, {3, 2}}, ""},
      {"bytes=20-30,0-1", 10, {{0, 2}}, "" /* the unsatisfiable one is dropped */},
      {"bytes=20-30", 10, {}, "invalid range: failed to overlap"},
      {"bytes=5-2", 10, {}, "invalid range"},
      {"bytes=a-b", 10, {}, "invalid range"},
      {"bytes=--1", 10, {}, "invalid range"},
      {"bytes=1", 10, {}, "invalid range"},
      {"items=0-1", 10, {}, "invalid range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.err.Text(), c.err);
    if (got.err) continue;
    ASSERT_EQ(got.value.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got.value[i].start, c.want[i].first);
      EXPECT_EQ(got.value[i].length, c.want[i].second);
    }
  }
}

TEST(ContentTypes, ByExtensionAndByContent) {
  EXPECT_EQ(TypeByExtension("main.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension("A.PNG"), "image/png");
  EXPECT_EQ(TypeByExtension("font.woff2"), "font/woff2");
  EXPECT_EQ(TypeByExtension("README"), "");
  EXPECT_EQ(DetectContentType("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("plain words\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(DetectContentType(std::string("\x01\x02\x03", 3)), "application/octet-stream");
}

TEST(HTTPDates, FormatAndParseAllThreeForms) {
  auto t = std::chrono::system_clock::from_time_t(1136214245);  // Mon, 02 Jan 2006 15:04:05 GMT
  EXPECT_EQ(FormatHTTPDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  for (const char* text :
       {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"}) {
    SCOPED_TRACE(text);
    auto got = ParseHTTPDate(text);
    ASSERT_TRUE(got.err.Ok()) << got.err.Text();
    EXPECT_EQ(got.value, t);
  }
  EXPECT_TRUE(ParseHTTPDate("yesterday").err);
}

TEST(WriteJSON, TypeStatusAndCompactBody) {
  testing::httptest::ResponseRecorder w;
  w.Headers().Set("Content-Type", "text/plain");
  WriteJSON(w, 201, {{"b", 1}, {"a", "x"}});
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.Headers().Values("Content-Type").size(), 2u);
  EXPECT_EQ(w.Body(), R"({"b":1,"a":"x"})");
}

TEST(ReverseProxy, JoinsPathsWithOneSlash) {
  EXPECT_EQ(SingleJoiningSlash("/base/", "/brands/x"), "/base/brands/x");
  EXPECT_EQ(SingleJoiningSlash("/base", "brands/x"), "/base/brands/x");
  EXPECT_EQ(SingleJoiningSlash("", "/brands/x"), "/brands/x");
  auto t = ParseProxyTarget("https://print.example:9164/p?a=1");
  ASSERT_TRUE(t.err.Ok());
  EXPECT_EQ(t.value.scheme, "https");
  EXPECT_EQ(t.value.authority, "print.example:9164");
  EXPECT_EQ(t.value.path, "/p");
  EXPECT_EQ(t.value.rawQuery, "a=1");
  EXPECT_TRUE(ParseProxyTarget("").err.Ok());
}

}  // namespace
}  // namespace client::util::webutil
