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
