#include "kit/ioutils/ioutils.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kit::ioutils {

void CloseQuietly(Closer* c) {
  if (c) (void)c->Close();
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

Result<std::unique_ptr<File>> CopyToTempFile(Reader& src, const std::string& folder, const std::string& pattern) {
  std::string dir = folder.empty() ? TempDir() : folder;
  if (pattern.find('/') != std::string::npos) {
    return Error::New("createtemp " + pattern + ": pattern contains path separator");
  }
  size_t star = pattern.rfind('*');
  std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
  std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
  if (!dir.empty() && dir.back() != '/') dir += '/';

  // mkostemps creates the file exclusively with mode 0600.
  std::string name = dir + prefix + "XXXXXX" + suffix;
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return PathError("open", dir + pattern, errno);
  auto file = std::make_unique<File>(fd, std::string(path.data()));

  auto discard = [&](Error err) -> Result<std::unique_ptr<File>> {
    (void)file->Close();
    ::unlink(file->Name().c_str());
    return err;
  };
  if (auto copied = Copy(*file, src); copied.err) return discard(copied.err);
  if (auto pos = file->Seek(0, Whence::Start); pos.err) return discard(pos.err);
  return Result<std::unique_ptr<File>>(std::move(file));
}

}  // namespace kit::ioutils
