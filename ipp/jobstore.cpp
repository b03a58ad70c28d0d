/*
 * Keeps jobs in a map guarded by jobsMutex and draws their ids from an atomic counter. With a
 * mark, ids are also reserved in blocks through the save callback under markMu_. Storing and
 * restoring finish with the id, and release markMu_, before they take jobsMutex, so the two locks
 * are never held together and a slow save does not hold up readers.
 */
#include "ipp/jobstore.hpp"

#include <algorithm>
#include <mutex>

#include "kit/base/format.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace ipp {

// Starts the counter at the kept mark, with a negative mark counted as 0. After a mark of 512 the
// first id is 513, even if the earlier run gave out only 257.
inMemoryJobStore::inMemoryJobStore(JobIDMark mark) : mark_(std::move(mark)) {
  if (mark_.load) lastJobID.store(std::max<int32_t>(0, mark_.load()), std::memory_order_relaxed);
}

int32_t inMemoryJobStore::createJobID() {
  if (!mark_.save) return lastJobID.fetch_add(1, std::memory_order_relaxed) + 1;
  // Held over both the increment and the save, so no other caller gets an id of a new block while
  // its save is still running.
  std::lock_guard lock(markMu_);
  int32_t id = lastJobID.fetch_add(1, std::memory_order_relaxed) + 1;
  if (id > reserved_) reserveLocked(id);
  return id;
}

// Keeps the mark a block ahead, so that only one id in a block waits for the disk.
void inMemoryJobStore::reserveLocked(int32_t id) {
  // Compared by subtraction because id + kJobIDBlock could overflow. Id 1 reserves up to 256 and
  // id 257 up to 512; the last block ends at INT32_MAX.
  int32_t upTo = id > INT32_MAX - kJobIDBlock ? INT32_MAX : id + kJobIDBlock - 1;
  // A mark that cannot be kept costs only the guarantee across runs, never the job.
  if (kit::Error err = mark_.save(upTo)) {
    kit::ztlog::Errorf("failed to keep the last job id %d: %v", upTo, err);
    // reserved_ stays as it was, so the next id tries the save again.
    return;
  }
  reserved_ = upTo;
}

// Takes no lock itself, since its callers already hold jobsMutex and locking it twice in one
// thread is undefined.
std::string inMemoryJobStore::summaryLocked() const {
  return kit::Sprintf("jobCount: %d, lastJobID: %d", jobs.size(), lastJobID.load(std::memory_order_relaxed));
}

std::string inMemoryJobStore::String() const {
  std::shared_lock lock(jobsMutex);
  return summaryLocked();
}

kit::Result<int32_t> inMemoryJobStore::StoreJob(Job job) {
  int32_t id = createJobID();
  job.IPPId = id;
  // Copied for the log line, because job is moved into the map first.
  std::string user = job.RequestingUserName;
  std::unique_lock lock(jobsMutex);
  jobs.insert_or_assign(id, std::move(job));
  kit::ztlog::Devf("Added job with ID: %d (%s), %v", id, user, summaryLocked());
  return id;
}

kit::Result<Job> inMemoryJobStore::GetJob(int32_t jobID) {
  std::shared_lock lock(jobsMutex);
  kit::ztlog::Devf("Getting job with ID: %d, %v", jobID, summaryLocked());
  auto it = jobs.find(jobID);
  if (it == jobs.end()) return {Job{}, kit::Errorf("job %d not found in store", jobID)};
  return it->second;
}

kit::Error inMemoryJobStore::UpdateJob(const Job& job) {
  std::unique_lock lock(jobsMutex);
  auto it = jobs.find(job.IPPId);
  if (it == jobs.end()) return kit::Errorf("job %d doesnt exist in store", job.IPPId);
  it->second = job;
  kit::ztlog::Devf("Updated job with ID: %d (%s), %v", job.IPPId, job.RequestingUserName, summaryLocked());
  return {};
}

kit::Error inMemoryJobStore::DeleteJob(int32_t jobID) {
  std::unique_lock lock(jobsMutex);
  // Deleting an unknown id is no error; it just logs nothing.
  if (jobs.erase(jobID) > 0) kit::ztlog::Devf("Deleted job with ID: %d, %v", jobID, summaryLocked());
  return {};
}

std::vector<Job> inMemoryJobStore::UserJobs(const std::string& userName) {
  std::shared_lock lock(jobsMutex);
  std::vector<Job> out;
  for (const auto& [id, job] : jobs)
    if (job.RequestingUserName == userName) out.push_back(job);
  return out;
}

kit::Error inMemoryJobStore::RestoreJob(Job job) {
  int32_t id = job.IPPId;
  if (id <= 0) return kit::Errorf("job id %d cannot be restored", id);
  {
    std::lock_guard markLock(markMu_);
    int32_t last = lastJobID.load(std::memory_order_relaxed);
    // Raises the counter to id but never lowers it. A failed exchange reloads last, so the loop
    // also ends when another thread has already gone past id.
    while (last < id && !lastJobID.compare_exchange_weak(last, id, std::memory_order_relaxed)) {
    }
    if (id > reserved_ && mark_.save) reserveLocked(id);
  }
  std::string user = job.RequestingUserName;
  std::unique_lock lock(jobsMutex);
  jobs.insert_or_assign(id, std::move(job));
  kit::ztlog::Devf("Restored job with ID: %d (%s), %v", id, user, summaryLocked());
  return {};
}

std::shared_ptr<JobStateStore> defaultJobStore() { return std::make_shared<inMemoryJobStore>(); }

std::shared_ptr<JobStateStore> defaultJobStore(JobIDMark mark) {
  return std::make_shared<inMemoryJobStore>(std::move(mark));
}

}  // namespace ipp
