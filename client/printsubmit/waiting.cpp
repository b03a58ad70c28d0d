// The table of waiting jobs, the sending queue and its one sending task, and the removal of finished jobs.
#include "client/printsubmit/submitter.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "client/event/event.hpp"

#include "kit/base/format.hpp"

namespace client::printsubmit {

namespace {

KeptJob keptRecordOf(const PrintJob& job, const char* stage) {
  KeptJob k;
  k.stage = stage;
  k.jobID = job.ID();
  k.printerName = job.Origin().printerName;
  k.printLocally = job.Origin().printLocally;
  k.params = job.Params();
  k.authUsername = job.AuthUsername();
  k.spoolFile = job.SpoolPath();
  k.contentLength = job.ContentLength();
  k.labels = job.Origin().labels;
  return k;
}

}  // namespace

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

void Submitter::keepJob(const PrintJobPtr& job) {
  // Known before the record: a copy the spooler sends again in this run is recognised by it too.
  ReturnKey key;
  bool known = false;
  {
    std::shared_lock lock(mu_);
    if (auto it = returnKeys_.find(job->ID()); it != returnKeys_.end() && it->second.length == job->ContentLength()) {
      key = it->second;
      known = true;
    }
  }
  if (!known) {
    key = keyOf(job);
    std::unique_lock lock(mu_);
    // As many ended jobs as their ends are remembered for; live ones and
    // those with a record always.
    if (returnKeys_.size() >= EndedJobsRemembered) {
      for (auto it = returnKeys_.begin(); it != returnKeys_.end();) {
        bool held = allJobs_.contains(it->first) || endedRecords_.contains(it->first);
        it = held ? std::next(it) : returnKeys_.erase(it);
      }
    }
    returnKeys_[job->ID()] = key;
  }
  const std::string& folder = options_->keptJobsFolder;
  if (folder.empty()) return;
  auto b = kit::log::FromContext(job->Context()).WithFields("jobID", job->ID());
  KeptJob k = keptRecordOf(*job, KeptWaiting);
  k.digest = key.digest;
  if (k.spoolFile.empty()) {
    b.Warn("The waiting print job has no spool file; it will not outlast a restart of the client service");
    return;
  }
  std::unique_lock lock(mu_);
  // Written under the table lock, so that a removal cannot come between the
  // check and the write and leave a record of a job that has gone.
  auto it = allJobs_.find(job->ID());
  if (it == allJobs_.end() || it->second != job || job->End() != JobEnd::None) return;
  if (kit::Error err = SaveKeptJob(folder, k)) {
    b.WithError(err).Warn(
        "The waiting print job could not be kept; it will not outlast a restart of the client service");
    return;
  }
  kept_.insert(job);
}

void Submitter::forgetKeptJob(const PrintJobPtr& job) {
  std::string uuid;
  {
    std::shared_lock lock(mu_);
    if (!kept_.contains(job)) return;
    if (auto it = returnKeys_.find(job->ID()); it != returnKeys_.end()) uuid = it->second.uuid;
  }
  // Asked outside the lock: while the spooler will send its own copy again, the
  // record stays, without the document, so that a later run knows the copy.
  JobEnd end = job->End();
  bool keepEnd = end != JobEnd::None && spoolerWillResend(uuid);
  std::unique_lock lock(mu_);
  if (kept_.erase(job) == 0) return;
  // A newer job under the same ID owns the record now.
  if (auto it = allJobs_.find(job->ID()); it != allJobs_.end() && it->second != job) return;
  if (keepEnd) {
    KeptJob k;
    k.jobID = job->ID();
    k.printerName = job->Origin().printerName;
    k.printLocally = job->Origin().printLocally;
    k.params = job->Params();
    k.labels = job->Origin().labels;
    k.contentLength = job->ContentLength();
    k.stage = end == JobEnd::Delivered ? KeptDelivered : end == JobEnd::Canceled ? KeptCanceled : KeptFailed;
    if (auto it = returnKeys_.find(job->ID()); it != returnKeys_.end()) k.digest = it->second.digest;
    if (kit::Error err = SaveKeptJob(options_->keptJobsFolder, k); !err) {
      endedRecords_.insert(job->ID());
      return;
    }
  }
  if (kit::Error err = RemoveKeptJob(options_->keptJobsFolder, job->ID())) {
    kit::log::FromContext(job->Context()).WithError(err).Error("Failed to remove the kept record of the job");
  }
}

void Submitter::forgetRecord(const std::string& jobID) {
  std::unique_lock lock(mu_);
  if (endedRecords_.erase(jobID) == 0) return;
  if (kit::Error err = RemoveKeptJob(options_->keptJobsFolder, jobID)) {
    kit::log::WithFields("jobID", jobID).WithError(err).Error("Failed to remove the kept record of the job");
  }
}

bool Submitter::markSending(const PrintJobPtr& job) {
  std::unique_lock lock(mu_);
  if (!kept_.contains(job)) return true;
  const std::string& folder = options_->keptJobsFolder;
  auto b = kit::log::FromContext(job->Context()).WithFields("jobID", job->ID());
  // On disk before the first byte goes out: a run after a crash in the send
  // must never send the job again.
  KeptJob k = keptRecordOf(*job, KeptSending);
  if (auto it = returnKeys_.find(job->ID()); it != returnKeys_.end()) k.digest = it->second.digest;
  kit::Error err = SaveKeptJob(folder, k);
  if (!err) return true;
  b.WithError(err).Warn("The kept record of the print job cannot say that its send starts; it is removed instead");
  if (kit::Error rerr = RemoveKeptJob(folder, job->ID()); !rerr) {
    kept_.erase(job);
    return true;
  } else {
    b.WithError(rerr).Error("The kept record of the print job can be neither changed nor removed");
  }
  lock.unlock();
  failPrintJob(job, kit::Errorf("the kept record cannot be changed: %w", err),
               "The print job could not be sent: its record on this computer could not be changed");
  return false;
}

void Submitter::ReloadKeptJobs() {
  const std::string& folder = options_->keptJobsFolder;
  if (folder.empty()) return;
  for (LoadedJob& loaded : LoadKeptJobs(folder)) {
    KeptJob& k = loaded.job;
    auto b = kit::log::WithFields("jobID", k.jobID, "record", loaded.recordPath);
    if (loaded.err) {
      loseKeptJob(loaded, loaded.err);
      continue;
    }
    // An end the journal holds was recorded before the record could follow it.
    if (auto end = recordedEnd(k.labels); end && ipp::EndIsFinal(*end)) {
      takeBackEnded(loaded, end);
      continue;
    }
    if (k.stage != KeptWaiting) {
      takeBackEnded(loaded);
      continue;
    }
    // Only a spool file of ours in this folder is taken over.
    namespace fs = std::filesystem;
    fs::path spool(k.spoolFile);
    if (spool.parent_path() != fs::path(folder) || !IsSpoolFileName(spool.filename().string())) {
      loseKeptJob(loaded, kit::Errorf("the spool file %q is not one of this folder's", k.spoolFile));
      continue;
    }
    auto file = SpoolFile::Open(k.spoolFile);
    if (file.err) {
      loseKeptJob(loaded, file.err);
      continue;
    }
    auto size = file.value->Size();
    if (size.err || size.value != k.contentLength) {
      file.value->Detach();  // removed with the record below, by its path
      loseKeptJob(loaded, size.err ? size.err
                                   : kit::Errorf("the spool file holds %d of %d bytes", size.value, k.contentLength));
      continue;
    }
    PrintJobDetails d;
    d.ctx = b.WithFields("printerName", k.printerName).NewContext(kit::Context::Background());
    d.printerName = k.printerName;
    d.jobParams = k.params;
    d.contentFile = file.value;
    d.contentLength = k.contentLength;
    d.printLocally = k.printLocally;
    d.authRequired = true;
    d.authUsername = k.authUsername;
    d.options = options_;
    d.labels = k.labels;
    auto made = d.ToPrintJob();
    if (made.err) {
      file.value->Detach();
      loseKeptJob(loaded, made.err);
      continue;
    }
    {
      std::unique_lock lock(mu_);
      reloaded_.push_back(ReloadedJob{k.jobID, k.labels});
    }
    b.Info("Waiting print job taken over from an earlier run of the client service");
    {
      std::unique_lock lock(mu_);
      toPrompt_.push_back(made.value);
    }
    // Asks for sign-in in AskForKeptJobs, once the sign-in page has its address.
    queueJob(made.value);
    std::unique_lock lock(mu_);
    if (auto it = returnKeys_.find(k.jobID); it != returnKeys_.end()) it->second.earlierRun = true;
  }
}

void Submitter::takeBackEnded(const LoadedJob& loaded, std::optional<ipp::JobEndEntry> recorded) {
  const KeptJob& k = loaded.job;
  auto b = kit::log::WithFields("jobID", k.jobID, "record", loaded.recordPath, "stage", k.stage);
  namespace fs = std::filesystem;
  if (!k.spoolFile.empty() && fs::path(k.spoolFile).parent_path() == fs::path(options_->keptJobsFolder))
    ::unlink(k.spoolFile.c_str());
  JobStatus status{JobStatusKind::Delivered, ""};
  std::string stage = k.stage;
  if (recorded) {
    // Its events went out with the end in the earlier run.
    const char* ended = KeptDelivered;
    if (recorded->end == ipp::RecordedEnd::Canceled) {
      status = JobStatus{JobStatusKind::Canceled, std::string(CanceledJobMessage)};
      ended = KeptCanceled;
    } else if (recorded->end != ipp::RecordedEnd::Delivered) {
      status = JobStatus{JobStatusKind::Failed, std::string(InterruptedJobMessage)};
      ended = KeptFailed;
    }
    b.WithFields("end", ended).Info("A print job of an earlier run had ended; it is not sent again");
    if (k.stage != ended) {
      KeptJob changed = k;
      changed.spoolFile.clear();
      changed.stage = ended;
      if (kit::Error err = SaveKeptJob(options_->keptJobsFolder, changed))
        b.WithError(err).Error("Failed to change the kept record of the job");
    }
  } else if (k.stage == KeptSending) {
    // Whether the server took it is not known here; sending it again could print it twice.
    b.Error("The client service stopped while this print job was being sent; it is not sent again");
    status = JobStatus{JobStatusKind::Failed, std::string(InterruptedJobMessage)};
    stage = KeptFailed;
    KeptJob ended = k;
    ended.spoolFile.clear();
    ended.stage = KeptFailed;
    if (kit::Error err = SaveKeptJob(options_->keptJobsFolder, ended)) {
      b.WithError(err).Error("Failed to change the kept record of the job");
    }
    publishEvent(
        event::PrintJobFailed{k.params.PrinterName, k.params.DocumentName, std::string(InterruptedJobMessage)});
  } else if (k.stage == KeptCanceled) {
    status = JobStatus{JobStatusKind::Canceled, std::string(CanceledJobMessage)};
  } else if (k.stage == KeptFailed) {
    status = JobStatus{JobStatusKind::Failed, std::string(InterruptedJobMessage)};
  }
  rememberEnd(k.jobID, status);
  std::unique_lock lock(mu_);
  // Its earlier id answers with its end, and a copy the spooler sends again answers as it.
  reloaded_.push_back(ReloadedJob{k.jobID, k.labels});
  returnKeys_[k.jobID] = ReturnKey{JobLabel(k.labels, "jobUUID"),
                                   k.printerName,
                                   JobLabel(k.labels, "requestingUserName"),
                                   JobLabel(k.labels, "jobName"),
                                   k.digest,
                                   k.contentLength,
                                   true};
  endedRecords_.insert(k.jobID);
}

void Submitter::loseKeptJob(const LoadedJob& loaded, const kit::Error& why) {
  const KeptJob& k = loaded.job;
  kit::log::WithFields("jobID", k.jobID, "record", loaded.recordPath)
      .WithError(why)
      .Error("A waiting print job of an earlier run could not be taken over; it ends as not printed");
  if (!k.spoolFile.empty() &&
      std::filesystem::path(k.spoolFile).parent_path() == std::filesystem::path(options_->keptJobsFolder)) {
    ::unlink(k.spoolFile.c_str());
  }
  ::unlink(loaded.recordPath.c_str());
  if (k.jobID.empty()) return;
  rememberEnd(k.jobID, JobStatus{JobStatusKind::Failed, std::string(LostJobMessage)});
  {
    std::unique_lock lock(mu_);
    reloaded_.push_back(ReloadedJob{k.jobID, k.labels});
  }
  publishEvent(event::PrintJobFailed{k.params.PrinterName, k.params.DocumentName, std::string(LostJobMessage)});
}

std::vector<ReloadedJob> Submitter::ReloadedJobs() const {
  std::shared_lock lock(mu_);
  return reloaded_;
}

}  // namespace client::printsubmit
