// The sign-in dialog's logging: structured lines on standard output, which
// the user context service copies into its own log, and the legacy logger's
// file "authprompt.log" beside that log, rolled when it has grown too large.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/base/error.hpp"

namespace authprompt::logging {

inline constexpr std::string_view LogFileName = "authprompt.log";

// Rolls the legacy log when it has reached rollThreshold bytes and opens it
// (appending, mode 0700; its folder is made by the user context service),
// then makes the default structured logger write to standard output, with
// timestamps only when asked, and routes the legacy logger into it with the
// file as its output. When the file cannot be opened the kit's initial
// loggers stay in force.
void InitialiseCustom(bool timestamps, int64_t rollThreshold);

// LOCALAPPDATA/ZentrelNimbraPrintClient/data/logs/authprompt.log
std::string LogFilePath();

// True when the file's size can be read and is at least the threshold of the last set-up.
bool rollNeeded(const std::string& path);

// Closes the open log file and moves it to its archive name, replacing an older archive.
kit::Error Roll();

}  // namespace authprompt::logging
