// The table of waiting jobs, the sending queue and its one sending task, and the removal of finished jobs.
#include "client/printsubmit/submitter.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "client/event/event.hpp"

#include "kit/base/format.hpp"

namespace client::printsubmit {

Submitter::Submitter(Options options, std::shared_ptr<printJobSender> sender)
    : options_(std::make_shared<const Options>(std::move(options))), sender_(std::move(sender)) {
  if (!options_->keptJobsFolder.empty()) {
    std::error_code ec;
    // The ids of waiting jobs and their spool files are for this account alone.
    if (std::filesystem::create_directories(options_->keptJobsFolder, ec)) {
      std::filesystem::permissions(options_->keptJobsFolder, std::filesystem::perms::owner_all, ec);
    }
    if (ec) {
      kit::log::WithFields("folder", options_->keptJobsFolder)
          .WithError(kit::Error::New(ec.message()))
          .Error("Cannot make the folder of kept print jobs; waiting jobs will not outlast a restart");
    }
  }
  sendingTask_ = std::jthread([this](std::stop_token st) { sendQueuedJobs(st); });
}

Submitter::~Submitter() {
  sendingTask_.request_stop();
  if (sendingTask_.joinable()) sendingTask_.join();
  tasks_.Stop();
  // What is still held would otherwise keep its spool file until the process ends.
  std::map<std::string, PrintJobPtr> jobs;
  std::set<PrintJobPtr> kept;
  {
    std::unique_lock lock(mu_);
    jobs.swap(allJobs_);
    kept.swap(kept_);
  }
  // A kept job stays for the next run: its record names its spool file.
  for (auto& [id, job] : jobs) {
    if (kept.contains(job)) {
      job->Detach();
    } else {
      (void)job->Close();
    }
  }
  while (auto job = processingJobs_.TryRecv()) (void)(*job)->Close();
}

void Submitter::queueJob(const PrintJobPtr& job) {
  PrintJobPtr replaced;
  size_t total = 0;
  {
    std::unique_lock lock(mu_);
    // An ended job never waits again (its end is settled before it leaves the table).
    if (job->End() != JobEnd::None) return;
    auto& slot = allJobs_[job->ID()];
    job->Waiting(true);
    // Already here: a send that was refused has put it back before its prompt;
    // its record says it waits again.
    if (slot == job) {
      lock.unlock();
      keepJob(job);
      return;
    }
    replaced = std::exchange(slot, job);
    total = allJobs_.size();
  }
  kit::log::FromContext(job->Context())
      .WithFields("total", total, "job", job->String())
      .Info("New print job waiting for sending...");
  keepJob(job);
  // A job handed over again under the same ID takes the place of the old one;
  // an old one still waiting would never be sent, so it is given up.
  if (replaced && replaced->TakeWaiting()) {
    failPrintJob(replaced, kit::Errorf("print job %s replaced by a newer one", replaced->ID()),
                 "The print job was replaced by a newer one with the same ID");
  }
}

PrintJobPtr Submitter::JobByID(const std::string& jobID) const {
  std::shared_lock lock(mu_);
  auto it = allJobs_.find(jobID);
  return it == allJobs_.end() ? nullptr : it->second;
}

JobStatus Submitter::StatusOf(const std::string& jobID) const {
  // The table first: a job printed again under the same ID is not the one that ended before.
  if (auto job = JobByID(jobID); job && job->End() == JobEnd::None)
    return JobStatus{job->IsWaiting() ? JobStatusKind::Waiting : JobStatusKind::Sending, ""};
  // An end is remembered before the job leaves the table, so a job is always in one of the two.
  std::lock_guard lock(endedMu_);
  auto it = ended_.find(jobID);
  return it == ended_.end() ? JobStatus{} : it->second;
}

bool Submitter::CancelWaitingJob(const std::string& jobID) {
  return endWaitingJob(jobID, JobEnd::Canceled, std::string(CanceledJobMessage));
}

bool Submitter::FailWaitingJob(const std::string& jobID, const std::string& message) {
  return endWaitingJob(jobID, JobEnd::Failed, message);
}

bool Submitter::endWaitingJob(const std::string& jobID, JobEnd end, const std::string& message) {
  PrintJobPtr job;
  {
    std::unique_lock lock(mu_);
    auto it = allJobs_.find(jobID);
    if (it == allJobs_.end() || !it->second->EndWaiting(end)) return false;
    recordEnd(*it->second, end == JobEnd::Canceled ? ipp::RecordedEnd::Canceled : ipp::RecordedEnd::Aborted);
    // Remembered before it leaves the table, so that no question finds it in neither.
    rememberEnd(jobID, JobStatus{end == JobEnd::Canceled ? JobStatusKind::Canceled : JobStatusKind::Failed, message});
    job = std::move(it->second);
    allJobs_.erase(it);
  }
  forgetKeptJob(job);
  JobParams params = job->Params();
  auto b = kit::log::FromContext(job->Context()).WithFields("job", job->String());
  if (end == JobEnd::Canceled) {
    b.Info("Waiting print job cancelled by its owner");
  } else {
    b.WithFields("reason", message).Error("Waiting print job given up");
  }
  publishEvent(event::PrintJobFailed{params.PrinterName, params.DocumentName, message});
  if (auto err = job->Close(); err) b.WithError(err).Error("Failed to clean-up job");
  return true;
}

size_t Submitter::JobCount() const {
  std::shared_lock lock(mu_);
  return allJobs_.size();
}

size_t Submitter::WaitingJobCount() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [id, job] : allJobs_) n += job->IsWaiting() ? 1 : 0;
  return n;
}

std::vector<PrintJobPtr> Submitter::jobsByID(const std::string& jobID) const {
  std::shared_lock lock(mu_);
  std::vector<PrintJobPtr> jobs;
  if (!jobID.empty()) {
    if (auto it = allJobs_.find(jobID); it != allJobs_.end()) jobs.push_back(it->second);
    return jobs;
  }
  for (const auto& [id, job] : allJobs_) jobs.push_back(job);
  return jobs;
}

void Submitter::SetCredentialsOnWaitingJobs(const std::string& jobID, const std::string& username,
                                            const std::string& password) {
  {
    std::shared_lock lock(mu_);
    // SetCredentials takes only the job's state lock, never its send lock, so a
    // send in progress cannot hold up the table.
    if (!jobID.empty()) {
      if (auto it = allJobs_.find(jobID); it != allJobs_.end()) it->second->SetCredentials(username, password);
    } else {
      for (const auto& [id, job] : allJobs_) job->SetCredentials(username, password);
    }
  }
  // Queued on a task of its own, so that a full queue holds up only that task.
  tasks_.Spawn([this, jobID](std::stop_token st) { StartSendingPrintJobs(jobID, st); });
}

void Submitter::StartSendingPrintJobs(const std::string& jobID, const std::stop_token& stop) {
  for (const auto& job : jobsByID(jobID)) startSendingPrintJob(job, stop);
}

void Submitter::startSendingPrintJob(const PrintJobPtr& job, const std::stop_token& stop) {
  if (!job->TakeWaiting()) return;  // already queued or being sent
  auto b = kit::log::FromContext(job->Context()).WithFields("jobID", job->ID());
  while (!processingJobs_.TrySend(job)) {
    b.Error("startSendingPrintJob: buffer full - sleeping...");
    if (!SleepFor(options_->fullQueuePause, stop)) return;  // shutting down; the destructor closes the job
  }
  b.Debug("startSendingPrintJob: queued for send");
}

void Submitter::sendQueuedJobs(const std::stop_token& stop) {
  while (auto next = processingJobs_.Recv(stop)) {
    const PrintJobPtr& job = *next;
    auto b = kit::log::FromContext(job->Context());
    b.WithFields("job", job->String(), "total", JobCount()).Debug("print job ready for sending.");
    if (job->IsWaiting()) {
      b.Warn("Not sending job that is in waiting state.");
      continue;
    }
    if (job->End() != JobEnd::None) continue;  // cancelled or given up since it was queued
    if (!markSending(job)) continue;
    auto sent = sendPrintJob(job, true);
    if (sent.err) {
      b.WithError(sent.err).Error("Send job failed.");
    } else {
      b.WithFields("jobID", sent.value.JobID).Info("asyncJobSubmitter: Job sent.");
    }
  }
}

void Submitter::removePrintJob(const PrintJobPtr& job) {
  tasks_.Spawn([this, job](std::stop_token) {
    size_t total = 0;
    {
      std::unique_lock lock(mu_);
      // Only this job's own entry: a newer job under the same ID stays.
      if (auto it = allJobs_.find(job->ID()); it != allJobs_.end() && it->second == job) allJobs_.erase(it);
      total = allJobs_.size();
    }
    forgetKeptJob(job);
    auto b = kit::log::FromContext(job->Context());
    b.WithFields("job", job->String(), "total", total).Debug("Removing in progress job...");
    if (auto err = job->Close(); err) b.WithError(err).Error("Failed to clean-up job");
  });
}

}  // namespace client::printsubmit
