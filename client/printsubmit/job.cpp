/*
 * Holds a print job from its making to its end: its document, its credentials, whether it waits to
 * be sent and how it ended. The document is a spool file or the request's reader, and KeepDocument
 * turns the second into the first while nothing has been read. One mutex guards the state and is
 * held briefly; a separate send lock is held from the start to the end of a send. Local and cloud
 * jobs differ in how they get their client.
 */
#include "client/printsubmit/job.hpp"

#include <atomic>

#include "kit/base/format.hpp"
#include "kit/log/log.hpp"

namespace client::printsubmit {

std::string ToString(PrintJobType t) {
  return kit::Sprintf("%s print job type", t == PrintJobType::Cloud ? "cloud" : "local");
}

// The IPP request's reader as sends see it; counts what they took, so that an
// untouched document can still be kept.
class clientPrintJob::countingReader final : public kit::Reader {
 public:
  explicit countingReader(std::shared_ptr<kit::ReadCloser> inner) : inner_(std::move(inner)) {}
  kit::IoResult Read(std::span<char> buf) override {
    auto r = inner_->Read(buf);
    // Relaxed order is enough, as the number stands alone and no other data is published through
    // it.
    count_.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
    return r;
  }
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  // Reads made through this are not counted, so the copy in KeepDocument does not pass for a send.
  kit::ReadCloser& Inner() { return *inner_; }

 private:
  std::shared_ptr<kit::ReadCloser> inner_;
  std::atomic<int64_t> count_{0};
};

// The ID is copied out of params before params is moved into params_. Members are initialised in
// the order the class declares them, so jobID_ must stay declared ahead of params_.
clientPrintJob::clientPrintJob(kit::Context ctx, PrintJobType type, JobParams params, std::string authUsername,
                               JobContent content, std::shared_ptr<const Options> options)
    : jobID_(params.ID),
      jobType_(type),
      ctx_(std::move(ctx)),
      options_(std::move(options)),
      origin_(std::move(content.origin)),
      authUsername_(std::move(authUsername)),
      params_(std::move(params)),
      contentFile_(std::move(content.file)),
      contentLength_(content.length) {
  // A job made from a spool file has no reader; one made from a reader has no file.
  if (!contentFile_ && content.reader) {
    contentReader_ = std::move(content.reader);
    counted_ = std::make_shared<countingReader>(contentReader_);
  }
}

// A job that nobody closed still releases its document.
clientPrintJob::~clientPrintJob() { (void)Close(); }

std::string clientPrintJob::AuthUsername() const {
  std::lock_guard lock(mu_);
  return authUsername_;
}

// A second call finds closed_ set and returns no error. The document is moved out under the lock
// and the file removed after it, so that a slow deletion does not hold up other callers.
kit::Error clientPrintJob::Close() {
  std::shared_ptr<kit::ReadCloser> reader;
  std::shared_ptr<SpoolFile> file;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    reader = std::move(contentReader_);
    counted_.reset();
    file = std::move(contentFile_);
  }
  // The IPP request's reader is let go, not closed: it belongs to the request,
  // whose task may still be reading or draining it while this runs elsewhere.
  reader.reset();
  if (file) {
    if (auto err = file->Remove(); err) return kit::Errorf("failed to delete file: %s, %w", file->Path(), err);
  }
  return {};
}

std::string clientPrintJob::SpoolPath() const {
  std::lock_guard lock(mu_);
  return contentFile_ ? contentFile_->Path() : std::string();
}

// Closes the job without calling Remove on its spool file. As closed_ is set, the Close in the
// destructor then does nothing and does not remove the file either.
void clientPrintJob::Detach() {
  std::shared_ptr<SpoolFile> file;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    contentReader_.reset();
    counted_.reset();
    file = std::move(contentFile_);
  }
  if (file) file->Detach();
}

int64_t clientPrintJob::ContentLength() const {
  std::lock_guard lock(mu_);
  return contentLength_;
}

// A spool file gives a new reader on each call, so a send can be repeated from it. The request's
// reader is one shared stream that goes on where the last read stopped. The file is asked first,
// so that sends use the copy once KeepDocument has made it.
kit::Result<std::shared_ptr<kit::Reader>> clientPrintJob::ContentReader() const {
  std::lock_guard lock(mu_);
  if (closed_) return kit::Errorf("print job %s is closed", jobID_);
  if (contentFile_) return std::shared_ptr<kit::Reader>(contentFile_->NewReader(contentLength_));
  if (counted_) return std::shared_ptr<kit::Reader>(counted_);
  return kit::Error::New("failed to create job - no data available");
}

bool clientPrintJob::IsWaiting() const {
  std::lock_guard lock(mu_);
  return waitingToSend_;
}

// The send lock is taken in one call and given back in another, so each Start needs its End, or
// the next send waits forever.
void clientPrintJob::OnSubmitState(JobSubmitState state) {
  if (state == JobSubmitState::Start) sendMu_.lock();
  if (state == JobSubmitState::End) sendMu_.unlock();
}

JobParams clientPrintJob::Params() const {
  std::lock_guard lock(mu_);
  return params_;
}

// Ignored unless the job is waiting, so that a send under way keeps the credentials it began with.
// The description is taken before the change and logs the earlier username.
void clientPrintJob::SetCredentials(const std::string& username, const std::string& password) {
  std::string before;
  {
    std::lock_guard lock(mu_);
    if (!waitingToSend_) return;
    before = StringLocked();
    params_.SetUsernamePassword(username, password);
    authUsername_ = username;
  }
  kit::log::FromContext(ctx_).WithFields("job", before).Debug("Update job credentials...");
}

// A job that has ended cannot be set waiting again.
void clientPrintJob::Waiting(bool waiting) {
  std::lock_guard lock(mu_);
  waitingToSend_ = waiting && end_ == JobEnd::None;
}

// Tests and clears the flag in one step under the lock, so that of two callers trying to take the
// same waiting job only one gets true.
bool clientPrintJob::TakeWaiting() {
  std::lock_guard lock(mu_);
  bool was = waitingToSend_ && end_ == JobEnd::None;
  waitingToSend_ = false;
  return was;
}

bool clientPrintJob::ClearRememberedToken() {
  std::lock_guard lock(mu_);
  if (params_.RememberedToken.empty()) return false;
  params_.RememberedToken.clear();
  return true;
}

// Copies the request's document to a spool file so that the job can outlive the request. Returns
// at once when there already is a file.
kit::Error clientPrintJob::KeepDocument(const std::string& spoolFolder) {
  std::shared_ptr<countingReader> counted;
  {
    std::lock_guard lock(mu_);
    if (contentFile_) return {};
    if (closed_ || !counted_) return kit::Error::New("the document is no longer available");
    counted = counted_;
  }
  // A stream cannot be read again, so a copy made now would lack its beginning.
  if (counted->Count() > 0) {
    return kit::Errorf("%d bytes of the document were already sent", counted->Count());
  }
  // Copied outside the lock: the caller holds the send lock, and a long copy
  // must not hold up the questions about the job's state.
  auto spooled = SpoolFile::Create(counted->Inner(), spoolFolder);
  if (spooled.err) return spooled.err;
  auto size = spooled.value->Size();
  if (size.err) return size.err;
  std::lock_guard lock(mu_);
  // A document cut short is not kept: 4200 bytes copied of 5000 give an error and contentFile_
  // stays empty.
  if (size.value != contentLength_) {
    return kit::Errorf("the document ended after %d of %d bytes", size.value, contentLength_);
  }
  // Checked again, since the job may have been closed during the copy; a file stored after that
  // would be missed by Close, which returns early on a closed job.
  if (closed_) return kit::Error::New("the document is no longer available");
  contentFile_ = std::move(spooled.value);
  return {};
}

// The first end stands: only the call that sets it gets true, and later ones change nothing.
bool clientPrintJob::Finish(JobEnd end) {
  std::lock_guard lock(mu_);
  if (end_ != JobEnd::None || end == JobEnd::None) return false;
  end_ = end;
  waitingToSend_ = false;
  return true;
}

JobEnd clientPrintJob::End() const {
  std::lock_guard lock(mu_);
  return end_;
}

// Unlike Finish, this ends a job only while it waits; one already taken through TakeWaiting is
// left to its send.
bool clientPrintJob::EndWaiting(JobEnd end) {
  std::lock_guard lock(mu_);
  if (end == JobEnd::None || !waitingToSend_ || end_ != JobEnd::None) return false;
  waitingToSend_ = false;
  end_ = end;
  return true;
}

std::string clientPrintJob::String() const {
  std::lock_guard lock(mu_);
  return StringLocked();
}

// The caller must hold mu_. The size is rounded down to whole KiB, so 2560 bytes show as 2 and
// 1023 as 0.
std::string clientPrintJob::StringLocked() const {
  return kit::Sprintf("jobID: %s, type: %s, authUser: %s, contentFile: %v, contentLengthKiB: %d", jobID_,
                      ToString(jobType_), authUsername_, contentFile_ ? contentFile_->Path() : std::string("n/a"),
                      contentLength_ / 1024);
}

// params is copied into the base, not moved, because the server URL is read from it afterwards.
localPrintJob::localPrintJob(kit::Context ctx, JobParams params, std::string authUsername, JobContent content,
                             std::shared_ptr<const Options> options)
    : clientPrintJob(std::move(ctx), PrintJobType::Local, params, std::move(authUsername), std::move(content),
                     std::move(options)),
      serverBaseURL_(params.ServerURL()) {}

kit::Result<ClientPtr> localPrintJob::Client(const config::NPClientConfig& cfg) const {
  if (!serverBaseURL_) return kit::Errorf("local printed job missing server URL: %s", ID());
  // The last argument is the setting turned round: strict checking off passes true.
  return options()->getLocalClient(Context(), *serverBaseURL_, !cfg.StrictSSLCheckingEnabled);
}

std::string localPrintJob::ClientDescription() const { return serverBaseURL_.value_or("n/a"); }

cloudPrintJob::cloudPrintJob(kit::Context ctx, JobParams params, std::string authUsername, JobContent content,
                             std::shared_ptr<const Options> options, std::string printerLink)
    : clientPrintJob(std::move(ctx), PrintJobType::Cloud, std::move(params), std::move(authUsername),
                     std::move(content), std::move(options)),
      printerLink_(std::move(printerLink)) {}

// The configuration is not used here; the link was fixed when the job was made.
kit::Result<ClientPtr> cloudPrintJob::Client(const config::NPClientConfig&) const {
  return options()->getCloudClient(Context(), printerLink_);
}

}  // namespace client::printsubmit
