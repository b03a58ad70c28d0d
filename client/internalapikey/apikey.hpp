// The master token that guards the user context service's loopback API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace client::internalapikey {

// The token file in the data folder.
inline constexpr std::string_view TokenFileName = ".key.dat";
// The group that may read the token file besides this account: the service
// gives it to the user context service it starts, and to nothing else.
inline constexpr std::string_view ReaderGroupName = "nimbra-token";

// 32 bytes from the cryptographic random source in URL-safe Base64 with padding (44 characters).
kit::Result<std::string> NewToken();

// Remembers dataDir and writes a new token file only when none exists; an
// existing file is never replaced. Gives the file's path. The token is never logged.
// The file is mode 0640 and belongs to the reader group, and the data folder
// lets that group through (without reading or writing it); an existing
// file keeps its content and gets the same group and mode.
kit::Result<std::string> GenerateAPIKey(const std::string& dataDir);
// GenerateAPIKey with the reader group given: a group ID, or none for the
// group of this process.
kit::Result<std::string> GenerateAPIKeyCustom(const std::string& dataDir, std::optional<uint32_t> readerGroup);

// The reader group: the one the token was last given, else the group ID of
// ReaderGroupName when the machine has that group.
std::optional<uint32_t> ReaderGroup();

// Loads the token file of dataDir; the content is kept exactly as read.
kit::Error Initialise(const std::string& dataDir);
kit::Error InitialiseCustom(const std::string& dataDir);

// The loaded token ("" before loading).
std::string Get();

}  // namespace client::internalapikey
