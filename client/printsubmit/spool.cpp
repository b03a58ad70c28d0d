#include "client/printsubmit/spool.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kit/ioutils/ioutils.hpp"

namespace client::printsubmit {

namespace {

// Reads the file with pread at a position of its own.
class spoolReader final : public kit::ReadSeeker {
 public:
  spoolReader(std::shared_ptr<SpoolFile> owner, int fd, int64_t size)
      : owner_(std::move(owner)), fd_(fd), size_(size) {}

  kit::IoResult Read(std::span<char> buf) override {
    if (pos_ >= size_) return {0, kit::ErrEOF};
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - pos_));
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), want, pos_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, kit::PathError("read", owner_->Path(), errno)};
      if (n == 0) return {0, kit::ErrUnexpectedEOF};  // the file shrank under us
      pos_ += n;
      return {static_cast<size_t>(n), pos_ >= size_ ? kit::ErrEOF : kit::Error()};
    }
  }

  kit::Result<int64_t> Seek(int64_t offset, kit::Whence whence) override {
    int64_t base = whence == kit::Whence::Start ? 0 : whence == kit::Whence::Current ? pos_ : size_;
    if (base + offset < 0) return kit::Error::New("seek: negative position");
    pos_ = base + offset;
    return pos_;
  }

 private:
  std::shared_ptr<SpoolFile> owner_;
  int fd_;
  int64_t size_;
  int64_t pos_ = 0;
};

}  // namespace

kit::Result<std::shared_ptr<SpoolFile>> SpoolFile::Create(kit::Reader& src, const std::string& folder) {
  auto file = kit::ioutils::CopyToTempFile(src, folder, std::string(SpoolFilePattern));
  if (file.err) return file.err;
  return std::shared_ptr<SpoolFile>(new SpoolFile(std::move(file.value)));
}

SpoolFile::~SpoolFile() { (void)Remove(); }

kit::Result<int64_t> SpoolFile::Size() const { return file_->Size(); }

std::shared_ptr<kit::ReadSeeker> SpoolFile::NewReader(int64_t size) {
  return std::make_shared<spoolReader>(shared_from_this(), file_->Fd(), size);
}

kit::Error SpoolFile::Remove() {
  std::lock_guard lock(mu_);
  if (removed_) return {};
  removed_ = true;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return kit::PathError("remove", path_, errno);
  return {};
}

}  // namespace client::printsubmit
