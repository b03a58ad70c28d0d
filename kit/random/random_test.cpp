#include "kit/random/random.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(Random, LengthsAndCharacterSets) {
  struct {
    const char* name;
    std::string (*make)(size_t);
    std::string_view set;
  } cases[] = {{"alpha", kit::random::AlphaString, kit::random::AlphaSet},
               {"numeric", kit::random::NumericString, kit::random::NumericSet},
               {"alphanumeric", kit::random::AlphanumericString, kit::random::AlphanumericSet}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make(0), "");
    for (size_t n : {1, 3, 16, 300}) {
      std::string s = c.make(n);
      ASSERT_EQ(s.size(), n);
      EXPECT_EQ(s.find_first_not_of(c.set), std::string::npos) << s;
    }
  }
  EXPECT_NE(kit::random::AlphaString(16), kit::random::AlphaString(16));
}

// Every character of a set comes up about equally often. With 62 characters
// a remainder of a random byte would favour the first 8 by 5/4; the bounds
// here are about 9 standard deviations wide yet tighter than that.
TEST(Random, DrawsAreUniform) {
  for (std::string_view set : {kit::random::NumericSet, kit::random::AlphanumericSet}) {
    SCOPED_TRACE(std::string(set));
    const size_t perChar = 4000;
    std::string s = kit::random::StringFromSet(perChar * set.size(), set);
    std::map<char, size_t> counts;
    for (char ch : s) counts[ch]++;
    ASSERT_EQ(counts.size(), set.size());
    for (auto [ch, n] : counts) {
      EXPECT_GT(n, perChar * 85 / 100) << ch;
      EXPECT_LT(n, perChar * 115 / 100) << ch;
    }
  }
}

}  // namespace
