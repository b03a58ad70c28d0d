// Where the printing administration script, the port tool and its
// information file are.
#include <glob.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kit/base/format.hpp"
#include "printerupdater/updater/updater.hpp"

namespace printerupdater::updater {
namespace {

using kit::Errorf;
using kit::Result;

#ifdef _WIN32
constexpr char kSeparator = '\\';
constexpr const char* kExeSuffix = ".exe";
#else
constexpr char kSeparator = '/';
constexpr const char* kExeSuffix = "";
#endif
constexpr const char* kDefaultWindowsDir = "C:\\Windows\\";

// Parts joined with one separator between them.
std::string Join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty() && out.back() != kSeparator) out += kSeparator;
    size_t start = 0;
    // Leading separators go only once something has been written, so an absolute first part keeps
    // its root.
    if (!out.empty())
      while (start < part.size() && part[start] == kSeparator) ++start;
    out += part.substr(start);
  }
  return out;
}

std::string AdminScriptsDir(const std::string& windowsDir) {
  return Join({windowsDir, "System32", "Printing_Admin_Scripts"});
}

Result<std::string> ExecutableFolder() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, so it can be returned
  // as a Result.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("readlink /proc/self/exe: %s", ec.message());
  return exe.parent_path().string();
}

}  // namespace

Result<std::string> Updater::getPrintScript(const std::string& scriptName) {
  // An unset function and an empty answer both lead to the default folder and its message.
  std::string dir = windowsDir ? windowsDir() : "";
  if (dir.empty()) {
    out() << kit::Sprintf("Couldn't get windows directry from environment. Assuming %s\n", kDefaultWindowsDir);
    dir = kDefaultWindowsDir;
  }
  // The en-US script is tried first; the other language folders are searched only when it can't be
  // found.
  const std::string candidate = Join({AdminScriptsDir(dir), "en-US", scriptName});
  struct stat st;
  if (::stat(candidate.c_str(), &st) == 0) return candidate;
  const std::string pattern = Join({AdminScriptsDir(dir), "*", scriptName});
  glob_t found{};
  // With no flags glob sorts its matches, so the pick is repeatable: de-DE comes before fr-FR.
  int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
  std::string first;
  // The path is copied here because globfree releases gl_pathv.
  if (rc == 0 && found.gl_pathc > 0) first = found.gl_pathv[0];
  ::globfree(&found);
  // No match is a success with an empty string, so callers must test the value as well as the
  // error.
  if (rc != 0 && rc != GLOB_NOMATCH) return Errorf("glob %s: failed with code %d", pattern, rc);
  return first;
}

Result<std::string> Updater::getZTPrinterPortsExPath() {
  std::string dir = exeDir;
  if (dir.empty()) {
    auto own = ExecutableFolder();
    if (own.err) return own.err;
    dir = own.value;
  }
  const std::string path = Join({dir, std::string("zt-printer-ports") + kExeSuffix});
  struct stat st;
  // Checking here gives a missing tool its own error before anything is started.
  if (::stat(path.c_str(), &st) != 0) return Errorf("stat %s: %s", path, std::strerror(errno));
  return path;
}

Result<std::string> Updater::getZTPrinterPortsOutputFileName() {
  std::string dir = exeDir;
  if (dir.empty()) {
    auto own = ExecutableFolder();
    if (own.err) return own.err;
    dir = own.value;
  }
  // Only the path is built, without a check, since the file exists just while a port query is
  // under way.
  return Join({dir, "portinfo.json"});
}

}  // namespace printerupdater::updater
