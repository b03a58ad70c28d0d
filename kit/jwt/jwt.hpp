// Reading a JSON Web Token in compact form without checking its signature.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/base/result.hpp"

namespace client::auth {

// The decoded parts of a token; the signature is kept as sent, never checked.
struct UnverifiedJWT {
  nlohmann::json header;  // an object naming a known "alg"
  nlohmann::json claims;  // an object
  std::string signature;
};

// Base64url (RFC 4648 section 5) with or without padding; any other byte fails.
kit::Result<std::string> DecodeBase64URL(std::string_view segment);

// Splits and decodes the three segments. No claim is validated. The error's
// text is the decoder's own message ("token contains an invalid number of segments", ...).
kit::Result<UnverifiedJWT> DecodeUnverified(std::string_view token);

}  // namespace client::auth
