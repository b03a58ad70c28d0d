// Jobs the print spooler sends again: the spooler keeps every job durably and
// sends one again from the start when its port loses the client service or the
// spooler itself restarts. A copy that arrives is recognised as the job held
// (waiting, or ended) and answers as that job, so that it prints at most once
// and asks for sign-in at most once.
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include "client/printsubmit/submitter.hpp"
#include "kit/base/format.hpp"

namespace client::printsubmit {

namespace {

// The SHA-256 of a file, in hex; empty when it cannot be read.
std::string FileDigest(const std::string& path) {
  if (path.empty()) return "";
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!f) return "";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return "";
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    if (EVP_DigestUpdate(md.get(), buf, n) != 1) return "";
  }
  if (std::ferror(f.get())) return "";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), out, &len) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < len; i++) hex += kit::Sprintf("%02x", static_cast<int>(out[i]));
  return hex;
}

}  // namespace

Submitter::ReturnKey Submitter::keyOf(const PrintJobPtr& job) const {
  const auto& labels = job->Origin().labels;
  return ReturnKey{JobLabel(labels, "jobUUID"), job->Origin().printerName,    JobLabel(labels, "requestingUserName"),
                   JobLabel(labels, "jobName"), FileDigest(job->SpoolPath()), job->ContentLength()};
}

Submitter::ReturnKey Submitter::keyOfRecord(const KeptJob& k) {
  return ReturnKey{JobLabel(k.labels, "jobUUID"),
                   k.printerName,
                   JobLabel(k.labels, "requestingUserName"),
                   JobLabel(k.labels, "jobName"),
                   k.digest,
                   k.contentLength,
                   true};
}

std::string Submitter::matchReturning(const PrintJobDetails& d) {
  std::string uuid = JobLabel(d.labels, "jobUUID");
  std::string user = JobLabel(d.labels, "requestingUserName");
  std::string name = JobLabel(d.labels, "jobName");
  std::vector<std::pair<std::string, ReturnKey>> candidates;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, k] : returnKeys_) {
      if (k.printerName != d.printerName) continue;
      // The spooler's own id decides where both have one; the document only
      // where neither has, so that a person's second print of the same file
      // through CUPS is never taken for the first.
      if (!uuid.empty() && !k.uuid.empty()) {
        if (uuid == k.uuid) return id;
        continue;
      }
      if (uuid.empty() && k.uuid.empty() && k.earlierRun && !k.digest.empty() && k.user == user && k.jobName == name &&
          k.length == d.contentLength)
        candidates.emplace_back(id, k);
    }
  }
  if (candidates.empty() || !d.contentFile) return "";
  std::string digest = FileDigest(d.contentFile->Path());
  if (digest.empty()) return "";
  for (const auto& [id, k] : candidates)
    if (k.digest == digest) return id;
  return "";
}

namespace {

// The spooler's answer that AskForKeptJobs is acting on, on its own thread:
// a job it ends asks nothing again.
thread_local const kit::Result<SpoolerJobs>* settlingWith = nullptr;

}  // namespace

bool Submitter::spoolerWillResend(const std::string& uuid) const {
  if (uuid.empty() || !options_->spoolerJobs) return false;
  auto jobs = settlingWith ? *settlingWith : options_->spoolerJobs();
  if (jobs.err) return false;
  auto it = jobs.value.find(uuid);
  return it != jobs.value.end() && it->second == SpoolerJobState::Pending;
}

void Submitter::AskForKeptJobs() {
  std::vector<PrintJobPtr> jobs;
  std::set<std::string> ended;
  std::shared_future<kit::Result<SpoolerJobs>> asked;
  {
    std::unique_lock lock(mu_);
    jobs.swap(toPrompt_);
    ended = endedRecords_;
    asked = std::exchange(keptJobsSpooler_, {});
  }
  if (jobs.empty() && ended.empty()) return;
  // Asked as the jobs were taken back; each call is bounded, so is this wait.
  kit::Result<SpoolerJobs> spooler = asked.valid()           ? asked.get()
                                     : options_->spoolerJobs ? options_->spoolerJobs()
                                                             : kit::Result<SpoolerJobs>(
                                                                   kit::Error::New("the spooler is not asked"));
  settlingWith = &spooler;
  struct Settled {
    ~Settled() { settlingWith = nullptr; }
  } settled;
  if (spooler.err) {
    kit::log::WithError(spooler.err)
        .Warn("Cannot learn which kept print jobs the print system holds; each of them asks for sign-in");
  }
  auto stateOf = [&](const std::string& uuid) -> std::optional<SpoolerJobState> {
    if (spooler.err || uuid.empty()) return std::nullopt;
    auto it = spooler.value.find(uuid);
    if (it == spooler.value.end()) return std::nullopt;
    return it->second;
  };
  std::map<std::string, std::string> uuids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, k] : returnKeys_) uuids[id] = k.uuid;
  }

  // An ended job's record is needed only while the spooler will send its copy again.
  for (const auto& id : ended) {
    if (!spooler.err && stateOf(uuids[id]) != SpoolerJobState::Pending) forgetRecord(id);
  }

  for (const auto& job : jobs) {
    auto b = kit::log::FromContext(job->Context()).WithFields("jobID", job->ID());
    auto state = stateOf(uuids[job->ID()]);
    if (state == SpoolerJobState::Canceled) {
      b.Info("The kept print job was cancelled in the print system while the client service was stopped");
      (void)CancelWaitingJob(job->ID());
      continue;
    }
    if (!job->IsWaiting() || job->End() != JobEnd::None) continue;  // cancelled or signed in since
    // Asked for now in each other place: a job CUPS queued to send again may
    // be held there for minutes, and its copy, when it comes, answers as this job.
    if (state == SpoolerJobState::Pending) b.Info("The print system will send the kept print job again");
    triggerAuthentication(job, false);
  }
}

}  // namespace client::printsubmit
