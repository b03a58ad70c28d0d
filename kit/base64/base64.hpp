// Base64 (RFC 4648) in the standard alphabet and in the URL-safe one.
#pragma once

#include <string>
#include <string_view>

#include "kit/base/result.hpp"

namespace kit::base64 {

// Standard alphabet, padded.
std::string EncodeStd(std::string_view raw);
// Standard alphabet with padding; line breaks are skipped, anything else invalid fails.
Result<std::string> DecodeStd(std::string_view text);

// URL-safe alphabet ("-" and "_"), without padding.
std::string EncodeURL(std::string_view raw);
// URL-safe alphabet with or without padding; any other byte fails.
Result<std::string> DecodeURL(std::string_view text);

}  // namespace kit::base64
