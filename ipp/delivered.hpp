// The journal of delivered jobs: which IPP jobs reached the print server, kept on disk for later runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace ipp {

struct DeliveredOptions {
  // The journal's file; empty keeps it in memory only.
  std::string path;
  // Entries kept: CUPS asks after a job again only when its back end missed
  // the answer (the service stopped under it) or the scheduler sends the job
  // again after a restart of its own, which may come days later.
  size_t maxEntries = 2048;
  std::chrono::system_clock::duration maxAge = std::chrono::hours(24 * 30);
  // The clock of the entries' age; the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> now;
};

// One line per delivered job, "<ipp job id> <job-uuid or -> <unix seconds>\n",
// appended and flushed before the job is answered as completed; only whole
// lines count, so that a line a crash cut off names no job. The file is
// rewritten (crash-safe) with the newest entries once it holds twice as many
// as it keeps.
class DeliveredJournal {
 public:
  // Reads the journal at options.path; a missing file is an empty journal.
  static kit::Result<std::shared_ptr<DeliveredJournal>> Open(DeliveredOptions options);
  ~DeliveredJournal();
  DeliveredJournal(const DeliveredJournal&) = delete;
  DeliveredJournal& operator=(const DeliveredJournal&) = delete;

  // Records the job as delivered; the entry is on disk when this returns without error.
  kit::Error Record(int32_t ippJobID, const std::string& jobUUID);
  bool HasID(int32_t ippJobID) const;
  // False for an empty uuid.
  bool HasUUID(const std::string& jobUUID) const;
  size_t Size() const;

 private:
  struct entry {
    int32_t id = 0;
    std::string uuid;
    int64_t at = 0;  // unix seconds
  };
  explicit DeliveredJournal(DeliveredOptions options);
  void add(entry e);
  // Drops entries past the count and age limits.
  void pruneLocked();
  kit::Error rewriteLocked();
  kit::Error appendLocked(const entry& e);
  int64_t nowSeconds() const;

  DeliveredOptions options_;
  mutable std::mutex mu_;
  std::deque<entry> entries_;  // oldest first
  std::map<int32_t, size_t> ids_;
  std::map<std::string, size_t> uuids_;
  size_t linesOnDisk_ = 0;
  int fd_ = -1;
};

}  // namespace ipp
