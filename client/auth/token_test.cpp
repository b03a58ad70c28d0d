/*
 * Builds tokens by hand and checks what the parser reads from them, which error each malformed
 * token gives, and how the base64url decoder treats alphabet and padding. B64URL encodes the
 * segments and Token joins and signs them. The expiry text depends on the process's time zone, so
 * the tests that need it run in a fixture that fixes the zone and puts the old one back.
 */
#include "client/auth/token.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <string>

#include "client/auth/jwt.hpp"

namespace client::auth {
namespace {

std::string B64URL(std::string_view raw) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, then a NUL,
  // hence the extra byte. One input byte gives 4 * ((1 + 2) / 3) + 1 = 5.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  // The returned length leaves out the NUL, so this cuts it off before the padding is stripped:
  // "a" becomes "YQ==" and then "YQ".
  out.resize(static_cast<size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// A token signed with HMAC-SHA256 under a key that only this test knows.
std::string Token(std::string_view claims, std::string_view header = R"({"alg":"HS256","typ":"JWT"})") {
  // The MAC covers the two encoded segments with their dot, which is the signing input of a JWT,
  // not the raw JSON.
  std::string input = B64URL(header) + "." + B64URL(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const std::string key = "a key nobody here knows";
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + B64URL(std::string_view(reinterpret_cast<char*>(mac), len));
}

class LocalZone : public ::testing::Test {
 protected:
  // A fixed zone, so that the local-time text does not depend on the machine.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied because the pointer from getenv may not survive the setenv below. An
    // unset TZ is kept apart from an empty one, so that TearDown can restore either.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX counts zone offsets westward, so "CET-1" is one hour ahead of UTC. With no rule for
    // summer time in it, the offset is the same all year.
    setenv("TZ", "CET-1", 1);
    // localtime_r need not reread TZ by itself; tzset makes the change take effect. TearDown calls
    // it again for the same reason.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, ParsesUsernameAndExpiry) {
  struct Case {
    const char* name;
    std::string token;
    std::string wantUser;
    std::optional<int64_t> wantExpiry;
    std::string wantExpiryText;
  };
  // 1700000000 is 22:13:20 UTC on 2023-11-14, so the fixed zone shows 23:13:20. The value -1.5
  // must give -1, which tells dropping the fraction from rounding down, and 1e300 must give a
  // finite count instead of an error.
  const Case cases[] = {
      {"fraction dropped", Token(R"({"username":"ann","exp":1700000000.9})"), "ann", 1700000000,
       "2023-11-14 23:13:20 +0100 CET"},
      {"whole seconds", Token(R"({"username":"bob","exp":1700000000})"), "bob", 1700000000, ""},
      {"negative fraction toward zero", Token(R"({"username":"c","exp":-1.5})"), "c", -1, ""},
      {"exp missing", Token(R"({"username":"ann"})"), "ann", std::nullopt, "0001-01-01 00:00:00 +0000 UTC"},
      {"exp a text", Token(R"({"username":"ann","exp":"1700000000"})"), "ann", std::nullopt, ""},
      {"exp absurdly large", Token(R"({"username":"ann","exp":1e300})"), "ann", 253402300799, ""},
      {"empty user name is a text", Token(R"({"username":""})"), "", std::nullopt, ""},
      {"other algorithms", Token(R"({"username":"ann"})", R"({"alg":"RS256"})"), "ann", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRememberedPrintToken(c.token);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value.Username, c.wantUser);
    ASSERT_EQ(got.value.Expiry.has_value(), c.wantExpiry.has_value());
    if (c.wantExpiry) {
      EXPECT_EQ(got.value.Expiry->time_since_epoch().count(), *c.wantExpiry);
    }
    // An empty text means the row does not check the rendering; ExpiryString itself gives no empty
    // text for these values.
    if (!c.wantExpiryText.empty()) {
      EXPECT_EQ(got.value.ExpiryString(), c.wantExpiryText);
    }
  }
}

TEST(ParseRememberedPrintTokenTest, Rejects) {
  std::string good = Token(R"({"username":"ann"})");
  // The encoded header is taken from a token that parses, so rows that reuse it fail at a later
  // segment and not at the header.
  std::string header = good.substr(0, good.find('.'));
  struct Case {
    const char* name;
    std::string token;
    std::string wantErr;
  };
  // Rows spoil one step of the decoding each, and the exact text shows which step refused the
  // token. The last three decode properly and fail in ParseRememberedPrintToken itself, so their
  // text lacks the "JWT parse error" prefix.
  const Case cases[] = {
      {"not a token", "remembered", "JWT parse error: token contains an invalid number of segments"},
      {"two segments", header + "." + B64URL(R"({"username":"ann"})"),
       "JWT parse error: token contains an invalid number of segments"},
      {"four segments", good + ".x", "JWT parse error: token contains an invalid number of segments"},
      {"header not base64url", "a+b/." + B64URL("{}") + ".sig", "JWT parse error: could not base64 decode header"},
      {"header not JSON", B64URL("alg") + "." + B64URL("{}") + ".sig", "JWT parse error: could not JSON decode header"},
      {"header an array", B64URL("[1]") + "." + B64URL("{}") + ".sig", "JWT parse error: could not JSON decode header"},
      {"claims not JSON", header + "." + B64URL("user") + ".sig", "JWT parse error: could not JSON decode claim"},
      {"claims not base64url", header + ".%%%.sig", "JWT parse error: could not base64 decode claim"},
      {"signature not base64url", header + "." + B64URL("{}") + ".s\xc2g",
       "JWT parse error: could not base64 decode signature"},
      {"unknown algorithm", B64URL(R"({"alg":"XY999"})") + "." + B64URL(R"({"username":"a"})") + ".sig",
       "JWT parse error: signing method (alg) is unavailable"},
      {"no algorithm", B64URL(R"({"typ":"JWT"})") + "." + B64URL(R"({"username":"a"})") + ".sig",
       "JWT parse error: signing method (alg) is unavailable"},
      {"username a number", Token(R"({"username":42})"), "failed to get username from token"},
      {"username missing", Token(R"({"user":"ann"})"), "failed to get username from token"},
      {"username null", Token(R"({"username":null})"), "failed to get username from token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRememberedPrintToken(c.token);
    EXPECT_EQ(got.err.Text(), c.wantErr);
  }
}

TEST(DecodeBase64URLTest, AlphabetAndPadding) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: rejected
  };
  // In "-_8" the characters stand for 62, 63 and 60, the bits 111110 111111 111100, which give the
  // bytes FB FF with two bits left over. A lone "Y" carries six bits, too few for a byte, and
  // "+/8" uses the standard alphabet.
  const Case cases[] = {
      {"", ""},         {"YQ", "a"},    {"YQ==", "a"},     {"YWI", "ab"}, {"YWJj", "abc"}, {"-_8", "\xfb\xff"},
      {"+/8", nullptr}, {"Y", nullptr}, {"YQ\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase64URL(c.in);
    if (!c.want) {
      EXPECT_TRUE(got.err);
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, c.want);
  }
}

}  // namespace
}  // namespace client::auth
