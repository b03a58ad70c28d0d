// Byte streams: Reader, Writer and the small adapters every package needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace kit {

struct IoResult {
  size_t n = 0;
  Error err;
};

// Reads up to buf.size() bytes. At the end of the stream it returns ErrEOF
// (possibly together with the last bytes), as Go's io.Reader.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::string_view data) = 0;
  // The operating-system file descriptor behind the writer, or -1.
  virtual int Fd() const { return -1; }
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

enum class Whence { Start = 0, Current = 1, End = 2 };

class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class ReadCloser : public Reader, public Closer {};
class ReadSeeker : public Reader, public Seeker {};

// Copies until EOF; returns the bytes written and the first error other than EOF.
Result<int64_t> Copy(Writer& dst, Reader& src, size_t bufferSize = 64 * 1024);
// Reads the whole stream into memory.
Result<std::string> ReadAll(Reader& src);
// Reads exactly buf.size() bytes; ErrUnexpectedEOF when the stream ends early
// (ErrEOF when it ends before the first byte).
Error ReadFull(Reader& src, std::span<char> buf);

// A reader over a text it owns.
class StringReader final : public ReadSeeker {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  IoResult Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A writer that appends to a text; safe for use from several threads.
class StringWriter final : public Writer {
 public:
  IoResult Write(std::string_view data) override;
  std::string str() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// A writer on a file descriptor it does not own (standard output, standard error).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IoResult Write(std::string_view data) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

// An open file that it owns: read, write, seek, close.
class File final : public ReadCloser, public Writer, public Seeker {
 public:
  static Result<std::unique_ptr<File>> Open(const std::string& path, int flags, int mode = 0600);
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  IoResult Read(std::span<char> buf) override;
  IoResult Write(std::string_view data) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  Error Close() override;
  int Fd() const override { return fd_; }
  const std::string& Name() const { return path_; }
  Result<int64_t> Size() const;

 private:
  int fd_;
  std::string path_;
};

// An error from errno with the operation and path, as Go's *PathError prints: "open /x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum);
// An error from errno alone: "no such file or directory".
Error ErrnoError(int errnum);

}  // namespace kit
