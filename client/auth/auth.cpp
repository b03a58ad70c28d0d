#include "client/auth/auth.hpp"

#include "kit/log/log.hpp"

namespace client::auth {

namespace {

kit::log::EntryBuilder Log() { return kit::log::FromContext(); }

std::mutex& StateMutex() {
  static std::mutex mu;
  return mu;
}

// Never destroyed: the loop lives as long as the process, and exit must not
// wait for a call to the user context service that the loop may be in.
JobAuthenticator*& ProcessAuthenticator() {
  static JobAuthenticator* authenticator = nullptr;
  return authenticator;
}

}  // namespace

JobAuthenticator::JobAuthenticator(std::shared_ptr<usercontextservice::UserContextService> ucs,
                                   LoginPageFunc loginPageURL)
    : ucs_(std::move(ucs)), loginPageURL_(std::move(loginPageURL)) {}

JobAuthenticator::~JobAuthenticator() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

void JobAuthenticator::Start(event::QueuePtr queue, const std::function<void(event::QueuePtr)>& registerListener) {
  loop_ = std::jthread([this, queue](std::stop_token stop) {
    while (auto value = queue->Recv(stop)) Handle(*value);
  });
  if (registerListener) registerListener(queue);
}

void JobAuthenticator::Handle(const std::any& value) {
  if (const auto* failed = std::any_cast<AuthenticationFailedEvent>(&value)) {
    OnAuthenticationFailed(*failed);
  } else if (const auto* succeeded = std::any_cast<event::AuthenticationSucceeded>(&value)) {
    if (kit::Error err = SaveTokens(succeeded->TokenMap)) {
      Log().WithError(err).Error("Auth: failed to save the authentication token");
    }
  }
}

void JobAuthenticator::OnAuthenticationFailed(const AuthenticationFailedEvent& e) {
  Log().WithFields("printerName", e.PrinterName).Debug("Auth: authentication failed");
  std::string url = loginPageURL_ ? loginPageURL_() : std::string();
  if (e.PreviousCredentialsFailed) {
    Log().Info("credentials from previous attempt failed, prompting for new ones");
    url += InvalidCredentialsQuery;
  }
  // The held jobs stay held either way, until credentials arrive.
  if (kit::Error err = ucs_->OpenAuthPrompt(url)) {
    Log().WithError(err).Error("Auth: failed to open authentication dialog");
  }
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
  auto* authenticator = new JobAuthenticator(std::move(ucs), std::move(loginPageURL));
  {
    std::lock_guard lock(StateMutex());
    ProcessAuthenticator() = authenticator;
  }
  authenticator->Start(std::move(queue), [](event::QueuePtr q) { event::RegisterListener(std::move(q)); });
}

kit::Result<std::string> SavedCredentialsByID(const std::string& printerKey) {
  JobAuthenticator* authenticator = nullptr;
  {
    std::lock_guard lock(StateMutex());
    authenticator = ProcessAuthenticator();
  }
  if (!authenticator) return kit::Error::New("auth: the job-authentication loop is not set up");
  return authenticator->SavedCredentialsByID(printerKey);
}

}  // namespace client::auth
