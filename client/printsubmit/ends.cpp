// The end of each job in the journal, written the moment it is known, and the spooler told of ends not printed.
#include "client/printsubmit/submitter.hpp"

#include <charconv>

namespace client::printsubmit {

namespace {

int32_t ippJobIDOf(const std::map<std::string, std::string>& labels) {
  std::string text = JobLabel(labels, "ippJobID");
  int32_t id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc{} && p == text.data() + text.size() && id > 0 ? id : 0;
}

// The job whose immediate send runs on this thread: its end goes back to the
// print spooler in the answer to the request that brought it.
thread_local const PrintJob* answeredInRequest = nullptr;

}  // namespace

Submitter::immediateSend::immediateSend(const PrintJob& job) { answeredInRequest = &job; }
Submitter::immediateSend::~immediateSend() { answeredInRequest = nullptr; }

void Submitter::recordEnd(const PrintJob& job, ipp::RecordedEnd end) {
  if (!options_->ends) return;
  const auto& labels = job.Origin().labels;
  int32_t id = ippJobIDOf(labels);
  std::string uuid = JobLabel(labels, "jobUUID");
  if (id == 0) return;  // not a job of the listener
  // A later end reaches the spooler only through its port's polls, which may
  // read it as printed: it is told directly, and the polls read the job as
  // still printing until it has been, so that none is in flight on an end
  // when the service stops.
  const bool tell = (end == ipp::RecordedEnd::Canceled || end == ipp::RecordedEnd::Aborted) && !uuid.empty() &&
                    answeredInRequest != &job && options_->endSpoolerJobs;
  if (tell) options_->ends->SetSpoolerPending(uuid, true);
  if (kit::Error err = options_->ends->Record(id, uuid, end))
    kit::log::FromContext(job.Context()).WithError(err).Error("Failed to record how the print job ended");
  if (tell) endInSpooler({uuid});
}

std::optional<ipp::JobEndEntry> Submitter::recordedEnd(const std::map<std::string, std::string>& labels) const {
  if (!options_->ends) return std::nullopt;
  int32_t id = ippJobIDOf(labels);
  return id == 0 ? std::nullopt : options_->ends->EndOfID(id);
}

// On a task of its own: the spooler may be slow to answer, and nothing waits for it.
void Submitter::endInSpooler(std::set<std::string> uuids) {
  if (!options_->endSpoolerJobs || uuids.empty()) return;
  tasks_.Spawn([this, uuids = std::move(uuids)](std::stop_token) {
    auto ended = options_->endSpoolerJobs(uuids);
    // Told or not, the polls read the end from now on.
    for (const auto& uuid : uuids) options_->ends->SetSpoolerPending(uuid, false);
    if (ended.err) {
      kit::log::WithError(ended.err).Warn("The print system could not be told that print jobs were not printed");
      return;
    }
    for (const auto& uuid : ended.value)
      kit::log::WithFields("jobUUID", uuid).Info("The print system was told that the print job was not printed");
  });
}

void Submitter::EndEarlierRunsJobsInSpooler() {
  if (!options_->ends || !options_->endSpoolerJobs) return;
  auto uuids = options_->ends->EarlierEndsNotPrinted();
  // Marked before the listener answers its first poll.
  for (const auto& uuid : uuids) options_->ends->SetSpoolerPending(uuid, true);
  endInSpooler(std::set<std::string>(uuids.begin(), uuids.end()));
}

}  // namespace client::printsubmit
