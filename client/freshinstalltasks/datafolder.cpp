/*
 * Narrows the access to a folder and its contents: the folder itself goes through
 * SetDataFolderAccess, then a recursive walk masks the modes of the folders and regular files it
 * finds. A failed mode change does not stop the walk; the first error is kept and returned.
 */
#include "client/freshinstalltasks/datafolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"

namespace client::freshinstalltasks {

namespace {

// Sets the mode of the entry at path, never through a symbolic link, when it
// is not the one wanted already.
kit::Error SetMode(const std::string& path, const struct stat& st, mode_t mode) {
  // st_mode also carries the file type: 0100640 masked with 07777 is 0640.
  if ((st.st_mode & 07777) == mode) return {};
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, 0) != 0) return kit::PathError("chmod", path, errno);
  return {};
}

}  // namespace

kit::Error CloseDataFolder(const std::string& dir, std::optional<uint32_t> readerGroup) {
  kit::Error first = internalapikey::SetDataFolderAccess(dir, readerGroup);

  std::error_code ec;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) continue;  // gone meanwhile
    kit::Error err;
    if (S_ISDIR(entry.st_mode)) {
      // Masking can take rights away but never adds any. The walk enters this folder at the next
      // increment, after its mode is set.
      err = SetMode(path, entry, entry.st_mode & InnerFolderMode);
    } else if (S_ISREG(entry.st_mode)) {
      // 0764 & 0660 gives 0660, and 0755 & 0660 gives 0640.
      err = SetMode(path, entry, entry.st_mode & FileModeMask);
    }
    if (err && !first) first = err;
  }
  if (ec && !first) first = kit::Errorf("failed to list %s: %s", dir, ec.message());
  return first;
}

}  // namespace client::freshinstalltasks
