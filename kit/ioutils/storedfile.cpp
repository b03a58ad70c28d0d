#include "kit/ioutils/storedfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"

namespace kit::ioutils {
namespace {

const char kNotRegular[] = "is not a regular file";

// Reads from fd at most limit bytes into out.
Error readUpTo(int fd, const std::string& path, int64_t limit, std::string& out) {
  char buf[65536];
  while (static_cast<int64_t>(out.size()) < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size())));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<int> OpenStoredFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Errorf("%s %s", path, kNotRegular);
    if (errno == ENOENT) return Error::Wrap("open " + path + ": no such file or directory", MissingFile());
    return PathError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("%s %s", path, kNotRegular);
  }
  // Reads of a regular file do not wait in any case; later ones see the usual flags.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadStoredFile(const std::string& path, int64_t maxBytes) {
  auto fd = OpenStoredFile(path, O_RDONLY);
  if (fd.err) return fd.err;
  fdCloser closer{fd.value};
  std::string out;
  // One byte past the cap tells a file that is too large.
  if (Error err = readUpTo(fd.value, path, maxBytes + 1, out)) return err;
  if (static_cast<int64_t>(out.size()) > maxBytes) return Errorf("%s is larger than %d bytes", path, maxBytes);
  return out;
}

Result<StoredTail> ReadStoredTail(const std::string& path, int64_t maxBytes) {
  auto fd = OpenStoredFile(path, O_RDONLY);
  if (fd.err) return fd.err;
  fdCloser closer{fd.value};
  struct stat st {};
  if (::fstat(fd.value, &st) != 0) return PathError("stat", path, errno);
  StoredTail out;
  if (st.st_size > maxBytes) {
    if (::lseek(fd.value, st.st_size - maxBytes, SEEK_SET) < 0) return PathError("seek", path, errno);
    out.cut = true;
  }
  // What is appended while it is read is left for the next reader.
  if (Error err = readUpTo(fd.value, path, maxBytes, out.text)) return err;
  return out;
}

const Error& MissingFile() {
  static const Error missing = Error::New("no such file or directory");
  return missing;
}

}  // namespace kit::ioutils
