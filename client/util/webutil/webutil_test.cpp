/*
 * Checks the web helpers against fixed tables and literal strings: range headers, content types,
 * HTTP dates, JSON answers and the joining of proxy paths. No server is started; WriteJSON writes
 * to a recorder whose status, headers and body are then read back. Loops over inputs set
 * SCOPED_TRACE, so a failure names the text that caused it.
 */
#include <gtest/gtest.h>

#include "client/util/webutil/fileserver.hpp"
#include "client/util/webutil/reverseproxy.hpp"
#include "client/util/webutil/writejson.hpp"
#include "kit/jsonutil/jsonutil.hpp"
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
  // A header names first and last byte inclusive, while want holds start and length, so "0-4" is 5
  // bytes from 0. With size 10, "-3" counts from the end and starts at 10 - 3 = 7, "-30" is
  // clamped to the whole file, and "2-100" is cut to 10 - 2 = 8 bytes. An empty header gives no
  // ranges and no error.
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
    // Has to be fatal, since the loop below indexes got.value by the size of want.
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
  // The explicit length 12 covers the 8 signature bytes and 4 filler dots.
  EXPECT_EQ(DetectContentType(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(DetectContentType(std::string("\x01\x02\x03", 3)), "application/octet-stream");
}

TEST(HTTPDates, FormatAndParseAllThreeForms) {
  auto t = std::chrono::system_clock::from_time_t(1136214245);  // Mon, 02 Jan 2006 15:04:05 GMT
  EXPECT_EQ(FormatHTTPDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  // These are the three date forms HTTP knows; the second has a two-digit year, so 06 must be read
  // as 2006, and the third pads the day with a space.
  for (const char* text :
       {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"}) {
    SCOPED_TRACE(text);
    auto got = ParseHTTPDate(text);
    ASSERT_TRUE(got.err.Ok()) << got.err.Text();
    EXPECT_EQ(got.value, t);
  }
  EXPECT_TRUE(ParseHTTPDate("yesterday").err);
}

// The clock holds 1677-09-21 00:12:44 to 2262-04-11 23:47:16; any year the
// text may name parses without overflow, and one outside is no date.
TEST(HTTPDates, YearsTheClockCannotHoldAreUnparsable) {
  struct Case {
    const char* text;
    int64_t seconds;  // since the epoch
    bool outOfRange;
  };
  // A signed 64-bit count of nanoseconds ends at about 9223372036.85 seconds, so second 9223372036
  // still fits and the next one does not; the negative end mirrors this. The 0 in the out-of-range
  // rows is not compared.
  const Case cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0, false},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1, false},
      {"Fri, 11 Apr 2262 23:47:16 GMT", 9223372036, false},
      {"Fri, 11 Apr 2262 23:47:17 GMT", 0, true},
      {"Tue, 21 Sep 1677 00:12:44 GMT", -9223372036, false},
      {"Tue, 21 Sep 1677 00:12:43 GMT", 0, true},
      {"Sat, 01 Jan 2263 00:00:00 GMT", 0, true},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 0, true},
      {"Sat, 01 Jan 1000 00:00:00 GMT", 0, true},
      {"Sat, 01 Jan 0000 00:00:00 GMT", 0, true},
      {"Wed Jan  1 00:00:00 3000", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseHTTPDate(c.text);
    if (c.outOfRange) {
      ASSERT_TRUE(got.err);
      EXPECT_NE(got.err.Text().find("out of range"), std::string::npos) << got.err.Text();
    } else {
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got.value.time_since_epoch()).count(), c.seconds);
    }
  }
}

TEST(WriteJSON, TypeStatusAndCompactBody) {
  testing::httptest::ResponseRecorder w;
  // Set beforehand to show that WriteJSON adds a second value instead of replacing this one.
  w.Headers().Set("Content-Type", "text/plain");
  WriteJSON(w, 201, {{"b", 1}, {"a", "x"}});
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.Headers().Values("Content-Type").size(), 2u);
  // The keys stay in insertion order, "b" before "a", with no spaces and no line end.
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
  // An empty base is not a parse error; ServeReverseProxy turns it away later, because its scheme
  // is neither http nor https.
  EXPECT_TRUE(ParseProxyTarget("").err.Ok());
}

}  // namespace
}  // namespace client::util::webutil
