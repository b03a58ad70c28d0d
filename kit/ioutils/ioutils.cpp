/*
 * Closes streams quietly, replaces files in one step and spools streams to temporary files.
 * ReplaceFile and CopyToTempFile share a scheme: create a new file exclusively, fill it, and on a
 * failure close and unlink it before returning the error. They part at the end, where ReplaceFile
 * renames its file over the target and CopyToTempFile hands it over open.
 */
#include "kit/ioutils/ioutils.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "kit/base/format.hpp"

namespace kit::ioutils {

void CloseQuietly(Closer* c) {
  if (c) (void)c->Close();
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode, const ReplaceOptions& opts) {
  static std::atomic<unsigned> counter{0};
  // The process id keeps processes apart and the counter keeps calls within one apart, as in
  // "a.json.tmp-4711-0". The name lies in the target's folder because rename cannot cross file
  // systems.
  const std::string tmp =
      opts.tmpPath.empty() ? Sprintf("%s.tmp-%d-%d", path, getpid(), counter.fetch_add(1)) : opts.tmpPath;
  if (!opts.tmpPath.empty() && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) return PathError("remove", tmp, errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", tmp, errno);
  Error err = opts.prepare ? opts.prepare(fd, tmp) : Error{};
  size_t done = 0;
  // A write may take only part of the data, so the loop goes on from done. Empty data skips it and
  // gives an empty file.
  while (done < data.size() && !err) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = PathError("write", tmp, errno);
    else
      done += static_cast<size_t>(n);
  }
  // The umask may have cut the mode given to open: 0666 under umask 022 becomes 0644. This sets it
  // exactly.
  if (!err && ::fchmod(fd, mode) != 0) err = PathError("chmod", tmp, errno);
  // Must come before the rename, or a power cut could leave the new name on unwritten content.
  if (!err && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself lasts once the folder is flushed.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent path, which stands for the current folder.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place here, so an error reports only that it may not outlast a
  // power cut.
  if (dfd < 0) return opts.folderFlushFails ? PathError("open", dir, errno) : Error{};
  if (::fsync(dfd) != 0 && opts.folderFlushFails) err = PathError("sync", dir, errno);
  ::close(dfd);
  return err;
}

Result<std::unique_ptr<File>> CopyToTempFile(Reader& src, const std::string& folder, const std::string& pattern) {
  std::string dir = folder.empty() ? TempDir() : folder;
  if (pattern.find('/') != std::string::npos) {
    return Error::New("createtemp " + pattern + ": pattern contains path separator");
  }
  // "job.*.tmp" splits into "job." and ".tmp", giving "job.XXXXXX.tmp". mkostemps is told the
  // suffix length, 4, to find the X's.
  size_t star = pattern.rfind('*');
  std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
  std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
  if (!dir.empty() && dir.back() != '/') dir += '/';

  // mkostemps creates the file exclusively with mode 0600.
  std::string name = dir + prefix + "XXXXXX" + suffix;
  // mkostemps writes the chosen name into its argument, so it needs a writable, null-terminated
  // copy.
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
  // Room for what a fast sender has queued: a reader behind it takes that in
  // one read rather than a round of small ones.
  constexpr size_t kCopyBuffer = 256 * 1024;
  if (auto copied = Copy(*file, src, kCopyBuffer); copied.err) return discard(copied.err);
  // Copying left the offset at the end, where the caller would read nothing.
  if (auto pos = file->Seek(0, Whence::Start); pos.err) return discard(pos.err);
  return Result<std::unique_ptr<File>>(std::move(file));
}

}  // namespace kit::ioutils
