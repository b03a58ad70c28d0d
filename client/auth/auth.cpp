#include "client/auth/auth.hpp"

#include <vector>

#include "kit/log/log.hpp"

namespace client::auth {

namespace {

kit::log::EntryBuilder Log() { return kit::log::FromContext(); }

std::mutex& StateMutex() {
  static std::mutex mu;
  return mu;
}

// Every loop started, the last one first in line for look-ups. None stops before
// exit, because its queue stays registered on the bus and must keep being read;
// destruction at exit stops and joins them (after any call they are in).
std::vector<std::shared_ptr<JobAuthenticator>>& ProcessAuthenticators() {
  static std::vector<std::shared_ptr<JobAuthenticator>> authenticators;
  return authenticators;
}

}  // namespace

JobAuthenticator::JobAuthenticator(std::shared_ptr<usercontextservice::UserContextService> ucs,
                                   LoginPageFunc loginPageURL, AuthenticatorOptions options)
    : ucs_(std::move(ucs)), loginPageURL_(std::move(loginPageURL)), options_(std::move(options)) {
  if (!options_.publish) options_.publish = [](std::any e) { event::Publish(std::move(e)); };
}

JobAuthenticator::~JobAuthenticator() {
  loop_.request_stop();
  watch_.request_stop();
  if (loop_.joinable()) loop_.join();
  if (watch_.joinable()) watch_.join();
}

void JobAuthenticator::Start(event::QueuePtr queue, const std::function<void(event::QueuePtr)>& registerListener) {
  loop_ = std::jthread([this, queue](std::stop_token stop) {
    while (auto value = queue->Recv(stop)) Handle(*value);
  });
  watch_ = std::jthread([this](std::stop_token stop) { watchLoop(stop); });
  if (registerListener) registerListener(queue);
}

void JobAuthenticator::watchLoop(std::stop_token stop) {
  std::unique_lock lock(watchMu_);
  auto work = [this] { return !pending_.empty() || !reask_.empty(); };
  while (!stop.stop_requested()) {
    // Published here, outside the lock: the bus may wait for a full queue,
    // the loop's own among them.
    if (!pending_.empty()) {
      std::vector<std::any> events;
      events.swap(pending_);
      lock.unlock();
      for (auto& e : events) options_.publish(std::move(e));
      lock.lock();
      continue;
    }
    if (!reask_.empty()) {
      std::vector<std::string> jobs;
      jobs.swap(reask_);
      askLocked(pageURL(false), jobs);
      continue;
    }
    if (restartWanted_) {
      if (kit::Clock::now() < nextRestart_) {
        watchCv_.wait_until(lock, stop, nextRestart_, work);
      } else {
        restart(lock);
      }
      continue;
    }
    // Asleep while no dialog is watched; then asking once per poll interval.
    if (watched_ == 0) {
      watchCv_.wait(lock, stop, [&] { return watched_ != 0 || restartWanted_ || work(); });
      continue;
    }
    if (watchCv_.wait_for(lock, stop, options_.dialogPoll, [&] { return restartWanted_ || work(); })) continue;
    if (stop.stop_requested()) break;
    if (watched_ != 0) settleLocked();
  }
}

void JobAuthenticator::restartLocked(const std::vector<std::string>& jobs) {
  restartJobs_.insert(jobs.begin(), jobs.end());
  if (!restartWanted_) {
    Log()
        .WithFields("jobs", kit::Sprintf("%v", std::vector<std::string>(restartJobs_.begin(), restartJobs_.end())))
        .Warn("Auth: the user context service does not answer, starting it again for the print jobs that wait for "
              "sign-in");
  }
  restartWanted_ = true;
  watchCv_.notify_all();
}

void JobAuthenticator::restart(std::unique_lock<std::mutex>& lock) {
  restartWanted_ = false;
  lock.unlock();
  auto info = ucs_->StartAgain();
  lock.lock();
  nextRestart_ = kit::Clock::now() + options_.restartInterval;
  // The watched dialog went with its program, or still runs there: either way
  // its jobs ask again, and join it when it is still open.
  std::set<std::string> jobs = std::move(restartJobs_);
  restartJobs_.clear();
  jobs.insert(watchedJobs_.begin(), watchedJobs_.end());
  watched_ = 0;
  watchedJobs_.clear();
  std::vector<std::string> list(jobs.begin(), jobs.end());
  auto b = Log().WithFields("jobs", kit::Sprintf("%v", list));
  // One that answers a start-up probe yet never says how its dialog stands
  // (another master token, say) would have the jobs ask for ever.
  if (!info.err && ++restartsInARow_ > options_.restarts) {
    info.err = kit::Errorf("it was started %d times in a row and still cannot say how its dialog stands",
                           options_.restarts);
  }
  if (info.err) {
    restartsInARow_ = 0;
    // Never a wait without end: nobody can sign in for them now.
    b.WithError(info.err)
        .Error("Auth: the user context service could not be started again, the print jobs that waited for sign-in "
               "end not printed");
    unavailableLocked(std::move(list));
    return;
  }
  b.WithFields("username", info.value.LoggedInUser.Username)
      .Info("Auth: the user context service runs again, the print jobs that wait for sign-in ask there");
  if (!list.empty()) askLocked(pageURL(false), list);
}

void JobAuthenticator::settleLocked() {
  if (watched_ == 0) return;
  auto st = ucs_->GetAuthPromptState();
  if (st.err) {
    Log().WithError(st.err).Info("Auth: cannot learn how the sign-in dialog stands");
    restartLocked({});
    return;
  }
  restartsInARow_ = 0;
  if (st.value.ended && st.value.ended->dialog == watched_) {
    endWatchLocked(*st.value.ended);
  } else if (!st.value.open || st.value.dialog != watched_) {
    // Gone without its end seen: the user context service that showed it was
    // replaced (another desktop user, a restart). Its jobs still wait, and ask
    // again where sign-in can happen now.
    std::vector<std::string> jobs(watchedJobs_.begin(), watchedJobs_.end());
    Log()
        .WithFields("dialog", watched_, "jobs", kit::Sprintf("%v", jobs))
        .Info("Auth: the sign-in dialog the print jobs waited for is gone, opening it again");
    watched_ = 0;
    watchedJobs_.clear();
    if (!jobs.empty()) askLocked(pageURL(false), jobs);
  }
}

kit::Result<std::string> JobAuthenticator::pageURL(bool previousFailed) const {
  if (!loginPageURL_) return kit::Error::New("no sign-in page");
  auto page = loginPageURL_();
  if (!page.err && previousFailed) page.value += InvalidCredentialsQuery;
  return page;
}

void JobAuthenticator::endWatchLocked(const usercontextservice::AuthPromptState::Ended& ended) {
  std::vector<std::string> jobs(watchedJobs_.begin(), watchedJobs_.end());
  auto b = Log().WithFields("dialog", ended.dialog, "outcome", ended.outcome, "jobs", kit::Sprintf("%v", jobs));
  watched_ = 0;
  watchedJobs_.clear();
  if (ended.outcome == usercontextservice::DialogDeclined) {
    failedInARow_ = 0;
    b.Info("Auth: the sign-in dialog was closed without signing in, the print jobs that waited for it are cancelled");
    if (!jobs.empty()) {
      pending_.emplace_back(event::SignInDeclined{std::move(jobs)});
      watchCv_.notify_all();
    }
  } else if (ended.outcome == usercontextservice::DialogFailed && ++failedInARow_ < options_.failedDialogs) {
    // It broke before the person said anything: the jobs ask again, on the
    // watch task, as a new dialog.
    b.WithError(kit::Error::New(ended.error))
        .Warn("Auth: the sign-in dialog ended before the person answered, the print jobs that waited for it ask again");
    reask_.insert(reask_.end(), jobs.begin(), jobs.end());
    watchCv_.notify_all();
  } else if (ended.outcome == usercontextservice::DialogFailed || ended.outcome == usercontextservice::DialogUnavailable) {
    // Nobody can sign in for them: waiting on would block their queue for
    // good. The next job that needs sign-in opens the dialog again.
    failedInARow_ = 0;
    b.WithError(kit::Error::New(ended.error))
        .Error("Auth: the sign-in dialog could not be shown, the print jobs that waited for it end not printed");
    unavailableLocked(std::move(jobs));
  } else {
    // Closed on request: for credentials, or because its user context service
    // is being replaced, after which these jobs ask again.
    failedInARow_ = 0;
    b.Debug("Auth: the sign-in dialog was closed");
    closedJobs_ = std::set<std::string>(jobs.begin(), jobs.end());
  }
}

void JobAuthenticator::unavailableLocked(std::vector<std::string> jobs) {
  if (jobs.empty()) return;
  pending_.emplace_back(event::SignInUnavailable{std::move(jobs)});
  watchCv_.notify_all();
}

void JobAuthenticator::Handle(const std::any& value) {
  if (const auto* failed = std::any_cast<AuthenticationFailedEvent>(&value)) {
    OnAuthenticationFailed(*failed);
  } else if (std::any_cast<event::UserContextServiceReplaced>(&value)) {
    OnUserContextServiceReplaced();
  } else if (const auto* succeeded = std::any_cast<event::AuthenticationSucceeded>(&value)) {
    if (kit::Error err = SaveTokens(succeeded->TokenMap)) {
      Log().WithError(err).Error("Auth: failed to save the authentication token");
    }
  }
}

void JobAuthenticator::OnAuthenticationFailed(const AuthenticationFailedEvent& e) {
  Log().WithFields("printerName", e.PrinterName).Debug("Auth: authentication failed");
  if (e.PreviousCredentialsFailed) Log().Info("credentials from previous attempt failed, prompting for new ones");
  auto url = pageURL(e.PreviousCredentialsFailed);
  std::lock_guard lock(watchMu_);
  // A dialog that ended since the last look is settled before a new one
  // opens, so that this job is not taken for one of the old dialog's.
  settleLocked();
  std::vector<std::string> jobs;
  if (!e.JobID.empty()) jobs.push_back(e.JobID);
  askLocked(url, jobs);
}

void JobAuthenticator::OnUserContextServiceReplaced() {
  std::lock_guard lock(watchMu_);
  std::set<std::string> jobs = std::move(watchedJobs_);
  jobs.insert(closedJobs_.begin(), closedJobs_.end());
  jobs.insert(restartJobs_.begin(), restartJobs_.end());
  watched_ = 0;
  watchedJobs_.clear();
  closedJobs_.clear();
  restartJobs_.clear();
  if (jobs.empty()) return;
  Log()
      .WithFields("jobs", kit::Sprintf("%v", std::vector<std::string>(jobs.begin(), jobs.end())))
      .Info("Auth: the user context service was replaced, opening the sign-in dialog again for the waiting print jobs");
  askLocked(pageURL(false), std::vector<std::string>(jobs.begin(), jobs.end()));
}

void JobAuthenticator::askLocked(const kit::Result<std::string>& page, const std::vector<std::string>& jobs) {
  if (page.err) {
    // Never a dialog at a broken address: the jobs keep waiting for the next prompt.
    Log().WithError(page.err).Error("Auth: failed to open authentication dialog");
    return;
  }
  kit::Error err = ucs_->OpenAuthPrompt(page.value);
  if (err) Log().WithError(err).Error("Auth: failed to open authentication dialog");
  // The jobs wait for the dialog now open: the new one, or the one already
  // open (the refusal of a second one). A refusal with no dialog open means
  // that none can be shown now, and the jobs end rather than wait for one.
  auto st = ucs_->GetAuthPromptState();
  if (st.err) {
    Log().WithError(st.err).Info("Auth: cannot learn how the sign-in dialog stands");
    // It does not answer: it is started again, and the jobs ask there.
    restartLocked(jobs);
    return;
  }
  restartsInARow_ = 0;
  if (err && !st.value.open) {
    // Refused as already open, and ended since: the jobs share that end.
    bool endedMeanwhile = err.Is(usercontextservice::ErrAuthPromptAlreadyOpen) && st.value.ended &&
                          st.value.dialog != 0 && st.value.ended->dialog == st.value.dialog;
    if (!endedMeanwhile) {
      unavailableLocked(jobs);
      return;
    }
  }
  if (st.value.dialog == 0) return;
  if (st.value.dialog != watched_) {
    watched_ = st.value.dialog;
    watchedJobs_.clear();
  }
  closedJobs_.clear();
  watchedJobs_.insert(jobs.begin(), jobs.end());
  // It may have ended already (a dialog that cannot be shown ends at once).
  if (st.value.ended && st.value.ended->dialog == watched_) {
    endWatchLocked(*st.value.ended);
  } else if (!st.value.open) {
    watched_ = 0;
    watchedJobs_.clear();
  }
  watchCv_.notify_all();
}

kit::Error JobAuthenticator::SaveTokens(const std::map<std::string, std::string>& tokens) {
  for (const auto& [key, token] : tokens) {
    if (kit::Error err = ucs_->SaveToken(key, token)) return kit::Errorf("failed to save tokens: %w", err);
  }
  Log().WithFields("count", tokens.size()).Debug("Auth: authentication tokens were saved successfully");
  return {};
}

kit::Result<std::string> JobAuthenticator::SavedCredentialsByID(const std::string& printerKey) const {
  auto saved = ucs_->GetToken(printerKey);
  if (!saved.found) return kit::Errorf("token for id '%s' not found", printerKey);
  return saved.token;
}

void InitialiseCustom(std::shared_ptr<usercontextservice::UserContextService> ucs, event::QueuePtr queue,
                      LoginPageFunc loginPageURL) {
  auto authenticator = std::make_shared<JobAuthenticator>(std::move(ucs), std::move(loginPageURL));
  authenticator->Start(std::move(queue), [](event::QueuePtr q) { event::RegisterListener(std::move(q)); });
  std::lock_guard lock(StateMutex());
  ProcessAuthenticators().push_back(std::move(authenticator));
}

kit::Result<std::string> SavedCredentialsByID(const std::string& printerKey) {
  std::shared_ptr<JobAuthenticator> authenticator;
  {
    std::lock_guard lock(StateMutex());
    if (!ProcessAuthenticators().empty()) authenticator = ProcessAuthenticators().back();
  }
  if (!authenticator) return kit::Error::New("auth: the job-authentication loop is not set up");
  return authenticator->SavedCredentialsByID(printerKey);
}

}  // namespace client::auth
