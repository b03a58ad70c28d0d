// Print jobs as the submitter holds them: the interface, the common record and the local and cloud kinds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/api/nimbra/client.hpp"
#include "client/api/nimbra/jobparams.hpp"
#include "client/config/config.hpp"
#include "client/printsubmit/options.hpp"
#include "client/printsubmit/spool.hpp"
#include "kit/base/context.hpp"
#include "kit/base/error.hpp"
#include "kit/base/io.hpp"
#include "kit/base/result.hpp"

namespace client::printsubmit {

using api::nimbra::JobParams;

enum class PrintJobType { Cloud = 0, Local = 1 };

// How a job ended; None while it may still be sent.
enum class JobEnd { None, Delivered, Failed, Canceled };
// "cloud print job type" / "local print job type".
std::string ToString(PrintJobType t);

// Where a job came from: what making it again in a later run takes besides
// its parameters and document.
struct JobOrigin {
  std::string printerName;  // the IPP printer name (PrintJobDetails::printerName)
  bool printLocally = false;
  // What the caller keeps with a job that waits, given back when it is reloaded.
  std::map<std::string, std::string> labels;
};

// The label's value, or empty.
inline std::string JobLabel(const std::map<std::string, std::string>& labels, const char* key) {
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

// What a send reports to its job.
enum class JobSubmitState {
  Start = 0,  // takes the job's send lock
  End = 1,    // releases it; reported on every way out
  Sent = 2,
  Failed = 3,
  AuthFailed = 4,  // refused for want of authentication
};

class PrintJob {
 public:
  virtual ~PrintJob() = default;

  // The user name the job is sent for.
  virtual std::string AuthUsername() const = 0;
  // The print-server client that sends this job.
  virtual kit::Result<ClientPtr> Client(const config::NPClientConfig& cfg) const = 0;
  // Releases the document: lets the IPP request's reader go and deletes the
  // spool file. Safe to call again.
  virtual kit::Error Close() = 0;
  virtual int64_t ContentLength() const = 0;
  // The document from its first byte: a new reader of the spool file on every
  // call, so that an abandoned attempt cannot move a later one; else the
  // IPP request's reader. Fails once the job is closed.
  virtual kit::Result<std::shared_ptr<kit::Reader>> ContentReader() const = 0;
  virtual const kit::Context& Context() const = 0;
  virtual const std::string& ID() const = 0;
  virtual bool IsWaiting() const = 0;
  virtual void OnSubmitState(JobSubmitState state) = 0;
  // A consistent copy of the job's parameters.
  virtual JobParams Params() const = 0;
  // Only a waiting job takes them (user name and password replace any token).
  virtual void SetCredentials(const std::string& username, const std::string& password) = 0;
  virtual PrintJobType Type() const = 0;
  virtual void Waiting(bool waiting) = 0;

  // Clears the waiting flag and tells whether it was set, in one step, so that a
  // waiting job is queued once each time it waits.
  virtual bool TakeWaiting() = 0;
  // Clears the remembered token (also "AUTHORIZED"); true when there was one.
  virtual bool ClearRememberedToken() = 0;
  // For a job that still reads the IPP request: copies the untouched document
  // into a spool file so that it can be sent again later. Fails when a send
  // already read from it. A spooled job has nothing to do.
  virtual kit::Error KeepDocument(const std::string& spoolFolder) = 0;
  // Settles how the job ended; true for the first call only. An ended job is
  // never waiting and never queued again.
  virtual bool Finish(JobEnd end) = 0;
  virtual JobEnd End() const = 0;
  // Ends a job that waits for sign-in (cancelled or failed), in one step with
  // its waiting flag; false when it is queued, being sent or has ended.
  virtual bool EndWaiting(JobEnd end) = 0;
  virtual const JobOrigin& Origin() const = 0;
  // The spool file's path; empty when the document is not spooled (or the job is closed).
  virtual std::string SpoolPath() const = 0;
  // Lets the document go like Close, but leaves the spool file on disk for a later run.
  virtual void Detach() = 0;
  // The log form: "jobID: %s, type: %s, authUser: %s, contentFile: %v, contentLengthKiB: %d".
  virtual std::string String() const = 0;
  // What the "client" log field shows: never a link, which may carry a token.
  virtual std::string ClientDescription() const = 0;
};

using PrintJobPtr = std::shared_ptr<PrintJob>;

// The document of a job: a spool file it owns, or the IPP request's reader.
struct JobContent {
  std::shared_ptr<SpoolFile> file;
  std::shared_ptr<kit::ReadCloser> reader;
  int64_t length = 0;
  JobOrigin origin;
};

// The part both kinds share; one lock guards the state below, the send lock
// is held from a send's start to its end.
class clientPrintJob : public PrintJob {
 public:
  clientPrintJob(kit::Context ctx, PrintJobType type, JobParams params, std::string authUsername, JobContent content,
                 std::shared_ptr<const Options> options);
  ~clientPrintJob() override;

  std::string AuthUsername() const override;
  kit::Error Close() override;
  int64_t ContentLength() const override;
  kit::Result<std::shared_ptr<kit::Reader>> ContentReader() const override;
  const kit::Context& Context() const override { return ctx_; }
  const std::string& ID() const override { return jobID_; }
  bool IsWaiting() const override;
  void OnSubmitState(JobSubmitState state) override;
  JobParams Params() const override;
  void SetCredentials(const std::string& username, const std::string& password) override;
  PrintJobType Type() const override { return jobType_; }
  void Waiting(bool waiting) override;

  bool TakeWaiting() override;
  bool ClearRememberedToken() override;
  kit::Error KeepDocument(const std::string& spoolFolder) override;
  bool Finish(JobEnd end) override;
  JobEnd End() const override;
  bool EndWaiting(JobEnd end) override;
  const JobOrigin& Origin() const override { return origin_; }
  std::string SpoolPath() const override;
  void Detach() override;
  std::string String() const override;

 protected:
  const std::shared_ptr<const Options>& options() const { return options_; }

 private:
  class countingReader;
  std::string StringLocked() const;

  const std::string jobID_;
  const PrintJobType jobType_;
  const kit::Context ctx_;
  const std::shared_ptr<const Options> options_;
  const JobOrigin origin_;

  mutable std::mutex mu_;
  bool waitingToSend_ = false;
  JobEnd end_ = JobEnd::None;
  bool closed_ = false;
  std::string authUsername_;
  JobParams params_;
  std::shared_ptr<SpoolFile> contentFile_;
  std::shared_ptr<kit::ReadCloser> contentReader_;
  std::shared_ptr<countingReader> counted_;  // the reader as sends see it
  int64_t contentLength_ = 0;

  std::mutex sendMu_;
};

class localPrintJob final : public clientPrintJob {
 public:
  localPrintJob(kit::Context ctx, JobParams params, std::string authUsername, JobContent content,
                std::shared_ptr<const Options> options);
  kit::Result<ClientPtr> Client(const config::NPClientConfig& cfg) const override;
  std::string ClientDescription() const override;

 private:
  std::optional<std::string> serverBaseURL_;
};

class cloudPrintJob final : public clientPrintJob {
 public:
  cloudPrintJob(kit::Context ctx, JobParams params, std::string authUsername, JobContent content,
                std::shared_ptr<const Options> options, std::string printerLink);
  kit::Result<ClientPtr> Client(const config::NPClientConfig& cfg) const override;
  std::string ClientDescription() const override { return "cloud print"; }

 private:
  std::string printerLink_;
};

}  // namespace client::printsubmit
