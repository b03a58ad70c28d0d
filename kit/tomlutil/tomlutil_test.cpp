/*
 * Checks the TOML writers in two ways: a round trip through toml++ shows that keys and values
 * parse back unchanged, and exact comparisons pin the spelling of bare keys, quoted keys and
 * escapes.
 */
#include "kit/tomlutil/tomlutil.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace kit::tomlutil {
namespace {

using namespace std::string_literals;

TEST(TomlUtil, QuotedStringsAndKeysReadBackUnchanged) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;
  };
  // The s suffix keeps the embedded NUL in the control-character value; a plain literal would end
  // there when converted to std::string.
  const Case cases[] = {
      {"plain", "name", "value"},
      {"quotes and backslashes", "a\"b\\c", "say \"hi\" C:\\dir\\"},
      {"control characters", "tab\tkey", "nul\0 bell\a del\x7f\n\r\f\b"s},
      {"dotted and spaced key", "a.b c", "x"},
      {"empty key", "", ""},
      {"utf-8", "clé", "ünïcode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Key(c.key) + " = " + QuoteString(c.value) + "\n";
    toml::table table;
    try {
      table = toml::parse(text);
    } catch (const toml::parse_error& e) {
      FAIL() << text << ": " << e.description();
    }
    ASSERT_EQ(table.size(), 1u) << text;
    EXPECT_EQ(table.begin()->first.str(), c.key);
    // A value that is not a string reads as <missing>, which no case expects.
    EXPECT_EQ(table.begin()->second.value_or(std::string("<missing>")), c.value);
  }
}

TEST(TomlUtil, KeysStayBareWhereAllowed) {
  EXPECT_EQ(Key("Abc_9-x"), "Abc_9-x");
  EXPECT_EQ(Key("a b"), "\"a b\"");
  EXPECT_EQ(QuoteString("\x01"), "\"\\u0001\"");
}

}  // namespace
}  // namespace kit::tomlutil
