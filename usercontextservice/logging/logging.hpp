// The user context service's log file: rolled when it has grown too large,
// and written by both the structured and the legacy logger.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/base/error.hpp"
#include "kit/base/io.hpp"
#include "kit/log/log.hpp"

namespace usercontextservice::logging {

inline constexpr std::string_view LogFileName = "usercontextservice.log";
// The archive is the log's name with this appended; there is one generation.
inline constexpr std::string_view ArchiveSuffix = ".1";
// 10 MiB.
inline constexpr int64_t DefaultRollThreshold = 10485760;

// Rolls the log when it has reached rollThreshold bytes, opens it (appending,
// mode 0600) and points the default structured logger and the legacy logger
// at it. A failure is logged on the loggers in force and leaves them as they were.
void InitialiseCustom(int64_t rollThreshold);

// <user app directory>/data/logs/usercontextservice.log
std::string LogFilePath();

// True when the file's size can be read and is at least the threshold of the last set-up.
bool rollNeeded(const std::string& path);

// Closes the open log file and moves it to its archive name, replacing an
// older archive. It neither reopens the log nor replaces the structured
// logger: the caller runs InitialiseCustom for that. Until then both loggers
// write to standard output.
kit::Error Roll();

// Moves the log file at path to its archive name (path + ArchiveSuffix),
// replacing an older archive; the error is the failed rename's.
kit::Error MoveToArchive(const std::string& path);

// True when the size of the file at path can be read and is at least threshold bytes.
bool SizeReached(const std::string& path, int64_t threshold);

// The structured logger of our programs: debug level, callers reported, the
// legacy line format with timestampFormat ("" for none), writing to out.
std::shared_ptr<kit::log::Logger> NewLogger(std::string timestampFormat, std::shared_ptr<kit::Writer> out);

}  // namespace usercontextservice::logging
