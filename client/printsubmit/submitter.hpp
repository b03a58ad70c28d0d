// The job submitter: job details, the immediate road of a job, the send both roads share, and the
// process-wide submitter with its table of waiting jobs and its sending queue.
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "client/api/nimbra/error.hpp"
#include "client/api/nimbra/jobparams.hpp"
#include "client/printsubmit/job.hpp"
#include "client/printsubmit/keep.hpp"
#include "client/printsubmit/options.hpp"
#include "client/printsubmit/spool.hpp"
#include "client/printsubmit/spoolerjobs.hpp"
#include "client/printsubmit/tasks.hpp"
#include "kit/base/chan.hpp"
#include "kit/base/context.hpp"
#include "kit/base/error.hpp"
#include "kit/base/io.hpp"
#include "kit/base/result.hpp"
#include "kit/log/log.hpp"

namespace client::printsubmit {

using api::nimbra::JobResponse;

// What the IPP back end hands over for one job.
struct PrintJobDetails {
  kit::Context ctx;         // the IPP request's, with the job's log fields
  std::string printerName;  // the IPP printer name: the key of its auth mode and cloud print link
  JobParams jobParams;
  std::shared_ptr<SpoolFile> contentFile;          // when the document was spooled
  std::shared_ptr<kit::ReadCloser> contentReader;  // the IPP request's document, kept even when spooled
  int64_t contentLength = 0;                       // the spool file's size, else as given (negative: unknown)
  bool printLocally = false;
  bool authRequired = false;
  std::string authUsername;
  std::shared_ptr<const Options> options;
  // What the caller keeps with the job when it waits across a restart (ReloadedJobs).
  std::map<std::string, std::string> labels;

  // The job of the chosen kind.
  kit::Result<PrintJobPtr> ToPrintJob() const;
};

// The outcome of Submit: with no error the job was sent (sent, and the answer's
// job ID) or is waiting for sign-in (not sent, the job's own ID).
struct SubmitResult {
  std::string jobID;
  bool sent = false;
  kit::Error err;
};

class Submitter;

class printJobSender {
 public:
  virtual ~printJobSender() = default;
  virtual kit::Result<JobResponse> send(Submitter& submitter, const PrintJobPtr& job) = 0;
};

// The send both roads share: one job through its client, with its events.
class jobSender final : public printJobSender {
 public:
  kit::Result<JobResponse> send(Submitter& submitter, const PrintJobPtr& job) override;
};

inline constexpr size_t ProcessingQueueCapacity = 10;
// How many ended jobs the submitter remembers the end of.
inline constexpr size_t EndedJobsRemembered = 4096;

// Where a job stands, as the IPP back end tells its client.
enum class JobStatusKind {
  Unknown,  // never handed over, or ended so long ago that it is forgotten
  Waiting,  // for sign-in
  Sending,  // queued or being sent
  Delivered,
  Failed,
  Canceled,
};

struct JobStatus {
  JobStatusKind kind = JobStatusKind::Unknown;
  std::string message;  // why a job failed or was cancelled
};

// The text of the job-failed event and of the job's state for a job its owner cancelled.
inline constexpr std::string_view CanceledJobMessage = "The print job was cancelled";
// The same for a waiting job that a restart of the client service could not keep.
inline constexpr std::string_view LostJobMessage =
    "The print job could not be kept when the client service restarted, please print it again";

// The same for a job whose send after sign-in the client service's stop cut off: it is never sent again.
inline constexpr std::string_view InterruptedJobMessage =
    "The client service stopped while the print job was being sent; it may not have printed, please check and "
    "print it again";

// A job that an earlier run kept while it waited: reloaded as waiting, or
// (when it could not be) ended as failed with LostJobMessage.
struct ReloadedJob {
  std::string jobID;
  std::map<std::string, std::string> labels;
};

class Submitter {
 public:
  // Starts the sending task.
  explicit Submitter(Options options = DefaultOptions(),
                     std::shared_ptr<printJobSender> sender = std::make_shared<jobSender>());
  // Stops the sending task and every task it started (a send in progress is
  // waited for), then closes the jobs still held, deleting their spool files.
  ~Submitter();
  Submitter(const Submitter&) = delete;
  Submitter& operator=(const Submitter&) = delete;

  // Decides about sign-in by the printer's mode and saved credentials (which it
  // may put on the parameters), and spools the document unless the printer is
  // "standalone-none" and the length is known.
  kit::Result<PrintJobDetails> NewPrintJobDetails(const kit::Context& ctx, bool printLocally,
                                                  const std::string& printerName, JobParams params,
                                                  std::shared_ptr<kit::ReadCloser> reader, int64_t length) const;
  // Sends the job now, or keeps it waiting for sign-in. Runs on the IPP request's task.
  SubmitResult Submit(const PrintJobDetails& details);

  // The job of the table of waiting jobs with that ID, or null.
  PrintJobPtr JobByID(const std::string& jobID) const;
  // Gives the credentials to the waiting job with that ID, or to every waiting
  // job for an empty ID, and queues them for sending on a task of its own.
  void SetCredentialsOnWaitingJobs(const std::string& jobID, const std::string& username, const std::string& password);
  // Hands the waiting job with that ID, or every waiting job for an empty ID,
  // to the sending queue; waits while the queue is full.
  void StartSendingPrintJobs(const std::string& jobID, const std::stop_token& stop = {});
  // The number of jobs in the table, those being sent or ending included.
  size_t JobCount() const;
  // The number of jobs in the table that wait for sign-in.
  size_t WaitingJobCount() const;
  // Where the job with that ID stands: waiting, being sent, or how it ended.
  JobStatus StatusOf(const std::string& jobID) const;
  // Cancels the waiting job with that ID: it leaves the table, its spool file
  // is removed, and a job-failed event says it was cancelled. False when there
  // is no such job or it is queued, being sent or ended: then nothing changes.
  bool CancelWaitingJob(const std::string& jobID);
  // Ends the waiting job with that ID as failed (not printed) with the
  // message, as CancelWaitingJob does; false in the same cases.
  bool FailWaitingJob(const std::string& jobID, const std::string& message);

  // Takes in the waiting jobs that an earlier run kept in keptJobsFolder: each
  // waits again, or ends failed when its record or document is not whole; a
  // job whose send had started is never sent again. Called once, before jobs arrive.
  void ReloadKeptJobs();
  // Settles the jobs ReloadKeptJobs took back with the print spooler: one
  // cancelled there ends cancelled, every other one asks for sign-in (a copy
  // the spooler sends again answers as it), and the records of ended jobs go
  // unless the spooler holds a copy to send again. Called once the sign-in
  // page has its address, before the listener takes jobs.
  void AskForKeptJobs();
  // The jobs ReloadKeptJobs found, both kinds.
  std::vector<ReloadedJob> ReloadedJobs() const;
  // Ends in the spooler the jobs an earlier run recorded as not printed, or
  // as handed over without an answer, that it still holds: none of them is
  // sent again. On a task of its own.
  void EndEarlierRunsJobsInSpooler();

  const Options& options() const { return *options_; }

 private:
  // What tells a job that the print spooler sends again from a new one.
  struct ReturnKey {
    std::string uuid;  // the spooler's job-uuid, when it gave one
    std::string printerName, user, jobName, digest;
    int64_t length = 0;
    // Kept by an earlier run: only such a job is recognised by its document
    // alone (a copy of one held in this run carries the spooler's id).
    bool earlierRun = false;
  };
  friend class jobSender;

  // The immediate road and the send.
  kit::Result<JobResponse> sendPrintJob(const PrintJobPtr& job, bool fromQueue);
  void onSubmitResponse(const PrintJobPtr& job, const JobResponse& resp);
  bool handleAuthError(const PrintJobPtr& job, const PrintJobDetails& details, const api::nimbra::Error& err,
                       const kit::log::EntryBuilder& b);
  void triggerAuthentication(const PrintJobPtr& job, bool previousAttemptFailed);
  void publishEvent(std::any event);
  void stopSendingPrintJob(const PrintJobPtr& job);
  // Settles the job's end once and remembers it; false when it had ended already.
  bool settle(const PrintJobPtr& job, JobEnd end, const std::string& message);
  void rememberEnd(const std::string& jobID, JobStatus status);
  bool endWaitingJob(const std::string& jobID, JobEnd end, const std::string& message);
  // Publishes the job's failure and starts its removal, once per job.
  void failPrintJob(const PrintJobPtr& job, const kit::Error& err, const std::string& errMsg);
  // Records the job's end in the journal (the first thing done with an end);
  // an end not printed is then told to the spooler.
  void recordEnd(const PrintJob& job, ipp::RecordedEnd end);
  // The end recorded for the listener's job of these labels.
  std::optional<ipp::JobEndEntry> recordedEnd(const std::map<std::string, std::string>& labels) const;
  void endInSpooler(std::set<std::string> uuids);
  // Marks the job's send as the one of the request that brought it, for the scope.
  struct immediateSend {
    explicit immediateSend(const PrintJob& job);
    ~immediateSend();
    immediateSend(const immediateSend&) = delete;
    immediateSend& operator=(const immediateSend&) = delete;
  };

  // The table of waiting jobs and the sending queue.
  void queueJob(const PrintJobPtr& job);
  std::vector<PrintJobPtr> jobsByID(const std::string& jobID) const;
  void startSendingPrintJob(const PrintJobPtr& job, const std::stop_token& stop);
  void removePrintJob(const PrintJobPtr& job);
  void sendQueuedJobs(const std::stop_token& stop);
  // Writes the waiting job's record for a later run, or removes it.
  void keepJob(const PrintJobPtr& job);
  void forgetKeptJob(const PrintJobPtr& job);
  void loseKeptJob(const LoadedJob& loaded, const kit::Error& why);
  // A record of a job that had ended, or whose send had started, in an
  // earlier run; recorded: the end the journal holds for it, which wins.
  void takeBackEnded(const LoadedJob& loaded, std::optional<ipp::JobEndEntry> recorded = std::nullopt);
  // The recognition of a job the spooler sends again.
  ReturnKey keyOf(const PrintJobPtr& job) const;
  // The key of a record an earlier run kept.
  static ReturnKey keyOfRecord(const KeptJob& k);
  // The ID of the job held (waiting, or ended in this or an earlier run) that
  // the arriving one is a copy of; empty when it is a new job.
  std::string matchReturning(const PrintJobDetails& d);
  // Writes the record's new stage before a send after sign-in starts; false
  // when the job must not be sent (neither written nor removed).
  bool markSending(const PrintJobPtr& job);
  // Whether the spooler holds the job queued to send again (false when it cannot say).
  bool spoolerWillResend(const std::string& uuid) const;
  void forgetRecord(const std::string& jobID);

  std::shared_ptr<const Options> options_;
  std::shared_ptr<printJobSender> sender_;
  mutable std::shared_mutex mu_;  // the table lock
  std::map<std::string, PrintJobPtr> allJobs_;
  std::set<PrintJobPtr> kept_;                   // under mu_: jobs whose record is on disk
  std::vector<ReloadedJob> reloaded_;            // under mu_
  std::vector<PrintJobPtr> toPrompt_;            // under mu_: taken back, not yet asked for sign-in
  std::map<std::string, ReturnKey> returnKeys_;  // under mu_: by job ID, the jobs the spooler may send again
  std::set<std::string> endedRecords_;           // under mu_: IDs of records kept for an ended job
  // under mu_: the spooler's answer for the jobs taken back, asked as they are taken back
  std::shared_future<kit::Result<SpoolerJobs>> keptJobsSpooler_;
  kit::Chan<PrintJobPtr> processingJobs_{ProcessingQueueCapacity};
  mutable std::mutex endedMu_;
  std::map<std::string, JobStatus> ended_;
  std::deque<std::string> endedOrder_;
  TaskGroup tasks_;
  std::jthread sendingTask_;
};

// The well-known text of the error, else "Unable to reach the Nimbra Print server: %s".
std::string mapErrorMessage(const api::nimbra::Error& err);

// The process-wide submitter, made with the given sender on the first call only
// (its sending task starts then); later arguments are ignored.
Submitter& asyncJobSubmitter(std::shared_ptr<printJobSender> sender);
// The process-wide submitter with the standard send: what the IPP back end
// (Submit, JobByID) and the printer deployment (SetCredentialsOnWaitingJobs) use.
Submitter& DefaultSubmitter();
inline Submitter& JobSubmitter() { return DefaultSubmitter(); }

// NewPrintJobDetails of the process-wide submitter.
kit::Result<PrintJobDetails> NewPrintJobDetails(const kit::Context& ctx, bool printLocally,
                                                const std::string& printerName, JobParams params,
                                                std::shared_ptr<kit::ReadCloser> reader, int64_t length);

}  // namespace client::printsubmit
