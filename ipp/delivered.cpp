/*
 * Remembers which jobs were delivered, by job id and by UUID, in memory and, if a path is set, in
 * a text file with one line per job: id, UUID or "-", and time in seconds. Open loads the file,
 * drops what is too old or too much and rewrites it if anything was damaged or dropped. Record
 * adds to memory first, then appends a synced line, or rewrites the file once it has grown too
 * long. Lookups use counted indexes in memory and never touch the file; a mutex guards the shared
 * state.
 */
#include "ipp/delivered.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/base/format.hpp"
#include "kit/ioutils/ioutils.hpp"

namespace ipp {

namespace {

kit::Error pathError(const char* op, const std::string& path, int err) {
  return kit::Errorf("%s %s: %s", op, path, std::strerror(err));
}

// A job-uuid as it may stand in a line: printable, no blank.
bool plainToken(const std::string& s) {
  // Blanks separate the fields of a line and a newline ends it, so a UUID containing either would
  // break the file's format.
  if (s.empty() || s.size() > 200) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

template <typename T>
bool number(std::string_view s, T& out) {
  // The whole text must be the number: "12x" fails because parsing stops before the x, and a value
  // too large for T fails through ec.
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

}  // namespace

DeliveredJournal::DeliveredJournal(DeliveredOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

DeliveredJournal::~DeliveredJournal() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t DeliveredJournal::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count();
}

kit::Result<std::shared_ptr<DeliveredJournal>> DeliveredJournal::Open(DeliveredOptions options) {
  std::shared_ptr<DeliveredJournal> j(new DeliveredJournal(std::move(options)));
  if (j->options_.path.empty()) return j;
  const std::string& path = j->options_.path;
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    } else if (std::error_code ec; std::filesystem::exists(path, ec)) {
      // A missing file is an empty journal, but one that exists and cannot be read is an error;
      // otherwise delivered jobs would pass for unknown ones.
      return {nullptr, kit::Errorf("cannot read the journal of delivered jobs %s", path)};
    }
  }
  size_t lines = 0;
  bool damaged = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without its end was cut off by a crash: it names no job.
    if (nl == std::string::npos) {
      damaged = true;
      break;
    }
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    lines++;
    // For "12 abc 1700000000" a is 2 and b is 6, giving id 12, UUID "abc" and the time from
    // position 7 on. A further blank makes the time unreadable and the line damaged.
    size_t a = line.find(' ');
    size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    entry e;
    if (b == std::string_view::npos || !number(line.substr(0, a), e.id) || e.id <= 0 ||
        !number(line.substr(b + 1), e.at)) {
      damaged = true;
      continue;
    }
    e.uuid = std::string(line.substr(a + 1, b - a - 1));
    if (e.uuid == "-") e.uuid.clear();
    if (!e.uuid.empty() && !plainToken(e.uuid)) {
      damaged = true;
      continue;
    }
    j->add(std::move(e));
  }
  // The methods ending in Locked expect mu_ to be held, even though nobody else has the journal
  // yet.
  std::lock_guard lock(j->mu_);
  size_t kept = j->entries_.size();
  j->pruneLocked();
  j->linesOnDisk_ = lines;
  if (damaged || kept != j->entries_.size()) {
    if (kit::Error err = j->rewriteLocked()) return {nullptr, err};
  }
  return j;
}

void DeliveredJournal::add(entry e) {
  // Counts, not flags, since an id may be recorded twice: when the older entry is pruned the count
  // falls from 2 to 1 and HasID still finds it.
  ids_[e.id]++;
  if (!e.uuid.empty()) uuids_[e.uuid]++;
  entries_.push_back(std::move(e));
}

void DeliveredJournal::pruneLocked() {
  int64_t oldest = nowSeconds() - std::chrono::duration_cast<std::chrono::seconds>(options_.maxAge).count();
  while (!entries_.empty() && (entries_.size() > options_.maxEntries || entries_.front().at < oldest)) {
    // A reference into the front entry, so both indexes must be updated before pop_front destroys
    // it.
    const entry& e = entries_.front();
    if (auto it = ids_.find(e.id); it != ids_.end() && --it->second == 0) ids_.erase(it);
    if (auto it = uuids_.find(e.uuid); !e.uuid.empty() && it != uuids_.end() && --it->second == 0) uuids_.erase(it);
    entries_.pop_front();
  }
}

kit::Error DeliveredJournal::rewriteLocked() {
  std::string data;
  for (const entry& e : entries_) data += kit::Sprintf("%d %s %d\n", e.id, e.uuid.empty() ? "-" : e.uuid, e.at);
  // Closed first, so that the next append opens the new file by its path and does not go on
  // writing to the replaced one.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (kit::Error err = kit::ioutils::ReplaceFile(options_.path, data, 0600))
    return kit::Errorf("failed to write the journal of delivered jobs. error: %w", err);
  linesOnDisk_ = entries_.size();
  return {};
}

kit::Error DeliveredJournal::appendLocked(const entry& e) {
  if (fd_ < 0) {
    bool existed = std::filesystem::exists(options_.path);
    fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return pathError("open", options_.path, errno);
    // A new file's name must outlive a power cut as well as its content.
    if (!existed) {
      std::string dir = std::filesystem::path(options_.path).parent_path().string();
      int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
      }
    }
  }
  std::string line = kit::Sprintf("%d %s %d\n", e.id, e.uuid.empty() ? "-" : e.uuid, e.at);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    // A signal may interrupt the write before any byte is taken; a short write is carried on from
    // done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return pathError("write", options_.path, errno);
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd_) != 0) return pathError("sync", options_.path, errno);
  linesOnDisk_++;
  return {};
}

kit::Error DeliveredJournal::Record(int32_t ippJobID, const std::string& jobUUID) {
  entry e{ippJobID, plainToken(jobUUID) ? jobUUID : std::string(), nowSeconds()};
  std::lock_guard lock(mu_);
  add(e);
  pruneLocked();
  if (options_.path.empty()) return {};
  // With maxEntries 1000 the file grows to 2000 lines, and the next Record rewrites it with at
  // most 1000. The new entry is already in memory by then, so the rewrite includes it.
  if (linesOnDisk_ >= 2 * options_.maxEntries) return rewriteLocked();
  return appendLocked(e);
}

bool DeliveredJournal::HasID(int32_t ippJobID) const {
  std::lock_guard lock(mu_);
  return ids_.contains(ippJobID);
}

bool DeliveredJournal::HasUUID(const std::string& jobUUID) const {
  if (jobUUID.empty()) return false;
  std::lock_guard lock(mu_);
  return uuids_.contains(jobUUID);
}

size_t DeliveredJournal::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace ipp
