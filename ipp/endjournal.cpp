/*
 * Keeps the ends of jobs in a queue ordered by a rising sequence number, with two indexes, by job
 * id and by job-uuid, that lead to the newest entry of each. Open parses the file into that queue,
 * prunes it and starts one background thread. From then on Record appends lines under mu_, while
 * the thread does the slow work with mu_ released: syncing and compacting. The two sides meet in a
 * few counters: written_ runs ahead of synced_, and linesOnDisk_ tells when to compact. Lookups
 * read memory alone, never the file.
 */
#include "ipp/endjournal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "kit/base/format.hpp"
#include "kit/ioutils/ioutils.hpp"
#include "kit/ioutils/storedfile.hpp"

namespace ipp {

namespace {

// A line is an id, a uuid, a time and a word: far less than this.
constexpr size_t kMaxLineBytes = 256;

kit::Error pathError(const char* op, const std::string& path, int err) {
  return kit::Errorf("%s %s: %s", op, path, std::strerror(err));
}

// A job-uuid as it may stand in a line: printable, no blank.
bool plainToken(const std::string& s) {
  // With at most 200 bytes here, a line with a ten-digit id and time and the longest word takes
  // 10+1+200+1+10+9 = 231 bytes, within the 256 that Open accepts.
  if (s.empty() || s.size() > 200) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

template <typename T>
bool number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be the number: "12x" fails because p stops at the x, and 3000000000 fails
  // for an int32_t as out of range. A minus sign passes, so Open checks the id's sign itself.
  return ec == std::errc{} && p == s.data() + s.size();
}

// The blank belongs to the word, so that a delivered job's line ends right after its time. Each
// word here needs its twin in parseEnd, or Open drops the lines that carry it.
const char* endWord(RecordedEnd end) {
  switch (end) {
    case RecordedEnd::Delivered:
      return "";
    case RecordedEnd::HandedOver:
      return " handed";
    case RecordedEnd::Canceled:
      return " canceled";
    case RecordedEnd::Aborted:
      return " aborted";
    case RecordedEnd::Reopened:
      return " reopened";
  }
  return "";
}

bool parseEnd(std::string_view word, RecordedEnd& out) {
  static const std::pair<std::string_view, RecordedEnd> words[] = {{"handed", RecordedEnd::HandedOver},
                                                                   {"canceled", RecordedEnd::Canceled},
                                                                   {"aborted", RecordedEnd::Aborted},
                                                                   {"reopened", RecordedEnd::Reopened}};
  for (const auto& [w, e] : words) {
    if (w == word) {
      out = e;
      return true;
    }
  }
  return false;
}

kit::Error writeAll(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  // write may take only part of the data or be interrupted by a signal before it takes any; the
  // loop goes on from the first byte not yet taken.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return pathError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Best effort: a folder that can't be opened or synced is passed over without an error. A bare
// file name has no parent path, so the current folder is synced.
void syncFolderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

bool EndIsFinal(const JobEndEntry& e) {
  switch (e.end) {
    case RecordedEnd::Delivered:
    case RecordedEnd::Canceled:
    case RecordedEnd::Aborted:
      return true;
    case RecordedEnd::HandedOver:
      // The same hand-over changes its meaning across a restart: false in the run that recorded
      // it, true once Open has read it back.
      return e.earlierRun;
    case RecordedEnd::Reopened:
      return false;
  }
  return false;
}

bool EndIsNotPrinted(const JobEndEntry& e) { return EndIsFinal(e) && e.end != RecordedEnd::Delivered; }

JobEndJournal::file::~file() {
  if (fd >= 0) ::close(fd);
}

JobEndJournal::JobEndJournal(JobEndOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

JobEndJournal::~JobEndJournal() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that the thread can't miss it between testing its condition and going to
    // sleep. flushLoop looks at it last, so lines still unsynced are synced before join returns.
    stopping_ = true;
    cv_.notify_all();
  }
  if (flusher_.joinable()) flusher_.join();
}

// Runs with mu_ held when called from Record and pruneLocked, so a clock given in the options must
// not call back into the journal.
int64_t JobEndJournal::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count();
}

kit::Result<std::shared_ptr<JobEndJournal>> JobEndJournal::Open(JobEndOptions options) {
  std::shared_ptr<JobEndJournal> j(new JobEndJournal(std::move(options)));
  // Without a path no thread is started; Flush and the destructor recognise this by flusher_ not
  // being joinable.
  if (j->options_.path.empty()) return j;
  const std::string& path = j->options_.path;
  // The newest lines are at the end; a journal many times what it holds (its
  // compaction failed for long, or it is not one) is read from its tail.
  const int64_t cap = static_cast<int64_t>(std::max<size_t>(j->options_.maxEntries, 64)) * 2 * kMaxLineBytes;
  std::string text;
  bool damaged = false;
  if (auto read = kit::ioutils::ReadStoredTail(path, cap); read.err) {
    if (!read.err.Is(kit::ioutils::MissingFile()))
      return {nullptr, kit::Errorf("cannot read the journal of job ends: %w", read.err)};
  } else {
    text = std::move(read.value.text);
    damaged = read.value.cut;
  }
  size_t lines = 0;
  size_t pos = 0;
  // A tail cut from a longer file may begin in the middle of a line, so reading starts after the
  // first newline; without a newline nothing is read.
  if (damaged) pos = text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1;
  std::lock_guard lock(j->mu_);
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
    // a, b and c are the blanks after the id, the uuid and the time. In "12 - 1700000000 handed"
    // they are 2, 4 and 15, so the time is the 10 characters from 5. Without an end word c is
    // npos, and the huge length is clamped to the rest of the line.
    size_t a = line.find(' ');
    size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    size_t c = b == std::string_view::npos ? b : line.find(' ', b + 1);
    entry e;
    e.earlierRun = true;
    std::string_view at = b == std::string_view::npos ? std::string_view() : line.substr(b + 1, c - b - 1);
    // A line that doesn't parse is skipped rather than failing Open; damaged then has the file
    // rewritten without it.
    if (line.size() > kMaxLineBytes || b == std::string_view::npos || !number(line.substr(0, a), e.id) || e.id <= 0 ||
        !number(at, e.at) || (c != std::string_view::npos && !parseEnd(line.substr(c + 1), e.end))) {
      damaged = true;
      continue;
    }
    e.uuid = std::string(line.substr(a + 1, b - a - 1));
    if (e.uuid == "-") e.uuid.clear();
    if (!e.uuid.empty() && !plainToken(e.uuid)) {
      damaged = true;
      continue;
    }
    // Numbers follow the order of the lines, which keeps entries_ sorted by seq for the binary
    // searches in lookupLocked and compact.
    e.seq = j->nextSeq_++;
    j->add(std::move(e));
    // Only what the journal holds is kept while it reads.
    if (j->entries_.size() > j->options_.maxEntries) {
      j->pruneLocked();
      // The count taken after the loop can't show entries dropped here, so this flag is what
      // causes the rewrite.
      damaged = true;
    }
  }
  {
    size_t kept = j->entries_.size();
    j->pruneLocked();
    j->linesOnDisk_ = lines;
    if (damaged || kept != j->entries_.size()) {
      if (kit::Error err = j->rewriteNow()) return {nullptr, err};
    }
  }
  // The thread gets a raw pointer: a shared one would keep the journal alive, and the destructor
  // that ends the thread would never run. It waits for mu_ until Open returns.
  j->flusher_ = std::thread([raw = j.get()] { raw->flushLoop(); });
  return j;
}

void JobEndJournal::add(entry e) {
  // A later end takes over the index; the job's older entry stays in the queue, unreachable, until
  // it is pruned.
  ids_[e.id] = e.seq;
  if (!e.uuid.empty()) uuids_[e.uuid] = e.seq;
  entries_.push_back(std::move(e));
}

void JobEndJournal::pruneLocked() {
  int64_t oldest = nowSeconds() - std::chrono::duration_cast<std::chrono::seconds>(options_.maxAge).count();
  while (!entries_.empty() && (entries_.size() > options_.maxEntries || entries_.front().at < oldest)) {
    const entry& e = entries_.front();
    // An index goes only if it still points at the dropped entry. If job 7 was handed over as seq
    // 1 and delivered as seq 2, dropping seq 1 leaves ids_[7] at 2.
    if (auto it = ids_.find(e.id); it != ids_.end() && it->second == e.seq) ids_.erase(it);
    if (auto it = uuids_.find(e.uuid); !e.uuid.empty() && it != uuids_.end() && it->second == e.seq)
      uuids_.erase(it);
    entries_.pop_front();
  }
}

namespace {

std::string lineOf(int32_t id, const std::string& uuid, int64_t at, RecordedEnd end) {
  return kit::Sprintf("%d %s %d%s\n", id, uuid.empty() ? "-" : uuid, at, endWord(end));
}

}  // namespace

// Only at Open, before the flushing task runs.
kit::Error JobEndJournal::rewriteNow() {
  std::string data;
  for (const entry& e : entries_) data += lineOf(e.id, e.uuid, e.at, e.end);
  file_.reset();
  if (kit::Error err = kit::ioutils::ReplaceFile(options_.path, data, 0600))
    return kit::Errorf("failed to write the journal of job ends. error: %w", err);
  linesOnDisk_ = entries_.size();
  return {};
}

kit::Error JobEndJournal::appendLocked(const entry& e) {
  if (!file_) {
    // Asked before open, since O_CREAT makes the file and the answer would then always be yes.
    bool existed = std::filesystem::exists(options_.path);
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps a pipe
    // there from blocking the caller, who holds mu_.
    int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return pathError("open", options_.path, errno);
    if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return kit::Errorf("%s is not a regular file", options_.path);
    }
    file_ = std::make_shared<file>();
    file_->fd = fd;
    // A new file's name must outlive a power cut as well as its content.
    if (!existed) folderUnsynced_ = true;
  }
  if (kit::Error err = writeAll(file_->fd, lineOf(e.id, e.uuid, e.at, e.end), options_.path)) return err;
  linesOnDisk_++;
  written_ = e.seq;
  return {};
}

// The newest entries into a new file, written and flushed with the lock
// released; the lines recorded meanwhile follow them before the rename.
kit::Error JobEndJournal::compact(std::unique_lock<std::mutex>& lock) {
  std::string data;
  for (const entry& e : entries_) data += lineOf(e.id, e.uuid, e.at, e.end);
  // The highest number given out so far; entries above it were recorded while the lock was
  // released.
  uint64_t snapshot = nextSeq_ - 1;
  lock.unlock();
  std::string tmp = options_.path + ".new";
  ::unlink(tmp.c_str());
  auto fresh = std::make_shared<file>();
  // O_EXCL demands a new file, which is why a leftover from an interrupted compaction is removed
  // first.
  fresh->fd = ::open(tmp.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  kit::Error err;
  if (fresh->fd < 0) {
    err = pathError("open", tmp, errno);
  } else if (!(err = writeAll(fresh->fd, data, tmp)) && ::fdatasync(fresh->fd) != 0) {
    err = pathError("sync", tmp, errno);
  }
  lock.lock();
  if (!err) {
    // With a snapshot of 10 and ends 11 and 12 recorded meanwhile, this finds 11, and both lines
    // are copied. They also went to the old file, so a failed compaction loses neither.
    auto from = std::upper_bound(entries_.begin(), entries_.end(), snapshot,
                                 [](uint64_t s, const entry& e) { return s < e.seq; });
    std::string later;
    for (auto it = from; it != entries_.end(); ++it) later += lineOf(it->id, it->uuid, it->at, it->end);
    err = writeAll(fresh->fd, later, tmp);
  }
  // Done under mu_, so that no line can reach the old file between the copying of the later ones
  // and the switch of file_.
  if (!err && ::rename(tmp.c_str(), options_.path.c_str()) != 0) err = pathError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return kit::Errorf("failed to write the journal of job ends. error: %w", err);
  }
  file_ = fresh;
  linesOnDisk_ = entries_.size();
  folderUnsynced_ = true;
  // The lines recorded since the snapshot are in the new file but not yet on disk.
  synced_ = std::min(synced_, snapshot);
  return {};
}

void JobEndJournal::flushLoop() {
  std::unique_lock lock(mu_);
  // With 4096 entries kept, compaction starts at 8192 lines; if it fails there, the next try comes
  // at 12288 rather than at once in a tight loop.
  size_t compactAt = 2 * options_.maxEntries;
  auto needCompact = [&] { return linesOnDisk_ >= compactAt; };
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || written_ > synced_ || folderUnsynced_ || needCompact(); });
    if (needCompact()) {
      if (kit::Error err = compact(lock)) {
        flushErr_ = err;
        // Tried again once as many more lines have come.
        compactAt = linesOnDisk_ + options_.maxEntries;
      } else {
        compactAt = 2 * options_.maxEntries;
      }
      continue;
    }
    if (written_ > synced_ || folderUnsynced_) {
      std::shared_ptr<file> f = file_;
      // Taken before the lock is released: a line appended during the sync may not be covered by
      // it, so it stays above synced_ and gets another pass.
      uint64_t target = written_;
      bool folder = folderUnsynced_;
      // Cleared before unlocking, so that a file created during the sync can set it again without
      // being overlooked.
      folderUnsynced_ = false;
      lock.unlock();
      kit::Error err;
      if (f && f->fd >= 0 && ::fdatasync(f->fd) != 0) err = pathError("sync", options_.path, errno);
      if (folder) syncFolderOf(options_.path);
      lock.lock();
      // Moves on after a failed sync as well, so that Flush wakes and returns the error in
      // flushErr_ instead of waiting forever.
      synced_ = std::max(synced_, target);
      flushErr_ = err;
      cv_.notify_all();
      continue;
    }
    if (stopping_) return;
  }
}

kit::Error JobEndJournal::Record(int32_t ippJobID, const std::string& jobUUID, RecordedEnd end) {
  std::lock_guard lock(mu_);
  // A uuid with a blank would shift the fields of its line, so one that isn't a plain token is
  // dropped and the job can be found by its id alone.
  entry e{ippJobID, plainToken(jobUUID) ? jobUUID : std::string(), nowSeconds(), end, false, nextSeq_++};
  add(e);
  pruneLocked();
  if (options_.path.empty()) return {};
  // If this fails, the end still stands in memory and lookups in this run answer with it.
  kit::Error err = appendLocked(e);
  cv_.notify_all();
  return err;
}

kit::Error JobEndJournal::Flush() {
  std::unique_lock lock(mu_);
  if (!flusher_.joinable()) return {};
  // Only lines written before the call are waited for, so steady recording by others can't hold
  // the caller back.
  uint64_t target = written_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return synced_ >= target && !folderUnsynced_; });
  return flushErr_;
}

// Needs mu_ held and exactly one of the two maps; id or uuid is read to match the map given.
std::optional<JobEndEntry> JobEndJournal::lookupLocked(const std::map<int32_t, uint64_t>* ids,
                                                       const std::map<std::string, uint64_t>* uuids, int32_t id,
                                                       const std::string& uuid) const {
  uint64_t seq = 0;
  if (ids) {
    auto it = ids->find(id);
    if (it == ids->end()) return std::nullopt;
    seq = it->second;
  } else {
    auto it = uuids->find(uuid);
    if (it == uuids->end()) return std::nullopt;
    seq = it->second;
  }
  auto e = std::lower_bound(entries_.begin(), entries_.end(), seq,
                            [](const entry& x, uint64_t s) { return x.seq < s; });
  if (e == entries_.end() || e->seq != seq) return std::nullopt;
  return JobEndEntry{e->end, e->earlierRun, !e->uuid.empty() && spoolerPending_.contains(e->uuid)};
}

void JobEndJournal::SetSpoolerPending(const std::string& jobUUID, bool pending) {
  // Entries without a uuid are never reported as pending, so an empty mark would have no use.
  if (jobUUID.empty()) return;
  std::lock_guard lock(mu_);
  if (pending)
    spoolerPending_.insert(jobUUID);
  else
    spoolerPending_.erase(jobUUID);
}

std::optional<JobEndEntry> JobEndJournal::EndOfID(int32_t ippJobID) const {
  std::lock_guard lock(mu_);
  return lookupLocked(&ids_, nullptr, ippJobID, "");
}

std::optional<JobEndEntry> JobEndJournal::EndOfUUID(const std::string& jobUUID) const {
  if (jobUUID.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  return lookupLocked(nullptr, &uuids_, 0, jobUUID);
}

bool JobEndJournal::HasID(int32_t ippJobID) const {
  auto e = EndOfID(ippJobID);
  // A job delivered and then recorded with another end gives false, since only its newest entry is
  // looked at.
  return e && e->end == RecordedEnd::Delivered;
}

bool JobEndJournal::HasUUID(const std::string& jobUUID) const {
  auto e = EndOfUUID(jobUUID);
  return e && e->end == RecordedEnd::Delivered;
}

std::vector<std::string> JobEndJournal::EarlierEndsNotPrinted() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [uuid, seq] : uuids_) {
    // Calls lookupLocked because EndOfUUID would lock mu_ a second time. A job that got a new end
    // in this run drops out, as its index now leads to an entry with earlierRun false.
    auto e = lookupLocked(nullptr, &uuids_, 0, uuid);
    if (e && e->earlierRun && EndIsNotPrinted(*e)) out.push_back(uuid);
  }
  return out;
}

size_t JobEndJournal::Size() const {
  std::lock_guard lock(mu_);
  // Counts entries, not jobs: those replaced by a later end are included until pruned.
  return entries_.size();
}

int32_t JobEndJournal::HighestID() const {
  std::lock_guard lock(mu_);
  // The map is sorted by id, so its last key is the highest; ids whose entries were pruned no
  // longer count.
  return ids_.empty() ? 0 : ids_.rbegin()->first;
}

}  // namespace ipp
