/*
 * Takes a compact JWT apart and checks its form, without verifying the signature: a token that
 * decodes here is well formed, not proven genuine. DecodeUnverified cuts the token at its dots and
 * sends header and claims through DecodeObject, which decodes base64url and parses JSON under the
 * limits of Parse. NumericDate and CheckRegisteredClaims then work on the claims, but
 * DecodeUnverified calls neither, so a caller who needs claim types checked must ask for it.
 */
#include "kit/jwt/jwt.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "kit/base64/base64.hpp"
#include "kit/jsonutil/jsonutil.hpp"

namespace kit::jwt {

namespace {

// The JWS algorithm names of RFC 7518 and RFC 8037.
constexpr std::array<std::string_view, 14> kAlgorithms = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
                                                          "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA", "none"};

// The causes found by the decoder and the parser are dropped: the error tells only which part
// failed and at which of the two steps.
kit::Result<nlohmann::json> DecodeObject(std::string_view segment, std::string_view what) {
  auto raw = DecodeBase64URL(segment);
  if (raw.err) return kit::Error::New(std::string("could not base64 decode ") + std::string(what));
  nlohmann::json j = kit::jsonutil::Parse(raw.value).value;  // null when refused
  if (!j.is_object()) return kit::Error::New(std::string("could not JSON decode ") + std::string(what));
  return j;
}

// Keeps absurd claims (1e300, NaN) inside what a time value and the local-time
// conversion can hold: years 1 to 9999.
constexpr int64_t kMinSeconds = -62135596800;
constexpr int64_t kMaxSeconds = 253402300799;

int64_t ClampSeconds(long double v) {
  // NaN compares false with both limits and would reach the cast, so it is caught first. The
  // limits also come before the cast, because converting a floating value that int64_t cannot hold
  // is undefined.
  if (std::isnan(v)) return 0;
  if (v < static_cast<long double>(kMinSeconds)) return kMinSeconds;
  if (v > static_cast<long double>(kMaxSeconds)) return kMaxSeconds;
  return static_cast<int64_t>(std::trunc(v));
}

kit::Error ClaimTypeError(std::string_view key) {
  return kit::Error::New("invalid type for claim: " + std::string(key));
}

}  // namespace

kit::Result<std::string> DecodeBase64URL(std::string_view segment) { return kit::base64::DecodeURL(segment); }

std::string EncodeBase64URL(std::string_view raw) { return kit::base64::EncodeURL(raw); }

kit::Result<UnverifiedJWT> DecodeUnverified(std::string_view token) {
  // Exactly two dots make both searches below succeed. For aa.bbb.c they give 2 and 6, and the
  // claims are the 3 characters from offset 3.
  if (std::count(token.begin(), token.end(), '.') != 2) {
    return kit::Error::New("token contains an invalid number of segments");
  }
  size_t first = token.find('.');
  size_t second = token.find('.', first + 1);
  UnverifiedJWT jwt;
  auto header = DecodeObject(token.substr(0, first), "header");
  if (header.err) return header.err;
  jwt.header = std::move(header.value);
  auto claims = DecodeObject(token.substr(first + 1, second - first - 1), "claim");
  if (claims.err) return claims.err;
  jwt.claims = std::move(claims.value);
  // Checked but not kept decoded: the signature is not verified here, and a
  // token that is stored or sent on must stay plain base64url text.
  std::string_view signature = token.substr(second + 1);
  if (DecodeBase64URL(signature).err) return kit::Error::New("could not base64 decode signature");
  auto alg = jwt.header.find("alg");
  // The type is tested before get_ref, which throws on a value that is not a string. Names match
  // by exact case, and none is among them, so passing says only that the name is known.
  if (alg == jwt.header.end() || !alg->is_string() ||
      std::find(kAlgorithms.begin(), kAlgorithms.end(), alg->get_ref<const std::string&>()) == kAlgorithms.end()) {
    return kit::Error::New("signing method (alg) is unavailable");
  }
  jwt.signature = std::string(signature);
  return jwt;
}

std::optional<std::chrono::sys_seconds> NumericDate(const nlohmann::json& claims, std::string_view key) {
  auto v = claims.find(key);
  if (v == claims.end() || !v->is_number()) return std::nullopt;
  int64_t seconds = 0;
  // Unsigned goes first because is_number_integer is true for unsigned values too. Read as
  // int64_t, 18446744073709551615 would become -1, a moment in 1969; read this way it is clamped
  // to the end of year 9999.
  if (v->is_number_unsigned()) {
    seconds = ClampSeconds(static_cast<long double>(v->get<uint64_t>()));
  } else if (v->is_number_integer()) {
    seconds = ClampSeconds(static_cast<long double>(v->get<int64_t>()));
  } else {
    seconds = ClampSeconds(static_cast<long double>(v->get<double>()));
  }
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

// Checks types only: no time is compared with the clock and no claim is required. A null claim
// passes as an absent one does.
kit::Error CheckRegisteredClaims(const nlohmann::json& claims) {
  if (!claims.is_object()) return kit::Error::New("token claims are not an object");
  for (const char* key : {"iss", "sub", "jti"}) {
    auto v = claims.find(key);
    if (v != claims.end() && !v->is_null() && !v->is_string()) return ClaimTypeError(key);
  }
  if (auto aud = claims.find("aud"); aud != claims.end() && !aud->is_null() && !aud->is_string()) {
    if (!aud->is_array()) return ClaimTypeError("aud");
    // An empty list passes, but a null inside the list does not, unlike a null in place of the
    // whole claim.
    for (const auto& a : *aud) {
      if (!a.is_string()) return ClaimTypeError("aud");
    }
  }
  // NumericDate gives nullopt for a date of the wrong type just as for an absent one, so this
  // check is what tells a textual exp from a token without expiry.
  for (const char* key : {"exp", "nbf", "iat"}) {
    auto v = claims.find(key);
    if (v != claims.end() && !v->is_null() && !v->is_number()) return ClaimTypeError(key);
  }
  return {};
}

}  // namespace kit::jwt
