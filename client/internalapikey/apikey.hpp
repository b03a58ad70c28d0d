// The master token that guards the user context service's loopback API.
#pragma once

#include <string>
#include <string_view>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace client::internalapikey {

// The token file in the data folder.
inline constexpr std::string_view TokenFileName = ".key.dat";

// 32 bytes from the cryptographic random source in URL-safe Base64 with padding (44 characters).
kit::Result<std::string> NewToken();

// Remembers dataDir and writes a new token file only when none exists; an
// existing file is never replaced. Gives the file's path. The token is never logged.
kit::Result<std::string> GenerateAPIKey(const std::string& dataDir);

// Loads the token file of dataDir; the content is kept exactly as read.
kit::Error Initialise(const std::string& dataDir);
kit::Error InitialiseCustom(const std::string& dataDir);

// The loaded token ("" before loading).
std::string Get();

}  // namespace client::internalapikey
