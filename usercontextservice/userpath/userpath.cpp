/*
 * Derives the app directory from LOCALAPPDATA, creates its folders and keeps the path in a
 * process-wide state. Initialise does this in one go; the getters then return copies made under
 * the mutex, so they can be called from several threads.
 */
#include "usercontextservice/userpath/userpath.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "kit/base/format.hpp"
#include "kit/osutils/standin/standin.hpp"

namespace usercontextservice::userpath {

namespace {

struct State {
  std::mutex mu;
  std::string appDir;
};

State& TheState() {
  static State state;
  return state;
}

}  // namespace

kit::Result<std::string> appDataPath() {
  const char* root = std::getenv("LOCALAPPDATA");
  // An unset variable counts as empty, and joining an empty path adds no slash: the result is just
  // "ZentrelNimbraPrintClient".
  return (std::filesystem::path(root ? root : "") / AppDirName).string();
}

kit::Error createDirectories(const std::string& dir) {
  std::filesystem::path data = std::filesystem::path(dir) / DataDirName;
  if (kit::Error err = kit::osutils::standin::MkdirAll(data.string(), 0700))
    return kit::Errorf("failed to create app data directory: %w", err);
  if (kit::Error err = kit::osutils::standin::MkdirAll((data / LogsDirName).string(), 0700)) {
    return kit::Errorf("failed to create app log directory: %w", err);
  }
  return {};
}

kit::Error Initialise() {
  auto path = appDataPath();
  if (path.err) return kit::Errorf("failed to determine app data folder: %w", path.err);
  {
    // Stored before the folders are made, so UserAppDir returns the path even when creating them
    // fails.
    std::lock_guard lock(TheState().mu);
    TheState().appDir = path.value;
  }
  return createDirectories(path.value);
}

std::string UserAppDir() {
  std::lock_guard lock(TheState().mu);
  return TheState().appDir;
}

std::string LogsDir() {
  std::string dir = UserAppDir();
  // Without this check an empty directory would give the relative path "data/logs".
  if (dir.empty()) return "";
  return (std::filesystem::path(dir) / DataDirName / LogsDirName).string();
}

}  // namespace usercontextservice::userpath
