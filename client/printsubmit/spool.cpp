/*
 * Keeps a job's document on disk as a shared SpoolFile and deletes it once, on request or when the
 * last holder lets go. Readers share the file's descriptor but each keeps its own position, and
 * each holds the SpoolFile alive. A separate sweep deletes matching files that no process is seen
 * to hold open.
 */
#include "client/printsubmit/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "kit/ioutils/ioutils.hpp"
#include "kit/ioutils/storedfile.hpp"

namespace client::printsubmit {

namespace {

// Reads the file with pread at a position of its own.
class spoolReader final : public kit::ReadSeeker {
 public:
  spoolReader(std::shared_ptr<SpoolFile> owner, int fd, int64_t size)
      : owner_(std::move(owner)), fd_(fd), size_(size) {}

  kit::IoResult Read(std::span<char> buf) override {
    if (pos_ >= size_) return {0, kit::ErrEOF};
    // Capped at what is left of size_: with size_ 10, pos_ 8 and a 4096-byte buffer, 2 bytes are
    // asked for, and if both come they are returned together with ErrEOF.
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

  // A position past the end is accepted; the next Read then answers ErrEOF.
  kit::Result<int64_t> Seek(int64_t offset, kit::Whence whence) override {
    int64_t base = whence == kit::Whence::Start ? 0 : whence == kit::Whence::Current ? pos_ : size_;
    if (base + offset < 0) return kit::Error::New("seek: negative position");
    pos_ = base + offset;
    return pos_;
  }

 private:
  // Keeps fd_ open, since the descriptor belongs to the SpoolFile and is only borrowed here.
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

kit::Result<std::shared_ptr<SpoolFile>> SpoolFile::Open(const std::string& path) {
  auto fd = kit::ioutils::OpenStoredFile(path, O_RDWR);
  if (fd.err) return fd.err;
  return std::shared_ptr<SpoolFile>(new SpoolFile(std::make_unique<kit::File>(fd.value, path)));
}

SpoolFile::~SpoolFile() { (void)Remove(); }

// Sets the flag that Remove checks, so the destructor's call does nothing either; the descriptor
// stays open for readers.
void SpoolFile::Detach() {
  std::lock_guard lock(mu_);
  removed_ = true;
}

kit::Result<int64_t> SpoolFile::Size() const { return file_->Size(); }

// shared_from_this needs a shared_ptr owner, which Create and Open provide.
std::shared_ptr<kit::ReadSeeker> SpoolFile::NewReader(int64_t size) {
  return std::make_shared<spoolReader>(shared_from_this(), file_->Fd(), size);
}

kit::Error SpoolFile::Remove() {
  std::lock_guard lock(mu_);
  if (removed_) return {};
  // Set before the unlink, so a failed deletion is reported once and not tried again by the
  // destructor.
  removed_ = true;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return kit::PathError("remove", path_, errno);
  return {};
}

namespace {

// Prefix and suffix must stay equal to the parts of SpoolFilePattern around its star.
constexpr std::string_view kSpoolPrefix = "zt-nimbra-print-client.";
constexpr std::string_view kSpoolSuffix = ".tmp";

// The files that live processes hold open, by device and inode.
std::set<std::pair<dev_t, ino_t>> filesHeldOpen() {
  std::set<std::pair<dev_t, ino_t>> held;
  DIR* proc = ::opendir("/proc");
  if (!proc) return held;
  while (dirent* p = ::readdir(proc)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // ended meanwhile, or not ours to look at
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      // stat follows the descriptor's link to the open file, so the match is by identity and not
      // by path.
      if (::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) held.emplace(st.st_dev, st.st_ino);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return held;
}

}  // namespace

bool IsSpoolFileName(std::string_view name) {
  // Strictly longer, so at least one character stands for the star: 23 + 4 makes 27, and the
  // shortest accepted name has 28.
  return name.size() > kSpoolPrefix.size() + kSpoolSuffix.size() && name.starts_with(kSpoolPrefix) &&
         name.ends_with(kSpoolSuffix);
}

std::vector<std::string> RemoveLeftoverSpoolFiles(const std::string& folder) {
  std::string dir = folder.empty() ? kit::ioutils::TempDir() : folder;
  std::vector<std::string> candidates;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (IsSpoolFileName(e->d_name)) candidates.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  std::vector<std::string> removed;
  if (candidates.empty()) return removed;
  // Taken after the folder is listed: a file created and held since then is no candidate, whereas
  // the reverse order could list it yet miss its holder.
  auto held = filesHeldOpen();
  for (const auto& path : candidates) {
    struct stat st {};
    // lstat does not follow symbolic links, so a link with a matching name is skipped as not a
    // regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (held.contains({st.st_dev, st.st_ino})) continue;  // a live process's job
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

}  // namespace client::printsubmit
