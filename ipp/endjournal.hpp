// The journal of job ends: how each IPP job ended (delivered, handed over, not printed), kept on disk for later runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace ipp {

struct JobEndOptions {
  // The journal's file; empty keeps it in memory only.
  std::string path;
  // Entries kept: CUPS asks after a job again only when its back end missed
  // the answer (the service stopped under it) or the scheduler sends the job
  // again after a restart of its own, which may come days later. A job takes
  // two entries when its hand-over is recorded before its delivery.
  size_t maxEntries = 4096;
  std::chrono::system_clock::duration maxAge = std::chrono::hours(24 * 30);
  // The clock of the entries' age; the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> now;
};

enum class RecordedEnd {
  Delivered,   // the print server answered that it holds the job
  HandedOver,  // the whole document went out; the print server's answer is not known yet
  Canceled,    // not printed: declined or cancelled
  Aborted,     // not printed: failed, or its sign-in could not be asked for
  Reopened,    // a hand-over the print server refused for want of sign-in: the job waits again
};

// The last end recorded for a job.
struct JobEndEntry {
  RecordedEnd end = RecordedEnd::Delivered;
  // Read from the file at Open: an earlier run recorded it.
  bool earlierRun = false;
  // An end not printed that the local print spooler is being told of
  // (SetSpoolerPending); held from its pollers until then.
  bool spoolerPending = false;
};

// True for an end after which the job is never sent again: a hand-over only
// once the run that made it has gone, since this run still learns its answer.
bool EndIsFinal(const JobEndEntry& e);
// True for an end that is final and not known to be printed.
bool EndIsNotPrinted(const JobEndEntry& e);

// One line per end, "<ipp job id> <job-uuid or -> <unix seconds>[ <end>]\n"
// (no end word: delivered, as lines of earlier releases are); the last line of
// a job counts, and only whole lines count, so that a line a crash cut off
// names no job. A line reaches the kernel before Record returns, so that no
// death of the process loses it; the flush to disk runs on a task of its own,
// in batches, so that a slow disk holds up no caller. The file is rewritten
// (crash-safe, on that task too) with the newest entries once it holds twice
// as many as it keeps.
class JobEndJournal {
 public:
  // Reads the journal at options.path; a missing file is an empty journal.
  static kit::Result<std::shared_ptr<JobEndJournal>> Open(JobEndOptions options);
  // Flushes what is recorded.
  ~JobEndJournal();
  JobEndJournal(const JobEndJournal&) = delete;
  JobEndJournal& operator=(const JobEndJournal&) = delete;

  // Records the job's end; it is in the file (not yet on disk) when this returns without error.
  kit::Error Record(int32_t ippJobID, const std::string& jobUUID, RecordedEnd end = RecordedEnd::Delivered);
  std::optional<JobEndEntry> EndOfID(int32_t ippJobID) const;
  // None for an empty uuid.
  std::optional<JobEndEntry> EndOfUUID(const std::string& jobUUID) const;
  // Delivered is the job's last end.
  bool HasID(int32_t ippJobID) const;
  bool HasUUID(const std::string& jobUUID) const;
  // Marks the jobs of a job-uuid while the local print spooler is being told
  // of their end, and clears the mark; kept in memory only.
  void SetSpoolerPending(const std::string& jobUUID, bool pending);
  // The job-uuids whose last end an earlier run recorded as not printed or handed over.
  std::vector<std::string> EarlierEndsNotPrinted() const;
  size_t Size() const;
  // The highest job id it holds; 0 when it holds none.
  int32_t HighestID() const;
  // Waits until everything recorded so far is on disk.
  kit::Error Flush();

 private:
  struct entry {
    int32_t id = 0;
    std::string uuid;
    int64_t at = 0;  // unix seconds
    RecordedEnd end = RecordedEnd::Delivered;
    bool earlierRun = false;
    uint64_t seq = 0;
  };
  // The open file; shared with the flushing task, so that a rewrite may replace it meanwhile.
  struct file {
    int fd = -1;
    ~file();
  };
  explicit JobEndJournal(JobEndOptions options);
  void add(entry e);
  // Drops entries past the count and age limits.
  void pruneLocked();
  kit::Error rewriteNow();
  kit::Error appendLocked(const entry& e);
  kit::Error compact(std::unique_lock<std::mutex>& lock);
  void flushLoop();
  int64_t nowSeconds() const;
  std::optional<JobEndEntry> lookupLocked(const std::map<int32_t, uint64_t>* ids,
                                          const std::map<std::string, uint64_t>* uuids, int32_t id,
                                          const std::string& uuid) const;

  JobEndOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<entry> entries_;  // oldest first, by seq
  std::map<int32_t, uint64_t> ids_;  // the seq of each job's last entry
  std::map<std::string, uint64_t> uuids_;
  std::set<std::string> spoolerPending_;
  uint64_t nextSeq_ = 1;
  size_t linesOnDisk_ = 0;
  std::shared_ptr<file> file_;
  bool folderUnsynced_ = false;
  uint64_t written_ = 0;  // the seq of the last line written
  uint64_t synced_ = 0;   // the seq up to which the file is on disk
  kit::Error flushErr_;
  bool stopping_ = false;
  std::thread flusher_;
};

}  // namespace ipp
