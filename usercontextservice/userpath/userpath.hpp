// The per-user app directory in which the user context service keeps its files.
#pragma once

#include <string>
#include <string_view>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace usercontextservice::userpath {

// The folder inside LOCALAPPDATA.
inline constexpr std::string_view AppDirName = "ZentrelNimbraPrintClient";
inline constexpr std::string_view DataDirName = "data";
inline constexpr std::string_view LogsDirName = "logs";

// Determines the user app directory, keeps it for the life of the process and
// creates its "data" and "data/logs" folders (mode 0700).
kit::Error Initialise();
// The user app directory ("" before Initialise).
std::string UserAppDir();
// <user app directory>/data/logs
std::string LogsDir();

// LOCALAPPDATA joined with AppDirName (a relative folder when the variable is empty).
kit::Result<std::string> appDataPath();
// Creates dir/data and dir/data/logs with their missing parents; existing folders are fine.
kit::Error createDirectories(const std::string& dir);

}  // namespace usercontextservice::userpath
