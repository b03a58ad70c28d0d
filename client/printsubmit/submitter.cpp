// The immediate road of a job, the send both roads share, and the server's answer.
#include "client/printsubmit/submitter.hpp"

#include "client/auth/auth.hpp"
#include "client/event/event.hpp"
#include "client/printsubmit/handover.hpp"
#include "kit/base/format.hpp"

#include <atomic>

namespace client::printsubmit {

using api::nimbra::NewError;

namespace {

// Reports the end of a send on every way out.
class sendScope {
 public:
  explicit sendScope(PrintJob& job) : job_(job) { job_.OnSubmitState(JobSubmitState::Start); }
  ~sendScope() { job_.OnSubmitState(JobSubmitState::End); }
  sendScope(const sendScope&) = delete;
  sendScope& operator=(const sendScope&) = delete;

 private:
  PrintJob& job_;
};

}  // namespace

std::string mapErrorMessage(const api::nimbra::Error& err) {
  if (auto known = err.String(); !known.empty()) return known;
  return kit::Sprintf("Unable to reach the Nimbra Print server: %s", err.Text());
}

SubmitResult Submitter::Submit(const PrintJobDetails& details) {
  auto b = kit::log::FromContext(details.ctx)
               .WithFields("jobID", details.jobParams.ID, "authUsername", details.authUsername, "jobParams",
                           details.jobParams.String(), "contentLength", details.contentLength, "jobUUID",
                           JobLabel(details.labels, "jobUUID"));
  b.Debug("Submit");

  // A copy the print spooler sends again answers as the job held, and is never sent itself.
  if (std::string held = matchReturning(details); !held.empty()) {
    b.WithFields("heldJobID", held).Info("Submit: the print system sent again a job that is held already");
    if (details.contentFile) (void)details.contentFile->Remove();
    forgetRecord(held);
    return {held, false, {}};
  }

  auto made = details.ToPrintJob();
  if (made.err) return {"", false, made.err};
  const PrintJobPtr& job = made.value;

  if (details.authRequired) {
    b.Debug("Submit: Job will be sent asynchronously");
    // In the table before the prompt goes out, so that the credentials it brings find the job.
    queueJob(job);
    triggerAuthentication(job, false);
    return {job->ID(), false, {}};
  }

  kit::Result<JobResponse> sent;
  {
    immediateSend scope(*job);
    sent = sendPrintJob(job, false);
  }
  if (!sent.err) {
    b.WithFields("jobID", sent.value.JobID).Info("Submit: Job sent.");
    return {sent.value.JobID, true, {}};
  }

  auto nerr = *NewError(sent.err);
  if (!handleAuthError(job, details, nerr, b)) return {"", false, nerr.ToError()};
  if (options_->afterRefusedSend) options_->afterRefusedSend(job->ID());
  // The send has put the job into the table before its prompt, so credentials
  // may already have sent it again: only a job given up is a failure here.
  if (job->End() == JobEnd::Failed) {
    return {"", false,
            kit::Errorf("print job given up, its document could not be kept for sending after sign-in: %w",
                        nerr.ToError())};
  }
  b.Debug("Submit: Job will be sent asynchronously");
  return {job->ID(), false, {}};
}

bool Submitter::handleAuthError(const PrintJobPtr&, const PrintJobDetails& details, const api::nimbra::Error& err,
                                const kit::log::EntryBuilder& b) {
  if (!err.IsAuthError()) {
    b.WithError(err.ToError()).Error("Failed to submit print job");
    return false;
  }
  if (options_->authModes->Get(details.printerName).IsStandalone()) {
    b.Error(
        "Nimbra Print server required authentication for this job but the installed queue is stand-alone, please "
        "reinstall using correct link. Switching to per job auth...");
    options_->authModes->Store(details.printerName, nimbra::nimbraapi::AuthModePerJob);
  } else {
    b.WithError(err.ToError()).Error("Nimbra Print server requires authentication to submit print job, will retry...");
  }
  return true;
}

kit::Result<JobResponse> Submitter::sendPrintJob(const PrintJobPtr& job, bool fromQueue) {
  auto sent = sender_->send(*this, job);
  if (sent.err) {
    if (fromQueue) {
      if (auto nerr = NewError(sent.err); nerr->IsAuthError()) return nerr->ToError();
    }
    return sent.err;
  }
  onSubmitResponse(job, sent.value);
  return sent;
}

void Submitter::triggerAuthentication(const PrintJobPtr& job, bool previousAttemptFailed) {
  JobParams params = job->Params();
  auto b = kit::log::FromContext(job->Context());
  b.WithFields("jobID", params.ID, "printer", params.PrinterName).Debug("triggerAuthentication");
  if (!params.RememberedToken.empty()) {
    b.WithFields("jobParams", params.String()).Info("Clearing \"remember-me\" token on the job...");
    job->ClearRememberedToken();
  }
  publishEvent(auth::AuthenticationFailedEvent{params.PrinterName, previousAttemptFailed, params.ID});
}

void Submitter::publishEvent(std::any event) { options_->publish(std::move(event)); }

void Submitter::stopSendingPrintJob(const PrintJobPtr& job) { job->Waiting(true); }

bool Submitter::settle(const PrintJobPtr& job, JobEnd end, const std::string& message) {
  if (!job->Finish(end)) return false;
  recordEnd(*job, end == JobEnd::Delivered ? ipp::RecordedEnd::Delivered
                  : end == JobEnd::Failed  ? ipp::RecordedEnd::Aborted
                                           : ipp::RecordedEnd::Canceled);
  JobStatusKind kind = end == JobEnd::Delivered ? JobStatusKind::Delivered
                       : end == JobEnd::Failed  ? JobStatusKind::Failed
                                                : JobStatusKind::Canceled;
  rememberEnd(job->ID(), JobStatus{kind, message});
  return true;
}

void Submitter::rememberEnd(const std::string& jobID, JobStatus status) {
  std::lock_guard lock(endedMu_);
  if (ended_.insert_or_assign(jobID, std::move(status)).second) endedOrder_.push_back(jobID);
  while (endedOrder_.size() > EndedJobsRemembered) {
    ended_.erase(endedOrder_.front());
    endedOrder_.pop_front();
  }
}

void Submitter::failPrintJob(const PrintJobPtr& job, const kit::Error& err, const std::string& errMsg) {
  if (!settle(job, JobEnd::Failed, errMsg)) return;
  JobParams params = job->Params();
  publishEvent(event::PrintJobFailed{params.PrinterName, params.DocumentName, errMsg});
  removePrintJob(job);
  kit::log::FromContext(job->Context()).WithError(err).Error("Print job submission failed...");
  job->OnSubmitState(JobSubmitState::Failed);
}

kit::Result<JobResponse> jobSender::send(Submitter& s, const PrintJobPtr& job) {
  sendScope scope(*job);

  auto client = job->Client(s.options_->config());
  if (client.err) {
    // Whichever road it came by, a job without a client is given up and reported.
    auto err = kit::Errorf("error getting client for printing: %w", client.err);
    s.failPrintJob(job, err, mapErrorMessage(*NewError(err)));
    return err;
  }
  auto b = kit::log::FromContext(job->Context()).WithFields("client", job->ClientDescription(), "job", job->String());
  b.Debug("Sending print job...");

  auto content = job->ContentReader();
  if (content.err) {
    s.failPrintJob(job, content.err, mapErrorMessage(*NewError(content.err)));
    return content.err;
  }
  JobParams params = job->Params();
  // Recorded before the document's last bytes go out: once the server may
  // hold it whole, no later run sends it again.
  std::atomic<bool> handedOver = false;
  auto body = NoteHandOver(content.value, job->ContentLength(), [&] {
    s.recordEnd(*job, ipp::RecordedEnd::HandedOver);
    handedOver = true;
  });
  auto resp = client.value->SendPrintJob(job->Context(), params, body, job->ContentLength());
  if (resp.err) {
    auto nerr = *NewError(resp.err);
    // Only a job refused for want of sign-in waits again: a failed one is never
    // marked waiting, so that credentials arriving now cannot queue it.
    if (nerr.IsAuthError()) {
      // A document still streamed from the IPP request is spooled now, or the
      // job could never be sent after sign-in.
      if (auto kept = job->KeepDocument(s.options_->spoolFolder); kept) {
        s.failPrintJob(job, kit::Errorf("%s; the document could not be kept: %w", nerr.Text(), kept),
                       kit::Sprintf("%s; the document could not be kept for sending after sign-in, please print it "
                                    "again",
                                    nerr.Text()));
        return resp.err;
      }
      // Refused, so not printed: it waits to be sent again.
      if (handedOver) s.recordEnd(*job, ipp::RecordedEnd::Reopened);
      b.WithError(nerr.ToError()).WithFields("jobUser", params.Credentials.Username).Error("Authentication failed");
      s.stopSendingPrintJob(job);
      s.queueJob(job);
      // A job sent without credentials (a stand-alone queue's first try) had
      // nothing refused: the prompt opens without the failed-attempt marker.
      s.triggerAuthentication(job,
                              params.HasUsernamePassword() || params.HasRememberedToken() || params.HasSignInToken());
      job->OnSubmitState(JobSubmitState::AuthFailed);
      return resp.err;
    }
    s.failPrintJob(job, resp.err, nerr.Text());
    return resp.err;
  }

  s.settle(job, JobEnd::Delivered, "");
  job->OnSubmitState(JobSubmitState::Sent);
  s.publishEvent(event::PrintJobSucceeded{params.PrinterNameOnly(), params.DocumentName});
  b.WithFields("jobID", resp.value.JobID).Info("Print job sent.");
  s.removePrintJob(job);
  return resp;
}

void Submitter::onSubmitResponse(const PrintJobPtr& job, const JobResponse& resp) {
  JobParams params = job->Params();
  auto b = kit::log::FromContext(job->Context()).WithFields("jobID", params.ID, "printer", params.PrinterName);
  if (!resp.HasToken()) {
    if (!params.HasUsernamePassword()) return;
    b.Debug("Saving job credentials...");
    options_->credentials->SavePrinterCredentials(params.PrinterName, params.Credentials.Username,
                                                  params.Credentials.Password, "");
    b.WithFields("username", params.Credentials.Username, "printer", params.PrinterName)
        .Info("record successful authentication with credentials");
    publishEvent(
        event::AuthenticationSucceeded{{{std::string(event::TokenMapUsernameKey), params.Credentials.Username}}});
    return;
  }
  if (params.Remember == "false") return;
  std::string token = resp.Token();
  if (token == params.RememberedToken) return;
  b.Debug("Job has a new remember-me token returned, saving...");
  std::string username = job->AuthUsername();
  options_->credentials->SavePrinterCredentials(params.PrinterName, username, "", token);
  b.WithFields("username", username, "printer", params.PrinterName)
      .Info("record successful token authentication with user token");
  publishEvent(event::AuthenticationSucceeded{
      {{std::string(event::TokenMapUsernameKey), username}, {params.PrinterName, token}}});
}

}  // namespace client::printsubmit
