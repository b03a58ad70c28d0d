/*
 * Remembers how recent sends ended, by wrapping the submitter's sender and noting each result
 * under the job's ID in a bounded, locked table.
 */
#include "client/ippprint/outcomes.hpp"

namespace client::ippprint {

void RecentOutcomes::Record(const std::string& jobID, JobOutcome outcome) {
  std::lock_guard lock(mu_);
  auto [it, added] = byID_.insert_or_assign(jobID, outcome);
  // A known ID gets the new outcome but keeps its place in the order, so order_ holds each ID once
  // and matches byID_.
  if (!added) return;
  order_.push_back(jobID);
  // With a capacity of 1024, the 1025th new ID pushes out the oldest one.
  while (order_.size() > capacity_) {
    byID_.erase(order_.front());
    order_.pop_front();
  }
}

JobOutcome RecentOutcomes::Get(const std::string& jobID) const {
  std::lock_guard lock(mu_);
  auto it = byID_.find(jobID);
  return it == byID_.end() ? JobOutcome::Unknown : it->second;
}

kit::Result<printsubmit::JobResponse> outcomeSender::send(printsubmit::Submitter& s,
                                                          const printsubmit::PrintJobPtr& job) {
  auto sent = inner_->send(s, job);
  if (!sent.err) {
    outcomes_->Record(job->ID(), JobOutcome::Sent);
  } else if (job->IsDone()) {
    outcomes_->Record(job->ID(), JobOutcome::Failed);
  }
  return sent;
}

const std::shared_ptr<RecentOutcomes>& ProcessOutcomes() {
  static const auto outcomes = std::make_shared<RecentOutcomes>();
  return outcomes;
}

printsubmit::Submitter& JobSubmitter() {
  return printsubmit::asyncJobSubmitter(
      std::make_shared<outcomeSender>(std::make_shared<printsubmit::jobSender>(), ProcessOutcomes()));
}

}  // namespace client::ippprint
