/*
 * Decides whether development mode is on, first from a registered flag and then from a marker in
 * the app directory. Flag pointer and directory function sit in one shared state, the first
 * atomic, the second behind a mutex.
 */
#include "usercontextservice/version/version.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "usercontextservice/userpath/userpath.hpp"

namespace usercontextservice::version {

namespace {

struct State {
  // Null until RegisterFlags; it points at the flag's own value, so later changes to the flag are
  // seen.
  std::atomic<const bool*> dev{nullptr};
  std::mutex mu;
  std::function<std::string()> appDir = userpath::UserAppDir;
};

State& TheState() {
  static State state;
  return state;
}

std::string AppDir() {
  std::function<std::string()> f;
  {
    std::lock_guard lock(TheState().mu);
    // Copied under the lock but called after it is released, so the function may itself call
    // SetAppDirFunc without a deadlock.
    f = TheState().appDir;
  }
  return f ? f() : userpath::UserAppDir();
}

}  // namespace

void RegisterFlags(kit::flag::FlagSet& flags) {
  TheState().dev.store(flags.Bool("dev", false, "run the application in development mode"), std::memory_order_release);
}

bool IsInDevMode() {
  if (const bool* dev = TheState().dev.load(std::memory_order_acquire); dev && *dev) return true;
  std::string marker = (std::filesystem::path(AppDir()) / DevMarkerName).string();
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return true;
  // A missing marker gives ENOENT and means off; a path that runs through a plain file gives
  // ENOTDIR and means on.
  return errno != ENOENT;
}

void SetAppDirFunc(std::function<std::string()> appDir) {
  std::lock_guard lock(TheState().mu);
  TheState().appDir = std::move(appDir);
}

}  // namespace usercontextservice::version
