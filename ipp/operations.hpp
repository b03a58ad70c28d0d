// The eight IPP operations over a print back end, with the job id map and the job status pollers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "ipp/endhold.hpp"
#include "ipp/endjournal.hpp"
#include "ipp/job.hpp"
#include "ipp/jobstore.hpp"
#include "ipp/model.hpp"
#include "ipp/printsys.hpp"
#include "ipp/scheduler.hpp"
#include "kit/base/error.hpp"

namespace ipp {

// Each operation fills the response's groups and returns the status it carries.
class OperationHandler {
 public:
  virtual ~OperationHandler() = default;
  virtual Status CancelJob(const std::shared_ptr<const Request>& r, Response& resp) = 0;
  virtual Status CreateJob(const std::shared_ptr<const Request>& r, Response& resp) = 0;
  virtual Status GetJobAttributes(const std::shared_ptr<const Request>& r, Response& resp) = 0;
  virtual Status GetJobs(const std::shared_ptr<const Request>& r, Response& resp) = 0;
  virtual Status GetPrinterAttributes(const std::shared_ptr<const Request>& r, Response& resp) = 0;
  virtual Status PrintJob(const std::shared_ptr<const Request>& r, Response& resp) = 0;
  virtual Status SendDocument(const std::shared_ptr<const Request>& r, Response& resp) = 0;
  virtual Status ValidateJob(const std::shared_ptr<const Request>& r, Response& resp) = 0;
};

// Collaborators and timings of the operation handler; the defaults are those
// of the service.
struct OperationOptions {
  // A new in-memory store when unset.
  std::shared_ptr<JobStateStore> jobStore;
  // The clock of the status pollers; the machine's steady clock when unset.
  std::shared_ptr<SchedulerClock> clock;
  // Pause before each status poll.
  SchedulerClock::duration pollInterval = std::chrono::seconds(1);
  // How long a job in a final state stays in the store.
  SchedulerClock::duration deleteAfter = std::chrono::seconds(60);
  // Failed polls after which a job is dropped.
  int maxPollFailures = 4;
  // Records of jobs never handed to the back end (a Create-Job without its
  // document, a Print-Job refused before printing): at most this many are
  // kept, the oldest dropped first; each new record drops those older than
  // the age.
  size_t maxUnprinted = 256;
  SchedulerClock::duration unprintedMaxAge = std::chrono::minutes(10);
  // A job answered as taken that then ends not printed (cancelled, aborted)
  // shows that end to a Get-Job-Attributes only once a second one for the
  // job waits too, or after this long: CUPS's ipp back end polls on two
  // connections and reports such an end truthfully only when its second
  // poller reads it; an end its first poller reads alone it reports as
  // printed. The limit lets a client with one poller see the end; it is a
  // little over the longest pause between CUPS's polls. A client that gives
  // up on a held request sees the end at its next request.
  SchedulerClock::duration endHoldLimit = std::chrono::seconds(65);
  // Once both pollers were answered with such an end, the printer's
  // attributes wait this long after the last answer went out: CUPS's first
  // poller asks for them before it ends its job, and so does not end it
  // before its second poller has read the end. endGateLimit bounds the wait
  // for answers still being written.
  SchedulerClock::duration endSettle = std::chrono::milliseconds(500);
  SchedulerClock::duration endGateLimit = std::chrono::seconds(5);
  // How jobs ended, this run's and earlier runs': delivered to the print
  // server, handed over, not printed. One in memory only when unset.
  std::shared_ptr<JobEndJournal> ends;
  // The last IPP job id an earlier run handed out: a job up to it that this
  // run does not hold was left by a run that stopped.
  int32_t earlierRunsLastID = 0;
};

// The operation handler over a back end. Status polls of all jobs run on one
// task of the handler's own, which ends when the handler is destroyed (polls
// not yet due are dropped then).
class defaultOperationHandler final : public OperationHandler {
 public:
  defaultOperationHandler(std::shared_ptr<PrintSys> printSys, OperationOptions options);
  ~defaultOperationHandler() override;

  Status CancelJob(const std::shared_ptr<const Request>& r, Response& resp) override;
  Status CreateJob(const std::shared_ptr<const Request>& r, Response& resp) override;
  Status GetJobAttributes(const std::shared_ptr<const Request>& r, Response& resp) override;
  Status GetJobs(const std::shared_ptr<const Request>& r, Response& resp) override;
  Status GetPrinterAttributes(const std::shared_ptr<const Request>& r, Response& resp) override;
  Status PrintJob(const std::shared_ptr<const Request>& r, Response& resp) override;
  Status SendDocument(const std::shared_ptr<const Request>& r, Response& resp) override;
  Status ValidateJob(const std::shared_ptr<const Request>& r, Response& resp) override;

  // Stops the status pollers and answers every held Get-Job-Attributes; the
  // operations go on answering, without polling or holding.
  void StopPolling();
  // Takes back a job that an earlier run handed to the back end under
  // printSysJobID: stored under its own IPPId, answered and polled as if
  // printed in this run.
  kit::Error ResumeJob(Job job, const std::string& printSysJobID);

  // True while a Get-Job-Attributes for the job is held.
  bool EndHeld(int32_t ippJobID);

  const std::shared_ptr<JobStateStore>& jobStore() const { return jobStore_; }
  const std::shared_ptr<JobEndJournal>& ends() const { return ends_; }
  Scheduler& scheduler() { return scheduler_; }

 private:
  // A job built from a request and stored; status 0 on success.
  struct NewJob {
    std::shared_ptr<Job> job;
    Status status = 0;
  };
  NewJob newJob(const std::shared_ptr<const Request>& r);
  // The stored job the request names by id (Get-Job-Attributes, Cancel-Job);
  // notFound is the message logged when the store has none.
  Status namedJob(const Request& r, const char* notFound, Job& out);
  void createIPPJobIDMapping(int32_t ippJobID, const std::string& printSysJobID);
  kit::Error updateJobStatus(Job& job);
  // The back end's state of the job into the record, which is not stored.
  kit::Error readJobStatus(Job& job);
  void startPoller(int32_t ippJobID);
  void pollPass(int32_t ippJobID, int failures);
  void afterPass(int32_t ippJobID, int failures, const Job& lastRead);
  void deleteFinished(int32_t ippJobID, int failures, const Job& lastRead);
  // Records the end of a job the back end did not take (failed, cancelled),
  // to be dropped after deleteAfter.
  void endUnprinted(int32_t ippJobID, JobState state, const std::string& message);
  // After a successful Print: the back end's state read into the store; a
  // delivered job is recorded in the journal before it is answered completed.
  JobState settleHandedOver(int32_t ippJobID, const std::string& jobUUID);
  // A job CUPS sends again that an earlier attempt delivered: its document is
  // read and dropped, and it is answered completed.
  Status answerDeliveredAgain(const std::shared_ptr<const Request>& r, Response& resp, int32_t ippJobID,
                              const std::string& jobURI, const std::string& jobUUID);
  // A job CUPS sends again whose earlier attempt ended not printed, or was
  // handed over without an answer: never sent again, answered as not printed.
  Status answerEndedAgain(const std::shared_ptr<const Request>& r, Response& resp, int32_t ippJobID,
                          const JobEndEntry& end);
  // The answer for a job CUPS sends again whose end is recorded; none when it is to be sent.
  std::optional<Status> answerRecordedAgain(const std::shared_ptr<const Request>& r, Response& resp, int32_t ippJobID,
                                            const std::string& jobURI, const std::string& jobUUID);
  // The answer to a job creation or document whose print failed.
  Status notPrinted(Response& resp, int32_t ippJobID, const kit::Error& err);
  void keepUnprinted(int32_t ippJobID);
  // Marks the job as being handed to the back end; false when it was cancelled.
  bool startPrinting(int32_t ippJobID);
  void endPrinting(int32_t ippJobID);
  // True when the job's end is one a Get-Job-Attributes may be held for.
  bool endIsHeld(const Job& job);
  bool endSpoolerPending(int32_t ippJobID) const;
  // Waits while the printer's gate of the end hold is closed.
  void awaitPrinterGate(const Request& r, const std::string& printer);
  // Drops what is kept of a handed-over job whose record was deleted.
  void forgetHandedOver(int32_t ippJobID);

  std::shared_ptr<PrintSys> printSys_;
  std::shared_ptr<JobStateStore> jobStore_;
  std::shared_ptr<JobEndJournal> ends_;
  OperationOptions options_;
  std::shared_mutex jobIDMutex_;
  std::map<int32_t, std::string> jobIDMap_;
  // Under jobIDMutex_ too: records never handed over (ids grow, so the first
  // is the oldest), jobs whose Print is under way, and cancelled records.
  std::map<int32_t, SchedulerClock::time_point> unprinted_;
  std::multiset<int32_t> printing_;
  std::set<int32_t> canceled_;
  // Handed-over jobs a Cancel-Job ended: their client asked for that end.
  std::set<int32_t> cancelRequested_;
  // Get-Job-Attributes held per job for an end not printed.
  EndHold endHold_;
  // Last: its task uses everything above and is stopped first.
  Scheduler scheduler_;
};

// The operation handler over the back end with a new, empty job store.
std::shared_ptr<OperationHandler> DefaultOperationHandler(std::shared_ptr<PrintSys> printSys,
                                                          OperationOptions options = {});

// The plain field values of a job as the log lines print it ("{Office 1 color ...}").
std::string jobPlain(const Job& job);

}  // namespace ipp
