/*
 * Checks the token helpers with literal inputs: base64url in both directions, numeric dates, and
 * the types of registered claims. The two claim tests walk tables of cases and trace the key or
 * JSON text, so a failure names its case.
 */
#include "kit/jwt/jwt.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/jsonutil/jsonutil.hpp"

namespace kit::jwt {
namespace {

TEST(Base64URL, RoundTripsEveryLength) {
  std::string raw;
  for (int i = 0; i < 70; i++) {
    // 37 is odd, so the bytes modulo 256 do not repeat within 70 steps, and the growing string
    // meets each remainder of length by 3.
    raw.push_back(static_cast<char>(i * 37));
    auto back = DecodeBase64URL(EncodeBase64URL(raw));
    ASSERT_FALSE(back.err) << i;
    EXPECT_EQ(back.value, raw);
  }
  // The bits 111110 111111 1111, filled up with 00, give 62, 63 and 60: "-", "_" and "8".
  EXPECT_EQ(EncodeBase64URL("\xfb\xff"), "-_8");
  EXPECT_EQ(EncodeBase64URL(""), "");
}

TEST(NumericDate, WholeSecondsWithinTheYears) {
  // The fraction of 1.9 is dropped, and the two huge values stop at the last second of year 9999
  // and the first of year 1.
  auto claims = kit::jsonutil::ParseOrThrow(R"({"exp":1700000000,"iat":1.9,"big":1e300,"neg":-1e300,"s":"1"})");
  struct Case {
    const char* key;
    std::optional<int64_t> want;
  } cases[] = {
      {"exp", 1700000000},   {"iat", 1},          {"big", 253402300799},
      {"neg", -62135596800}, {"s", std::nullopt}, {"none", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = NumericDate(claims, c.key);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->time_since_epoch().count(), *c.want);
    }
  }
}

TEST(CheckRegisteredClaims, TypesOfTheRegisteredClaims) {
  struct Case {
    const char* claims;
    const char* err;  // "" for none
  } cases[] = {
      {R"({"sub":"s","iss":"i","aud":["a","b"],"exp":1,"nbf":2.5,"iat":3,"org":7})", ""},
      {R"({"aud":"a","exp":null})", ""},
      {R"({})", ""},
      {R"({"exp":"tomorrow"})", "invalid type for claim: exp"},
      {R"({"sub":5})", "invalid type for claim: sub"},
      {R"({"aud":["a",1]})", "invalid type for claim: aud"},
      {R"([1])", "token claims are not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    EXPECT_EQ(CheckRegisteredClaims(kit::jsonutil::ParseOrThrow(c.claims)).Text(), c.err);
  }
}

}  // namespace
}  // namespace kit::jwt
