/*
 * Checks formatting and duration parsing against literal expected texts and values. Two small
 * types take the two custom routes into Arg, one through GoFormat and one through String, while
 * the remaining rows use built-in kinds. Each test fills a table first, then compares row by row
 * with non-fatal expectations, so one mismatch does not hide the others.
 */
#include "kit/base/format.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

struct Point {
  std::string name;
  int n;
  // Having GoFormat hands the whole directive to Point, so the plus and sharp flags reach
  // FormatStruct and select field names or the type name.
  std::string GoFormat(const kit::FmtSpec& s) const {
    return kit::FormatStruct(s, "main.Point", {{"Name", name}, {"N", n}});
  }
};

// The text goes through FormatStringWith, so %q on a Named puts quotes around it.
struct Named {
  std::string String() const { return "named"; }
};

// Expected texts are what Go's fmt prints for the same format and values.
TEST(Sprintf, MatchesGo) {
  struct Case {
    std::string got, want;
  };
  // Every Sprintf call runs while the array is built, before any comparison. Some rows pin edge
  // cases: %05d of -42 gives -0042 because the sign uses one of the five places, %x of -255 gives
  // -ff rather than two's complement, and 2.25 at one decimal is an exact tie that rounds to the
  // even 2.2.
  const Case cases[] = {
      {kit::Sprintf("%v|%s|%d", 42, "x", -7), "42|x|-7"},
      {kit::Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {kit::Sprintf("%x|%X|%#x|%08x", 255, 255, 255, 255), "ff|FF|0xff|000000ff"},
      {kit::Sprintf("%x", -255), "-ff"},
      {kit::Sprintf("%x|% x|%X", "hi!", "hi!", "\xff"), "686921|68 69 21|FF"},
      {kit::Sprintf("%q", "a\"b\n\x01é"), "\"a\\\"b\\n\\x01é\""},
      {kit::Sprintf("%+q", "é"), "\"\\u00e9\""},
      {kit::Sprintf("%#q|%#q", "plain", "with`tick"), "`plain`|\"with`tick\""},
      {kit::Sprintf("%t|%v", true, false), "true|false"},
      {kit::Sprintf("%%|%c|%q", 'A', 'A'), "%|A|'A'"},
      {kit::Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {kit::Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {kit::Sprintf("%v", std::vector<int>{}), "[]"},
      {kit::Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {kit::Sprintf("%v|%v|%v|%v", 90s, 1500us, -1ns, 0s), "1m30s|1.5ms|-1ns|0s"},
      {kit::Sprintf("%v|%v", 3600s, 2500ns), "1h0m0s|2.5\xc2\xb5s"},
      {kit::Sprintf("%d", 2s), "2000000000"},
      {kit::Sprintf("%v|%v|%v|%v", 1.5, 1e6, 123456.0, 1e-5), "1.5|1e+06|123456|1e-05"},
      {kit::Sprintf("%.2f|%6.1f|%e", 3.14159, 2.25, 1234.5678), "3.14|   2.2|1.234568e+03"},
      {kit::Sprintf("%v|%s", nullptr, nullptr), "<nil>|%!s(<nil>)"},
      {kit::Sprintf("%v|%s", kit::Error(), kit::Error::New("boom")), "<nil>|boom"},
      {kit::Sprintf("%d"), "%!d(MISSING)"},
      {kit::Sprintf("%d", "x"), "%!d(string=x)"},
      {kit::Sprintf("a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {kit::Sprintf("%z", 3), "%!z(int=3)"},
      {kit::Sprintf("%"), "%!(NOVERB)"},
      {kit::Sprintf("%v|%+v|%#v", Point{"a", 1}, Point{"a", 1}, Point{"a", 1}),
       "{a 1}|{Name:a N:1}|main.Point{Name:\"a\", N:1}"},
      {kit::Sprintf("%v|%s|%q", Named{}, Named{}, Named{}), "named|named|\"named\""},
      {kit::Sprintf("%6s|%-6s|%.2s", "ab", "ab", "abcdef"), "    ab|ab    |ab"},
      {kit::Sprintf("%d|%v", uint16_t{65535}, int8_t{-3}), "65535|-3"},
      {kit::Sprintf("%+d|% d", 5, 5), "+5| 5"},
      {kit::Sprintf("%s", std::string_view("view")), "view"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ParseDuration, GoForms) {
  struct Case {
    const char* in;
    kit::Duration want;
    bool ok;
  };
  const Case cases[] = {
      {"300ms", 300ms, true}, {"-1.5h", -90min, true}, {"2h45m", 165min, true},
      {"0", 0s, true},        {"1us", 1us, true},      {"", 0s, false},
      {"5", 0s, false},       {"3x", 0s, false},       {"1.5s", 1500ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = kit::ParseDuration(c.in);
    EXPECT_EQ(!r.err, c.ok) << r.err.Text();
    // For rejected input only the error is checked, so want in those rows is filler.
    if (c.ok) {
      EXPECT_EQ(r.value, c.want);
    }
  }
  EXPECT_EQ(kit::ParseDuration("3x").err.Text(), "time: unknown unit \"x\" in duration \"3x\"");
}

}  // namespace
