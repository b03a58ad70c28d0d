/*
 * Finds the running program's path by reading the Linux link /proc/self/exe, and returns a failed
 * read as an error.
 */
#include "kit/osutils/executable.hpp"

#include <filesystem>
#include <system_error>

#include "kit/base/format.hpp"

namespace kit::osutils {

Result<std::string> Executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("readlink /proc/self/exe: %s", ec.message());
  return path.string();
}

}  // namespace kit::osutils
