// Reading a JSON Web Token in compact form without checking its signature.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/base/result.hpp"

namespace kit::jwt {

// The decoded parts of a token; the signature is kept as sent, never checked.
struct UnverifiedJWT {
  nlohmann::json header;  // an object naming a known "alg"
  nlohmann::json claims;  // an object
  std::string signature;
};

// Base64url (RFC 4648 section 5) with or without padding; any other byte fails.
kit::Result<std::string> DecodeBase64URL(std::string_view segment);

// Base64url without padding.
std::string EncodeBase64URL(std::string_view raw);

// Splits and decodes the three segments. No claim is validated. The error's
// text is the decoder's own message ("token contains an invalid number of segments", ...).
kit::Result<UnverifiedJWT> DecodeUnverified(std::string_view token);

// A numeric-date claim ("exp", "iat", ...) as whole seconds since 1970, kept
// within years 1 to 9999; none when the claim is missing or not a number.
std::optional<std::chrono::sys_seconds> NumericDate(const nlohmann::json& claims, std::string_view key);

// Checks the types of the registered claims (RFC 7519 section 4.1): "iss",
// "sub" and "jti" texts, "aud" a text or a list of texts, "exp", "nbf" and
// "iat" numbers; a present claim of another type fails naming it.
kit::Error CheckRegisteredClaims(const nlohmann::json& claims);

}  // namespace kit::jwt
