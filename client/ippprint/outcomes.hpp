// How recent sends ended, so that a job given up after waiting is not reported to Windows as completed.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/printsubmit/submitter.hpp"

namespace client::ippprint {

enum class JobOutcome { Unknown, Sent, Failed };

// The outcomes of the last sends by job ID; the oldest are forgotten first.
class RecentOutcomes {
 public:
  explicit RecentOutcomes(size_t capacity = 1024) : capacity_(capacity) {}
  void Record(const std::string& jobID, JobOutcome outcome);
  JobOutcome Get(const std::string& jobID) const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, JobOutcome> byID_;
  std::deque<std::string> order_;
};

// The submitter's send, recording how each attempt ended: sent, or given up
// (the job is done without being sent). A refusal that leaves the job waiting
// for sign-in records nothing.
class outcomeSender final : public printsubmit::printJobSender {
 public:
  outcomeSender(std::shared_ptr<printsubmit::printJobSender> inner, std::shared_ptr<RecentOutcomes> outcomes)
      : inner_(std::move(inner)), outcomes_(std::move(outcomes)) {}
  kit::Result<printsubmit::JobResponse> send(printsubmit::Submitter& s, const printsubmit::PrintJobPtr& job) override;

 private:
  std::shared_ptr<printsubmit::printJobSender> inner_;
  std::shared_ptr<RecentOutcomes> outcomes_;
};

// The outcomes of the process-wide submitter's sends.
const std::shared_ptr<RecentOutcomes>& ProcessOutcomes();

// The process-wide submitter with its sends recorded in ProcessOutcomes. Its
// first caller makes it: the print service is built before anything else
// reaches the submitter, so it is made here.
printsubmit::Submitter& JobSubmitter();

}  // namespace client::ippprint
