/*
 * Checks how JSON texts are parsed, searched, decoded into C++ values and written back. The tests
 * of Find and of null decoding start from JSON values, while the integer and large-record tests go
 * through Unmarshal, which parses first and then decodes under a memory budget. That gives two
 * separate places where a text can be refused: Parse limits depth and the size of the parsed tree,
 * and Decode limits what list and map items may take. Error values convert to true, so a negated
 * call means success.
 */
#include "kit/jsonutil/jsonutil.hpp"

#include <gtest/gtest.h>

namespace kit::jsonutil {
namespace {

TEST(Find, ExactKeyWinsOverOtherCase) {
  auto j = Parse(R"({"Key":1,"key":2,"OTHER":3})").value;
  // Json keeps its keys sorted by byte, so Key comes before key. A search without regard to case
  // alone would stop at Key and give 1; the exact lookup has to come first.
  EXPECT_EQ(*Find(j, "key"), 2);
  EXPECT_EQ(*Find(j, "Key"), 1);
  EXPECT_EQ(*Find(j, "other"), 3);
  EXPECT_EQ(Find(j, "missing"), nullptr);
  // A value that is not an object has no keys, and the answer is nullptr, not an exception.
  EXPECT_EQ(Find(Json::array(), "key"), nullptr);
}

TEST(Decode, NullKeepsScalarsAndEmptiesContainers) {
  std::string s = "kept";
  bool b = true;
  int64_t n = 5;
  std::vector<std::string> list{"a"};
  std::optional<std::map<std::string, std::string>> m = std::map<std::string, std::string>{{"k", "v"}};
  Json null;
  EXPECT_FALSE(Decode(null, s));
  EXPECT_FALSE(Decode(null, b));
  EXPECT_FALSE(Decode(null, n));
  EXPECT_FALSE(Decode(null, list));
  // The optional is reset before its inner map type is considered, so null leaves it absent and
  // not holding an empty map.
  EXPECT_FALSE(Decode(null, m));
  EXPECT_EQ(s, "kept");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(m.has_value());
}

TEST(Decode, IntegersMustFitTheirType) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The first two cases arrive as unsigned numbers and are compared with the maximum alone; the
  // negative ones are compared with both ends. 1.0 is stored as a float and is refused although it
  // is whole.
  const Case cases[] = {{"2147483647", true},   {"2147483648", false}, {"-2147483648", true},
                        {"-2147483649", false}, {"1.0", false},        {"\"1\"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t v = 0;
    EXPECT_EQ(!Unmarshal(c.text, v), c.ok);
  }
  uint16_t u = 0;
  // A plain cast would store 65535; the sign is checked before the value is converted.
  EXPECT_TRUE(Unmarshal("-1", u));
}

TEST(Dump, KeepsInsertionOrderAndReplacesBadUTF8) {
  OrderedJson j = OrderedJson::object();
  // A lone lead byte with no continuation byte is not valid UTF-8. Dump writes U+FFFD for it, the
  // bytes EF BF BD, where Text throws.
  j["z"] = "\xc3";
  j["a"] = ToJSONMap(std::nullopt);
  EXPECT_EQ(Dump(j), "{\"z\":\"\xef\xbf\xbd\",\"a\":null}");
  EXPECT_TRUE(Parse("{").err);
}

TEST(Text, ParsesAndWritesAsTheLibraryDoes) {
  struct Case {
    const char* text;
    int indent;
    const char* want;     // nullptr: a syntax error
    const char* ordered;  // as an OrderedJson writes it
  };
  // The two expected texts differ in key order: Json sorts its keys, so a comes first, while
  // OrderedJson keeps b first as in the text.
  const Case cases[] = {
      {R"({"b":[1,"x"],"a":null})", -1, R"({"a":null,"b":[1,"x"]})", R"({"b":[1,"x"],"a":null})"},
      {R"({"b":[1]})", 2, "{\n  \"b\": [\n    1\n  ]\n}", "{\n  \"b\": [\n    1\n  ]\n}"},
      {"[1,", -1, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.want) {
      EXPECT_THROW(ParseOrThrow(c.text), Json::parse_error);
      EXPECT_THROW(ParseOrderedOrThrow(c.text), OrderedJson::parse_error);
      EXPECT_TRUE(ParseOrDiscarded(c.text).is_discarded());
      continue;
    }
    EXPECT_EQ(Text(ParseOrThrow(c.text), c.indent), c.want);
    EXPECT_EQ(Text(ParseOrDiscarded(c.text), c.indent), c.want);
    EXPECT_EQ(Text(ParseOrderedOrThrow(c.text), c.indent), c.ordered);
  }
  // A strict parse would fail on the second list; this one stops after the first value.
  EXPECT_EQ(Text(ParseFirstOrThrow("[1] [2]")), "[1]");
  EXPECT_THROW(Text(Json("\xc3")), Json::type_error);
}

// Peer texts whose parsed or decoded form would be out of all proportion to
// their size are refused; ordinary ones, large or nested, are not.
TEST(Parse, RefusesDeepNestingAndValuesOutOfProportionToTheirText) {
  auto repeat = [](std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  // Each item is followed by a comma and the last comma is overwritten by the closing bracket, so
  // n must be at least 1.
  auto list = [&](std::string_view item, size_t n) {
    std::string s = "[" + repeat(std::string(item) + ",", n);
    s.back() = ']';
    return s;
  };
  // An ordinary printer list: objects of texts and flags.
  std::string printer = R"({"name":"Printer on the second floor","description":"A4, duplex","authMode":"user"})";
  // With five hex digits a member takes 11 bytes of text and adds 176 to the budget, against a
  // cost of 160: 80 for the map node and key, 16 for the slot and 64 for the empty object. The
  // shorter keys at the start cost as much or more than they add, and the later ones make up for
  // it.
  std::string shortKeys = "{";
  for (int i = 0; shortKeys.size() < (1 << 20); ++i) shortKeys += kit::Sprintf("\"%x\":{},", i);
  shortKeys.back() = '}';
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;  // nullptr: parses
  };
  // The budget is 16 bytes for each byte of text plus 64 KiB. An empty object in a list has 3
  // bytes of text, so it adds 48 and costs 80: a mebibyte of them runs out, while 1000 of them
  // cost about 80 KB and fit in about 113 KB thanks to the fixed part.
  const Case cases[] = {
      {"64 levels", repeat("[", 64) + repeat("]", 64), nullptr},
      {"65 levels", repeat("[", 65) + repeat("]", 65), "nested deeper than 64 levels"},
      {"4 MiB of open brackets", std::string(4 << 20, '['), "nested deeper than 64 levels"},
      {"objects 65 deep", repeat(R"({"a":)", 65) + "1" + repeat("}", 65), "nested deeper than 64 levels"},
      // Within the limit, but 24 bytes of lists for every 2 of text.
      {"64 levels side by side", list(repeat("[", 63) + repeat("]", 63), 8000), "would take more memory"},
      {"1 MiB of numbers", list("1", 1 << 19), nullptr},
      {"1 MiB of printers", list(printer, (1 << 20) / printer.size()), nullptr},
      {"1 MiB of distinct short keys", shortKeys, nullptr},
      {"1 MiB of empty objects", list("{}", (1 << 20) / 3), "would take more memory"},
      {"1 MiB of empty texts", list(R"("")", (1 << 20) / 3), "would take more memory"},
      {"small dense answer", list("{}", 1000), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text);
    if (!c.refusal) {
      EXPECT_FALSE(got.err) << got.err.Text();
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_NE(got.err.Text().find(c.refusal), std::string::npos) << got.err.Text();
    }
  }
  // A syntax error keeps the library's own description.
  EXPECT_NE(Parse("[1,").err.Text().find("parse_error"), std::string::npos);
}

struct Big {
  char payload[4096] = {};
};
// Found by argument-dependent lookup, as Decode requires. It accepts any value, so a failure in
// the test below can come only from the budget.
kit::Error FromJSON(const Json&, Big&) { return {}; }

TEST(Unmarshal, ListsOfLargeRecordsAreBoundByTheText) {
  // "null," decodes to a 4 KiB record: a few KiB of text may not become GiB.
  std::string nulls = "[null";
  for (int i = 0; i < 10000; ++i) nulls += ",null";
  nulls += "]";
  std::vector<Big> out;
  // The text is 50006 bytes, which gives a budget of 865632. Parsing needs about 160 KB and
  // passes; the 10001 records would need about 41 MB, and the charge fails before the vector
  // reserves them.
  auto err = Unmarshal(nulls, out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("more than a text of this size may decode to"), std::string::npos) << err.Text();
  // Nested maps and lists share the one budget of their text.
  std::map<std::string, std::vector<Big>> m;
  EXPECT_TRUE(Unmarshal(R"({"a":)" + nulls + "}", m));
  // A handful of them fits in the allowance every text has.
  EXPECT_FALSE(Unmarshal("[null,null,null]", out));
  // Three records take 12288 bytes, within the 64 KiB that is granted whatever the length of the
  // text.
  EXPECT_EQ(out.size(), 3u);
}

}  // namespace
}  // namespace kit::jsonutil
