/*
 * Moves bytes between readers and writers and backs them with memory or POSIX descriptors. The
 * helpers drive a Reader until it reports ErrEOF, which they treat as a normal end except where
 * ReadFull still needs bytes. Descriptor reads and writes are retried when a signal interrupts
 * them, and other failures become error text through ErrnoError, with PathError adding the
 * operation and path. A File owns its descriptor until Close or destruction, whereas FdWriter
 * leaves its descriptor open.
 */
#include "kit/base/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kit {

Result<int64_t> Copy(Writer& dst, Reader& src, size_t bufferSize) {
  std::vector<char> buf(bufferSize);
  int64_t total = 0;
  for (;;) {
    auto [n, err] = src.Read(buf);
    // Bytes are handled before the error, since a reader may deliver its last data together with
    // ErrEOF. With the default buffer, 200003 bytes from a StringReader take three full reads of
    // 65536 and one of 3395.
    if (n > 0) {
      auto w = dst.Write(std::string_view(buf.data(), n));
      total += static_cast<int64_t>(w.n);
      if (w.err) return {total, w.err};
      if (w.n != n) return {total, Error::New("short write")};
    }
    if (err) {
      if (err.Is(ErrEOF)) return {total, {}};
      return {total, err};
    }
  }
}

Result<std::string> ReadAll(Reader& src) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto [n, err] = src.Read(buf);
    out.append(buf, n);
    if (err) {
      if (err.Is(ErrEOF)) return out;
      return {std::move(out), err};
    }
  }
}

Error ReadFull(Reader& src, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = src.Read(buf.subspan(got));
    got += n;
    // Tested before err, so an ErrEOF arriving with the final byte still counts as success.
    if (got == buf.size()) return {};
    if (err) {
      if (err.Is(ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return err;
    }
  }
  return {};
}

IoResult StringReader::Read(std::span<char> buf) {
  if (pos_ >= data_.size()) return {0, ErrEOF};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

Result<int64_t> StringReader::Seek(int64_t offset, Whence whence) {
  int64_t base = whence == Whence::Start ? 0 : whence == Whence::Current ? static_cast<int64_t>(pos_) : static_cast<int64_t>(data_.size());
  int64_t at = base + offset;
  if (at < 0) return Error::New("strings.Reader.Seek: negative position");
  // The stored position is clamped to the end, but the caller gets the requested one: seeking to
  // 10 in a 3-byte text stores 3 and returns 10.
  pos_ = static_cast<size_t>(std::min<int64_t>(at, static_cast<int64_t>(data_.size())));
  return at;
}

IoResult StringWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return {data.size(), {}};
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return data_;
}

void StringWriter::Reset() {
  std::lock_guard lock(mu_);
  data_.clear();
}

IoResult FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The count tells the caller how much was written before the failure.
      return {done, ErrnoError(errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

std::shared_ptr<Writer> Stdout() {
  static auto w = std::make_shared<FdWriter>(1);
  return w;
}

std::shared_ptr<Writer> Stderr() {
  static auto w = std::make_shared<FdWriter>(2);
  return w;
}

Result<std::unique_ptr<File>> File::Open(const std::string& path, int flags, int mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  return std::make_unique<File>(fd, path);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult File::Read(std::span<char> buf) {
  if (fd_ < 0) return {0, ErrClosed};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, PathError("read", path_, errno)};
    }
    // Zero bytes means end of file only when some were asked for; an empty buffer gets zero and no
    // error.
    if (n == 0 && !buf.empty()) return {0, ErrEOF};
    return {static_cast<size_t>(n), {}};
  }
}

IoResult File::Write(std::string_view data) {
  if (fd_ < 0) return {0, ErrClosed};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, PathError("write", path_, errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

Result<int64_t> File::Seek(int64_t offset, Whence whence) {
  if (fd_ < 0) return ErrClosed;
  // The cast relies on Whence having the values 0, 1 and 2 of SEEK_SET, SEEK_CUR and SEEK_END.
  off_t r = ::lseek(fd_, offset, static_cast<int>(whence));
  if (r < 0) return PathError("seek", path_, errno);
  return static_cast<int64_t>(r);
}

Error File::Close() {
  if (fd_ < 0) return ErrClosed;
  int r = ::close(fd_);
  // Cleared even if close failed, so the destructor cannot close a descriptor number that may
  // since belong to another file.
  fd_ = -1;
  if (r != 0) return PathError("close", path_, errno);
  return {};
}

Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return PathError("stat", path_, errno);
  return static_cast<int64_t>(st.st_size);
}

Error ErrnoError(int errnum) {
  char buf[256];
  // The GNU form of strerror_r may return a static string and leave buf unused, so the text is
  // taken from msg.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(msg);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New(text);
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  auto cause = ErrnoError(errnum);
  return Error::Wrap(std::string(op) + " " + std::string(path) + ": " + cause.Text(), cause);
}

}  // namespace kit
