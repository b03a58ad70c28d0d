/*
 * Checks both base64 alphabets by encoding and decoding inputs of growing length, then by fixed
 * texts for padding, line breaks and refused input.
 */
#include "kit/base64/base64.hpp"

#include <gtest/gtest.h>

namespace kit::base64 {
namespace {

TEST(Base64, BothAlphabetsRoundTripEveryLength) {
  std::string raw;
  for (int i = 0; i < 70; i++) {
    // Lengths 1 to 70 meet each remainder of three several times, and the step of 37 brings in
    // bytes above 127.
    raw.push_back(static_cast<char>(i * 37));
    auto s = DecodeStd(EncodeStd(raw));
    ASSERT_FALSE(s.err) << i;
    EXPECT_EQ(s.value, raw);
    auto url = DecodeURL(EncodeURL(raw));
    ASSERT_FALSE(url.err) << i;
    EXPECT_EQ(url.value, raw);
  }
}

TEST(Base64, AlphabetsAndPadding) {
  EXPECT_EQ(EncodeStd("\xfb\xff"), "+/8=");
  EXPECT_EQ(EncodeURL("\xfb\xff"), "-_8");
  EXPECT_EQ(EncodeStd("ab"), "YWI=");
  EXPECT_EQ(EncodeStd(""), "");
  EXPECT_EQ(DecodeStd("aGVs\r\nbG8=").value, "hello");
  EXPECT_EQ(DecodeURL("-_8=").value, "\xfb\xff");
  EXPECT_EQ(DecodeURL("-_8").value, "\xfb\xff");

  struct Case {
    const char* name;
    const char* text;
  };
  // "a=Gk" does not end in "=", so no padding is counted and its "=" is looked up as a character.
  const Case badStd[] = {
      {"unpadded", "aGk"}, {"padding inside", "a=Gk"}, {"URL alphabet", "-_8="}, {"too much padding", "a==="}};
  for (const auto& c : badStd) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(DecodeStd(c.text).err);
  }
  // "abcde" has five characters, one more than a full group, and fails on length alone.
  const Case badURL[] = {{"standard alphabet", "+/8"}, {"truncated", "abcde"}, {"line break", "ab\ncd"}};
  for (const auto& c : badURL) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(DecodeURL(c.text).err);
  }
}

}  // namespace
}  // namespace kit::base64
