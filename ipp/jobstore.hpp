// The job store: the IPP jobs the operations accept, by IPP job id, with the ids it hands out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ipp/job.hpp"
#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace ipp {

// Jobs enter and leave the store as copies; the referenced parts (media,
// document reader, requests) are shared between the copies.
class JobStateStore {
 public:
  virtual ~JobStateStore() = default;
  virtual kit::Error DeleteJob(int32_t jobID) = 0;
  virtual kit::Result<Job> GetJob(int32_t jobID) = 0;
  // Assigns the job's IPP id, stores the job and gives the id back.
  virtual kit::Result<int32_t> StoreJob(Job job) = 0;
  // Replaces the stored job with the same IPPId; an error when there is none.
  virtual kit::Error UpdateJob(const Job& job) = 0;
  // The jobs stored under exactly this user name, in no defined order.
  virtual std::vector<Job> UserJobs(const std::string& userName) = 0;
  // Puts back a job of an earlier run under its own IPPId (a positive id);
  // later ids are handed out above it.
  virtual kit::Error RestoreJob(Job job) = 0;
};

// Where the last id handed out is kept between runs, so that a new run never
// hands out an id that an earlier run's job may still be asked about. The
// mark runs a block of ids ahead of the last one handed out.
struct JobIDMark {
  // The mark of earlier runs; 0 when none was kept.
  std::function<int32_t()> load;
  // Keeps the mark; called before an id above the last mark is handed out.
  std::function<kit::Error(int32_t lastJobID)> save;
};

// The ids a mark reserves at a time.
inline constexpr int32_t kJobIDBlock = 256;

// Holds the jobs in memory for the life of the process; ids count from 1 and
// are never reused, with a mark across runs too.
class inMemoryJobStore final : public JobStateStore {
 public:
  inMemoryJobStore() = default;
  // Ids continue above the mark's last id; each id is kept before it is handed out.
  explicit inMemoryJobStore(JobIDMark mark);
  kit::Error DeleteJob(int32_t jobID) override;
  kit::Result<Job> GetJob(int32_t jobID) override;
  kit::Result<int32_t> StoreJob(Job job) override;
  kit::Error UpdateJob(const Job& job) override;
  std::vector<Job> UserJobs(const std::string& userName) override;
  kit::Error RestoreJob(Job job) override;

  // "jobCount: %d, lastJobID: %d".
  std::string String() const;

 private:
  int32_t createJobID();
  void reserveLocked(int32_t id);
  // The summary; the caller holds jobsMutex.
  std::string summaryLocked() const;

  mutable std::shared_mutex jobsMutex;
  std::map<int32_t, Job> jobs;
  std::atomic<int32_t> lastJobID{0};
  JobIDMark mark_;
  std::mutex markMu_;  // orders the saves of the mark with the ids
  int32_t reserved_ = 0;  // under markMu_: the mark kept
};

// A new, empty store.
std::shared_ptr<JobStateStore> defaultJobStore();
// A new, empty store whose ids continue across runs through the mark.
std::shared_ptr<JobStateStore> defaultJobStore(JobIDMark mark);

}  // namespace ipp
