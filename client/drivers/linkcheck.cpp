#include "client/drivers/linkcheck.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "kit/base/format.hpp"

namespace client::drivers {

// Not in an anonymous namespace: LinkCheck's resolver derives from it.
namespace linkwalk {

namespace fs = std::filesystem;

// A folder held open by its descriptor (O_PATH: nothing is read through it).
class Dir {
 public:
  Dir() = default;
  explicit Dir(int fd) : fd_(fd) {}
  Dir(Dir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Dir& operator=(Dir&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // The folder name inside this one, not through a link.
  Dir Sub(const char* name) const { return Dir(::openat(fd_, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); }
  Dir Dup() const { return Dir(::fcntl(fd_, F_DUPFD_CLOEXEC, 0)); }
  // The folder at a relative path that holds only "..", which never follows a link.
  Dir At(const char* path) const { return Dir(::openat(fd_, path, O_PATH | O_DIRECTORY | O_CLOEXEC)); }
  // The folder at a relative path of plain names, none of them a link; an
  // invalid one when a part is not a real folder or the system cannot tell.
  Dir Beneath(const char* path) const {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    return Dir(static_cast<int>(::syscall(SYS_openat2, fd_, path, &how, sizeof how)));
  }

 private:
  int fd_ = -1;
};

enum class Verdict { Below, Outside, Loop, TooComplex, Unreadable };

// Follows the links of an unpacked archive on disk, one part of a path at a
// time: each part is looked up in the folder reached so far (fstatat,
// readlinkat, openat on its descriptor), so a step costs the same at any depth
// and no path length limit applies. Every part read of every resolution ("."
// and empty ones too) is charged to one budget, which bounds the work an
// archive can cause whatever its links do; the budget lasts for far more links
// than any driver package holds.
class LinkResolver {
 public:
  static constexpr int64_t kSteps = 250000;
  static constexpr int kHops = 40;  // as many as the system follows in one path

  explicit LinkResolver(const fs::path& root) : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

  // Where the link at rel (below root) leads, as the disk now is.
  Verdict Resolve(const std::string& rel) {
    if (!root_.ok()) return Verdict::Unreadable;
    const fs::path path(rel);
    const fs::path parent = path.parent_path();
    int hops = kHops;
    Place at;
    // Links that share a folder share its walk: the writer makes every folder
    // on an entry's way a real one and never replaces one that holds something
    // (this link, for one), so a folder reached without following a link stays
    // where it is for the rest of the extraction.
    if (memoOk_ && memoParent_ == parent.native()) {
      at = memo_.Copy();
    } else {
      memoOk_ = false;
      at = Place{root_.Dup()};
      if (Verdict v = walk(at, parent.native(), hops); v != Verdict::Below) return v;
      if (!at.followed) {
        memo_ = at.Copy();
        memoParent_ = parent.native();
        memoOk_ = true;
      }
    }
    return walk(at, path.filename().native(), hops);
  }

  // Forgets the folder it keeps for the next link.
  void Forget() { memoOk_ = false; }

 private:
  // A place below root: the deepest real folder reached, its depth, and how
  // many parts past it name nothing on disk (or lie under a file), which are
  // followed by their names alone.
  struct Place {
    Dir dir;
    int64_t depth = 0;
    int64_t missing = 0;
    bool followed = false;  // a link was followed on the way here

    Place Copy() const { return Place{dir.Dup(), depth, missing, followed}; }
  };

  // The parts of a relative path as the system reads them, "." and the empty
  // ones between slashes included: each is charged when it is walked, so the
  // budget bounds the reading of a target as well as the steps on disk.
  static std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.empty()) return parts;
    for (size_t from = 0;;) {
      size_t slash = path.find('/', from);
      parts.push_back(path.substr(from, slash == std::string_view::npos ? slash : slash - from));
      if (slash == std::string_view::npos) return parts;
      from = slash + 1;
    }
  }

  Verdict walk(Place& at, std::string_view rest, int& hops) {
    const std::vector<std::string_view> parts = split(rest);
    size_t plainFrom = 0;  // a run that failed is walked step by step to its end
    for (size_t i = 0; i < parts.size();) {
      if (size_t n = i >= plainFrom ? skipRun(at, parts, i, plainFrom) : 0; n > 0) {
        i += n;
        if (steps_ < 0) return Verdict::TooComplex;
        continue;
      }
      if (--steps_ < 0) return Verdict::TooComplex;
      const std::string_view part = parts[i++];
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (at.missing > 0) {
          --at.missing;
        } else if (at.depth == 0) {
          return Verdict::Outside;
        } else {
          // The parent of a real folder reached through real folders is the
          // one it was reached from.
          Dir up = at.dir.Sub("..");
          if (!up.ok()) return Verdict::Unreadable;
          at.dir = std::move(up);
          --at.depth;
        }
        continue;
      }
      if (at.missing > 0) {
        ++at.missing;
        continue;
      }
      const std::string s(part);
      struct stat st {};
      if (::fstatat(at.dir.fd(), s.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) return Verdict::Unreadable;
        ++at.missing;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        Dir down = at.dir.Sub(s.c_str());
        if (!down.ok()) return Verdict::Unreadable;
        at.dir = std::move(down);
        ++at.depth;
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        ++at.missing;
        continue;
      }
      if (--hops < 0) return Verdict::Loop;
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = ::readlinkat(at.dir.fd(), s.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) return Verdict::Unreadable;
      target.resize(static_cast<size_t>(n));
      if (target.empty() || target.front() == '/') return Verdict::Outside;
      at.followed = true;
      if (Verdict v = walk(at, target, hops); v != Verdict::Below) return v;
    }
    return Verdict::Below;
  }

  // Deep archives hold long runs of plain folders and of "..": the system
  // walks such a run in one call far faster than one call a part. Takes the
  // run of parts from i that are all real folders (not links) or all "..",
  // within the place's depth, in as few calls as the path length limit
  // allows, the run's last part left to the step by step walk (it may be a
  // link to follow or a file); the number of parts taken, 0 when none. Each
  // call is charged to the budget with its share of the parts.
  size_t skipRun(Place& at, const std::vector<std::string_view>& parts, size_t i, size_t& plainFrom) {
    if (at.missing > 0) return 0;
    const bool up = parts[i] == "..";
    size_t taken = 0;
    while (i + taken + 1 < parts.size()) {
      std::string chunk;
      size_t k = 0;
      for (size_t j = i + taken; j + 1 < parts.size() && (parts[j] == "..") == up && !isDot(parts[j]); ++j) {
        if (up && static_cast<int64_t>(k) >= at.depth) break;
        if (chunk.size() + parts[j].size() + 1 > kChunkBytes) break;
        if (!chunk.empty()) chunk += '/';
        chunk += parts[j];
        ++k;
      }
      if (k < 2) break;
      steps_ -= 1 + static_cast<int64_t>(k) / 64;
      Dir next = up ? at.dir.At(chunk.c_str()) : at.dir.Beneath(chunk.c_str());
      if (!next.ok()) {
        plainFrom = i + taken + k;
        break;
      }
      at.dir = std::move(next);
      at.depth += up ? -static_cast<int64_t>(k) : static_cast<int64_t>(k);
      taken += k;
    }
    return taken;
  }

  // "." and empty parts stay out of runs: each is charged a whole step.
  static bool isDot(std::string_view part) { return part.empty() || part == "."; }

  static constexpr size_t kChunkBytes = 3072;

  Dir root_;
  int64_t steps_ = kSteps;
  Place memo_;
  std::string memoParent_;
  bool memoOk_ = false;
};

std::string verdictError(Verdict v, const std::string& rel, const std::string& dest) {
  switch (v) {
    case Verdict::Below:
      return "";
    case Verdict::Outside:
      return kit::Sprintf("zip: link %q leads outside %s", rel, dest);
    case Verdict::Loop:
      return kit::Sprintf("zip: link %q passes through more than %d links", rel, LinkResolver::kHops);
    case Verdict::TooComplex:
      return kit::Sprintf("zip: the archive is too complex: its links take more than %d steps to follow",
                          LinkResolver::kSteps);
    case Verdict::Unreadable:
      break;
  }
  return kit::Sprintf("zip: link %q cannot be followed on disk", rel);
}

}  // namespace linkwalk

using linkwalk::Verdict;
namespace fs = std::filesystem;

class LinkCheck::resolver : public linkwalk::LinkResolver {
 public:
  using LinkResolver::LinkResolver;
};

LinkCheck::LinkCheck(const fs::path& root) : resolver_(std::make_unique<resolver>(root)) {}
LinkCheck::~LinkCheck() = default;

kit::Error LinkCheck::check(const std::string& rel, const std::string& dest) {
  Verdict v = resolver_->Resolve(rel);
  if (v == Verdict::Below) return {};
  return kit::Error::New(linkwalk::verdictError(v, rel, dest));
}

kit::Error LinkCheck::Add(const std::string& rel, const std::string& dest) {
  links_.push_back(rel);
  return check(rel, dest);
}

kit::Error LinkCheck::All(const std::string& dest) {
  resolver_->Forget();
  for (const auto& rel : links_) {
    if (auto err = check(rel, dest)) return err;
  }
  return {};
}

}  // namespace client::drivers
