// The kept records of waiting jobs: written while a job waits, changed as its send starts and ends, and taken back by a later run.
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
    // Without its document: only the copy the spooler sends again is to be recognised.
    KeptJob k = keptRecordOf(*job, end == JobEnd::Delivered  ? KeptDelivered
                                   : end == JobEnd::Canceled ? KeptCanceled
                                                             : KeptFailed);
    k.spoolFile.clear();
    k.authUsername.clear();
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
  // AskForKeptJobs needs the spooler's answer; it is asked now, while the rest
  // of the start goes on, so that a slow spooler costs the start little.
  std::unique_lock lock(mu_);
  if (!options_->spoolerJobs || (toPrompt_.empty() && endedRecords_.empty())) return;
  auto answer = std::make_shared<std::promise<kit::Result<SpoolerJobs>>>();
  keptJobsSpooler_ = answer->get_future().share();
  lock.unlock();
  tasks_.Spawn([options = options_, answer](std::stop_token) { answer->set_value(options->spoolerJobs()); });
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
  returnKeys_[k.jobID] = keyOfRecord(k);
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
