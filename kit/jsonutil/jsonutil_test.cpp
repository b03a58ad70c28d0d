#include "kit/jsonutil/jsonutil.hpp"

#include <gtest/gtest.h>

namespace kit::jsonutil {
namespace {

TEST(Find, ExactKeyWinsOverOtherCase) {
  auto j = Parse(R"({"Key":1,"key":2,"OTHER":3})").value;
  EXPECT_EQ(*Find(j, "key"), 2);
  EXPECT_EQ(*Find(j, "Key"), 1);
  EXPECT_EQ(*Find(j, "other"), 3);
  EXPECT_EQ(Find(j, "missing"), nullptr);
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
  const Case cases[] = {{"2147483647", true},   {"2147483648", false}, {"-2147483648", true},
                        {"-2147483649", false}, {"1.0", false},        {"\"1\"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t v = 0;
    EXPECT_EQ(!Unmarshal(c.text, v), c.ok);
  }
  uint16_t u = 0;
  EXPECT_TRUE(Unmarshal("-1", u));
}

TEST(Dump, KeepsInsertionOrderAndReplacesBadUTF8) {
  OrderedJson j = OrderedJson::object();
  j["z"] = "\xc3";
  j["a"] = ToJSONMap(std::nullopt);
  EXPECT_EQ(Dump(j), "{\"z\":\"\xef\xbf\xbd\",\"a\":null}");
  EXPECT_TRUE(Parse("{").err);
}

}  // namespace
}  // namespace kit::jsonutil
