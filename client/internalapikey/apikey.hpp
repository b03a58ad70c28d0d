// The master token that guards the user context service's loopback API.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/format.hpp"
#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace client::internalapikey {

// The token file in the data folder.
inline constexpr std::string_view TokenFileName = ".key.dat";
// The group that may read the token file besides this account: the service
// gives it to the user context service it starts, and to nothing else.
inline constexpr std::string_view ReaderGroupName = "nimbra-token";

// Mode of the data folder with the reader group (0710: the group passes
// through to the token, and reads and writes nothing) and without (0700).
inline constexpr unsigned DataFolderMode = 0710;
inline constexpr unsigned DataFolderModeNoGroup = 0700;

// Gives the data folder dir the reader group (when given) and its mode, never
// through a symbolic link; the first failure, the rest done all the same.
kit::Error SetDataFolderAccess(const std::string& dir, std::optional<uint32_t> readerGroup);

// 32 bytes from the cryptographic random source in URL-safe Base64 with padding (44 characters).
kit::Result<std::string> NewToken();

// The reader group and how it is made where the machine lacks it: the
// program and its arguments before the group's name, within a time limit.
struct ReaderGroupOptions {
  std::string name = std::string(ReaderGroupName);
  std::string program = "groupadd";
  std::vector<std::string> args = {"--system"};
  kit::Duration limit = std::chrono::seconds(30);
};

// The group's ID. When the machine lacks the group and this process runs as
// root, it is made first; otherwise fails with what stood in the way.
kit::Result<uint32_t> EnsureGroup(const ReaderGroupOptions& options = {});
// EnsureGroup, and where the group cannot be had while this process runs as
// root (so the user context service would run as another account), one ERROR
// that says so and names the fix; none then.
std::optional<uint32_t> EnsureReaderGroup(const ReaderGroupOptions& options = {});

// Remembers dataDir and writes a new token file when none exists or the one
// there is empty or cannot be read; a usable file is never replaced. Gives
// the file's path. The token is never logged. A new file is written
// crash-safe (a temporary file, flushed, renamed into place). The file is
// mode 0640 and belongs to the reader group (EnsureReaderGroup), and the data
// folder lets that group through (without reading or writing it); a kept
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
