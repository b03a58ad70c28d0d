/*
 * Turns the service's events into user-visible and job-visible effects. Handler() binds the
 * callbacks to the on... methods, which reach the user's session through c_.ucs, the waiting print
 * jobs through wiring_, and other listeners through c_.publish. A notification or dialog call that
 * fails is logged and the handler goes on, so the work that follows it still happens. Sign-in
 * results take two routes: credentials go straight to the waiting jobs, while declined or
 * impossible sign-ins end them, and the resulting job failures come back through onPrintJobFailed.
 */
#include "client/auth/auth.hpp"
#include "client/auth/repo/logincredentials.hpp"
#include "client/deployservice/deployservice.hpp"
#include "client/deployservice/links.hpp"
#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"
#include "kit/log/log.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace client::deployservice {

namespace {

namespace cpl = nimbra::cloudprint::cloudprintlink;

// Counted in bytes, not characters. A name of exactly 24 bytes is shown whole; one of 25 bytes
// becomes 24 bytes plus three dots, 27 in all.
constexpr size_t kShortDocumentName = 24;

// The first 24 bytes and "..." for a longer name; the cut may fall inside a character.
std::string shortDocumentName(const std::string& name) {
  if (name.size() <= kShortDocumentName) return name;
  return name.substr(0, kShortDocumentName) + "...";
}

}  // namespace

// The lambdas capture the raw this pointer, so the returned handler must not be called after this
// DeployService has been destroyed.
event::Handler DeployService::Handler() {
  event::Handler h;
  h.OnPrinterInstallationFailed = [this] { onPrinterInstallationFailed(); };
  h.OnPrinterInstallationSucceeded = [this](const std::vector<std::string>& names, bool someFailed) {
    onPrinterInstallationSucceeded(names, someFailed);
  };
  h.OnPrinterUnauthorised = [this](const std::string& name, const std::string& type) {
    onPrinterUnauthorised(name, type);
  };
  h.OnUserChanged = [this] { onUserChanged(); };
  h.OnCloudPrintLinkReceived = [this](const std::string& link) { onCloudPrintLinkReceived(link); };
  h.OnPrintJobCredentialsReceived = [this](const std::string& jobID, const std::string& user, const std::string& pass) {
    onPrintJobCredentialsReceived(jobID, user, pass);
  };
  h.OnPrintJobSucceeded = [this](const std::string& printer, const std::string& doc) {
    onPrintJobSucceeded(printer, doc);
  };
  h.OnPrintJobFailed = [this](const std::string& printer, const std::string& doc, const std::string& errMsg) {
    onPrintJobFailed(printer, doc, errMsg);
  };
  h.OnSignInDeclined = [this](const std::vector<std::string>& jobIDs) { onSignInDeclined(jobIDs); };
  h.OnSignInUnavailable = [this](const std::vector<std::string>& jobIDs) { onSignInUnavailable(jobIDs); };
  return h;
}

void DeployService::onPrinterInstallationFailed() {
  kit::log::Error("EventHandler: failed to install printers");
  if (auto err = c_.ucs->Notify("All printers failed to install", "Please contact your system administrator.")) {
    kit::log::WithError(err).Error("EventHandler: failed to notify printers installed failed to ui");
  }
}

// An empty list is valid and reads "0 printers installed"; front() is reached only when there is
// exactly one name.
void DeployService::onPrinterInstallationSucceeded(const std::vector<std::string>& printerNames, bool someFailed) {
  std::string title = printerNames.size() == 1 ? kit::Sprintf("Printer %q installed", printerNames.front())
                                               : kit::Sprintf("%d printers installed", printerNames.size());
  kit::log::WithFields("count", printerNames.size(), "failures", someFailed).Info("EventHandler: Printers installed");
  std::string message =
      someFailed ? "Note: Some printers failed to install. Please contact your system administrator." : "";
  if (auto err = c_.ucs->Notify(title, message)) {
    kit::log::WithError(err).Error("EventHandler: failed to notify printers installed successfully to ui");
  }
  kit::ztlog::Devf("Clearing stored credentials");
  // Reached even if some printers failed or the notification could not be shown, so the stored
  // sign-in never outlives a reported installation.
  auth::repo::LoginCredentialsStore().Clear();
}

// Only publishes the request for a sign-in; no dialog is opened here. The false fills
// PreviousCredentialsFailed, so the event does not say that an earlier sign-in was refused. The
// printer type plays no part.
void DeployService::onPrinterUnauthorised(const std::string& printerName, const std::string&) {
  kit::log::WithFields("printerName", printerName).Info("Found an unauthorised printer. Prompting for authentication.");
  c_.publish(auth::AuthenticationFailedEvent{printerName, false});
}

// Stop comes before Start so that the new instance runs for the user who is logged in now. The
// result of Stop is ignored, and Start is tried either way.
void DeployService::onUserChanged() {
  kit::log::Info(
      "UserChangedEvent: detected a user change event in the OS level. Attempting to restart the usercontextservice "
      "as the new logged-in user...");
  (void)c_.ucs->Stop();
  auto info = c_.ucs->Start();
  if (info.err) {
    kit::log::WithError(info.err).Error("UserChangedEvent: failed to start usercontextservice.");
    // Without a running service there is no desktop to ask on, so the waiting jobs are not told to
    // ask again.
    return;
  }
  kit::log::WithFields("username", info.value.LoggedInUser.Username)
      .Info("UserChangedEvent: usercontextservice is now running as OS user");
  // The jobs that waited for a sign-in on the old user's desktop ask on the new one's.
  c_.publish(event::UserContextServiceReplaced{});
}

// Runs in steps: parse, store the server link, save it with the user context service, notify,
// deploy. A failed parse or save ends it there, while a failed notification does not. The
// deployment runs before this returns, and if another run is in progress the call blocks until the
// follow-up run has finished.
void DeployService::onCloudPrintLinkReceived(const std::string& text) {
  kit::log::Info("onCloudPrintLinkReceived");
  auto link = cpl::ParseLink(text);
  if (link.err) {
    kit::log::WithError(link.err).Error("DeployService: failed to parse the cloud print link");
    return;
  }
  kit::log::WithFields("orgID", link.value.OrgID, "serverID", link.value.ServerID)
      .Debug("Setting up Cloud Print link...");
  cpl::StoreServerLink(link.value);
  if (auto err = c_.ucs->AddCloudPrintLinks({link.value})) {
    // The query part is cut off because it carries the share token: "a/b?c=d" is logged as "a/b".
    kit::log::WithFields("link", linkWithoutQuery(link.value.URL))
        .WithError(err)
        .Error("DeployService: failed to save the cloud print link");
    return;
  }
  if (auto err = c_.ucs->Notify("Fetching your printers", "Invite link received")) {
    kit::log::WithError(err).Error("EventHandler: failed to notify fetching printers");
  }
  if (auto err = ExecuteCloudPrintDeployment()) kit::log::WithError(err).Error("Failed to setup Cloud Print link.");
  kit::log::Info("Finished setting Cloud Print link.");
}

// Logs a failure instead of returning it, so callers can treat closing the dialog as best effort
// and carry on.
void DeployService::closeAuthPrompt() {
  if (auto err = c_.ucs->CloseAuthPrompt())
    kit::log::WithError(err).Error("Auth: failed to close authentication dialog");
}

void DeployService::onPrintJobCredentialsReceived(const std::string& jobID, const std::string& username,
                                                  const std::string& password) {
  // Only the job ID is logged; the username and password must stay out of the log.
  kit::log::WithFields("jobID", jobID).Debug("Job credentials received");
  // The jobs go first: closing the dialog may wait out a user context
  // service that is gone.
  wiring_.setCredentialsOnWaitingJobs(jobID, username, password);
  closeAuthPrompt();
}

// Leaves the dialog alone. The job-failed events of the cancelled jobs reach onPrintJobFailed,
// which closes it once no job waits.
void DeployService::onSignInDeclined(const std::vector<std::string>& jobIDs) {
  kit::log::WithFields("jobIDs", kit::Sprintf("%v", jobIDs))
      .Info("Sign-in declined, cancelling the jobs that waited for it");
  // Each cancelled job publishes its job-failed event, whose balloon says so.
  for (const auto& id : jobIDs) {
    // False means the job stopped waiting in the meantime, which is no error. The loop goes on, so
    // for "1", "sent", "2" the last is still cancelled when the second is not.
    if (!wiring_.cancelWaitingJob(id)) kit::log::WithFields("jobID", id).Debug("Job no longer waits for sign-in");
  }
}

// Differs from a declined sign-in in how the jobs end: they fail with a fixed message that names
// the cause, rather than count as cancelled by the user.
void DeployService::onSignInUnavailable(const std::vector<std::string>& jobIDs) {
  kit::log::WithFields("jobIDs", kit::Sprintf("%v", jobIDs))
      .Error("Sign-in cannot be shown, ending the jobs that waited for it not printed");
  for (const auto& id : jobIDs) {
    if (!wiring_.failWaitingJob(id, std::string(event::SignInUnavailableMessage)))
      kit::log::WithFields("jobID", id).Debug("Job no longer waits for sign-in");
  }
}

void DeployService::onPrintJobSucceeded(const std::string& printerName, const std::string& documentName) {
  kit::log::WithFields("printerName", printerName, "document name", documentName)
      .Info("onPrintJobSucceeded event received, sending notification");
  // Just the title uses the shortened name; the log line above keeps the full one.
  if (auto err =
          c_.ucs->Notify(kit::Sprintf("Print job \"%s\" sent successfully", shortDocumentName(documentName)), " ")) {
    kit::log::WithError(err).Error("Failed to send notification");
  }
}

// The dialog is shared by the waiting jobs, so the count decides. With one other job still waiting
// it stays open; when the last one fails the count is 0 and it closes. This relies on the failed
// job no longer being counted when the event arrives.
void DeployService::onPrintJobFailed(const std::string& printerName, const std::string& documentName,
                                     const std::string& errMsg) {
  kit::log::WithFields("printerName", printerName, "document name", documentName, "errMsg", errMsg)
      .Info("onPrintJobFailed event received, sending notification");
  // A job that still waits may have opened the dialog since: it stays for that job.
  if (wiring_.waitingJobCount() == 0) closeAuthPrompt();
  if (auto err = c_.ucs->Notify(kit::Sprintf("Print job \"%s\" failed", shortDocumentName(documentName)), errMsg)) {
    kit::log::WithError(err).Error("Failed to send notification");
  }
}

}  // namespace client::deployservice
