// The job store: the IPP jobs the operations accept, by IPP job id, with the ids it hands out.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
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
};

// Holds the jobs in memory for the life of the process; ids count from 1 and
// are never reused.
class inMemoryJobStore final : public JobStateStore {
 public:
  kit::Error DeleteJob(int32_t jobID) override;
  kit::Result<Job> GetJob(int32_t jobID) override;
  kit::Result<int32_t> StoreJob(Job job) override;
  kit::Error UpdateJob(const Job& job) override;
  std::vector<Job> UserJobs(const std::string& userName) override;

  // "jobCount: %d, lastJobID: %d".
  std::string String() const;

 private:
  int32_t createJobID() { return lastJobID.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The summary; the caller holds jobsMutex.
  std::string summaryLocked() const;

  mutable std::shared_mutex jobsMutex;
  std::map<int32_t, Job> jobs;
  std::atomic<int32_t> lastJobID{0};
};

// A new, empty store.
std::shared_ptr<JobStateStore> defaultJobStore();

}  // namespace ipp
