// The job-authentication loop: opens the sign-in dialog when a job needs
// sign-in and saves what a successful sign-in returned; the look-up of a
// printer's remembered token for the job path.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/auth/token.hpp"
#include "client/event/event.hpp"
#include "client/usercontextservice/usercontextservice.hpp"
#include "kit/base/context.hpp"
#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"

namespace client::auth {

// A job is held because its printer needs sign-in.
struct AuthenticationFailedEvent {
  std::string PrinterName;  // only logged
  // The server refused the credentials of the last attempt: the page shows the error marker.
  bool PreviousCredentialsFailed = false;
  // The job that waits for this sign-in; empty when it is for a printer, not a job.
  std::string JobID;
};

// Gives the sign-in page's address, or why there is none yet; asked anew for every prompt.
using LoginPageFunc = std::function<kit::Result<std::string>()>;

// Appended to the page address when the previous credentials failed.
inline constexpr std::string_view InvalidCredentialsQuery = "?error=invalid-credentials";

struct AuthenticatorOptions {
  // How often the state of an open dialog is asked for: a person's answer is
  // learnt, and recorded, within it (a loopback call each time).
  kit::Duration dialogPoll = std::chrono::milliseconds(250);
  // Hands an event to the bus; empty: event::Publish.
  std::function<void(std::any)> publish;
  // The least time between two starts of a user context service that went away.
  kit::Duration restartInterval = std::chrono::seconds(10);
  // Dialogs in a row that may break before the person answers (a signal, a
  // crash, a lost display) while their jobs ask again; after that many the
  // jobs end not printed.
  int failedDialogs = 3;
  // Starts in a row after which the user context service still cannot say
  // how its dialog stands; the jobs then end not printed.
  int restarts = 3;
};

class JobAuthenticator {
 public:
  JobAuthenticator(std::shared_ptr<usercontextservice::UserContextService> ucs, LoginPageFunc loginPageURL,
                   AuthenticatorOptions options = {});
  // Stops the loop and waits for it (after the call it may be in).
  ~JobAuthenticator();
  JobAuthenticator(const JobAuthenticator&) = delete;
  JobAuthenticator& operator=(const JobAuthenticator&) = delete;

  // Starts the loop reading queue and the watch of open dialogs, then
  // registers the queue (events published before that do not reach it).
  void Start(event::QueuePtr queue, const std::function<void(event::QueuePtr)>& registerListener);
  // Handles one value as the loop does: authentication events act, anything else is ignored.
  void Handle(const std::any& value);

  // The remembered token saved for the printer key in the user's token store.
  kit::Result<std::string> SavedCredentialsByID(const std::string& printerKey) const;

 private:
  void OnAuthenticationFailed(const AuthenticationFailedEvent& e);
  void OnUserContextServiceReplaced();
  // Opens the dialog (or joins the one open) for the jobs and watches it; the caller holds watchMu_.
  void askLocked(const kit::Result<std::string>& page, const std::vector<std::string>& jobs);
  kit::Result<std::string> pageURL(bool previousFailed) const;
  kit::Error SaveTokens(const std::map<std::string, std::string>& tokens);
  // Asks how the watched dialog stands and acts on its end; the caller holds watchMu_.
  void settleLocked();
  void endWatchLocked(const usercontextservice::AuthPromptState::Ended& ended);
  // Queues the end of the jobs whose dialog cannot be shown; the caller holds watchMu_.
  void unavailableLocked(std::vector<std::string> jobs);
  void watchLoop(std::stop_token stop);
  // Asks for the user context service to be started again, the jobs to ask
  // there; the caller holds watchMu_.
  void restartLocked(const std::vector<std::string>& jobs);
  // Starts it again (the lock is let go meanwhile) and settles the jobs; the caller holds lock.
  void restart(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<usercontextservice::UserContextService> ucs_;
  LoginPageFunc loginPageURL_;
  AuthenticatorOptions options_;
  // The dialog the waiting jobs were sent to, and those jobs.
  std::mutex watchMu_;
  std::condition_variable_any watchCv_;
  int64_t watched_ = 0;
  std::set<std::string> watchedJobs_;
  // The jobs of the last dialog closed on request, until another dialog is watched.
  std::set<std::string> closedJobs_;
  // The ends of waiting (SignInDeclined, SignInUnavailable) to be published by the watch task.
  std::vector<std::any> pending_;
  // Jobs whose dialog broke, to ask again on the watch task.
  std::vector<std::string> reask_;
  int failedInARow_ = 0;
  // The user context service did not answer: the watch task starts it
  // again, not before nextRestart_, and these jobs then ask there.
  bool restartWanted_ = false;
  int restartsInARow_ = 0;
  kit::Clock::time_point nextRestart_{};
  std::set<std::string> restartJobs_;
  std::jthread loop_;
  std::jthread watch_;
};

// Sets up the process-wide loop: keeps the service and the page function,
// starts the loop on queue and registers the queue on the event bus. Called
// once at start-up; the loop runs until exit.
void InitialiseCustom(std::shared_ptr<usercontextservice::UserContextService> ucs, event::QueuePtr queue,
                      LoginPageFunc loginPageURL);

// The process-wide look-up; fails before InitialiseCustom.
kit::Result<std::string> SavedCredentialsByID(const std::string& printerKey);

}  // namespace client::auth
