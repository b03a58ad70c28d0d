// Fuzzes the unverified JWT reader: splitting, Base64url, the JSON of header and claims, the claim checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/jwt/jwt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  // What decodes is written and read back to the same bytes.
  auto decoded = kit::jwt::DecodeBase64URL(token);
  if (!decoded.err) {
    auto again = kit::jwt::DecodeBase64URL(kit::jwt::EncodeBase64URL(decoded.value));
    if (again.err || again.value != decoded.value) __builtin_trap();
  }
  auto jwt = kit::jwt::DecodeUnverified(token);
  if (jwt.err) return 0;
  if (!jwt.value.header.is_object() || !jwt.value.claims.is_object()) __builtin_trap();
  for (const char* key : {"exp", "iat", "nbf"}) (void)kit::jwt::NumericDate(jwt.value.claims, key);
  (void)kit::jwt::CheckRegisteredClaims(jwt.value.claims);
  return 0;
}
