/*
 * Starts a program as the user of a Windows session. WindowsAPI passes its calls straight to the
 * facade, while the free functions need only the API interface and so run the same over a fake.
 * StartProcessAsCurrentUser picks the first active session and hands its ID to
 * StartProcessInSession, which obtains a token, then an environment block, then the process, and
 * releases what it got before returning. Failures are wrapped with the step they came from.
 */
#include "kit/osutils/osutils.hpp"

#include "kit/base/format.hpp"
#include "kit/osutils/standin/procedures.hpp"

namespace kit::osutils {

// The forwarders add no checks and no error text of their own; context is added by the free
// functions below.
Result<win::IP16> WindowsAPI::ClientAddress(const win::Handle& server, uint32_t sessionID) {
  return facade_.ClientAddress(server, sessionID);
}
Result<win::EnvironmentBlock> WindowsAPI::CreateEnvironmentBlock(const win::Token& token, bool inherit) {
  return facade_.CreateEnvironmentBlock(token, inherit);
}
Result<win::ProcessInformation> WindowsAPI::CreateProcessAsUser(
    const win::Token& token, std::string_view applicationName, std::string_view commandLine,
    const win::SecurityAttributes* processAttributes, const win::SecurityAttributes* threadAttributes,
    bool inheritHandles, win::CreationFlags creationFlags, const win::EnvironmentBlock& environment,
    std::string_view currentDirectory, const win::StartupInfo& startup) {
  return facade_.CreateProcessAsUser(token, applicationName, commandLine, processAttributes, threadAttributes,
                                     inheritHandles, creationFlags, environment, currentDirectory, startup);
}
Result<std::vector<WTSProcessInfo>> WindowsAPI::EnumerateSessionProcesses(const win::Handle& server,
                                                                          uint32_t sessionID) {
  return facade_.EnumerateSessionProcesses(server, sessionID);
}
Result<std::vector<SessionInfo>> WindowsAPI::EnumerateSessions(const win::Handle& server) {
  return facade_.EnumerateSessions(server);
}
Result<std::vector<SessionInfo>> WindowsAPI::EnumerateSessionsEx(const win::Handle& server) {
  return facade_.EnumerateSessionsEx(server);
}
Error WindowsAPI::ImpersonateSessionUser(uint32_t sessionID) { return facade_.ImpersonateSessionUser(sessionID); }
Result<bool> WindowsAPI::IsRemoteSession(const win::Handle& server, uint32_t sessionID) {
  return facade_.IsRemoteSession(server, sessionID);
}
Result<std::string> WindowsAPI::QuerySessionClientName(const win::Handle& server, uint32_t sessionID) {
  return facade_.QuerySessionClientName(server, sessionID);
}
Error WindowsAPI::RevertToSelf() { return facade_.RevertToSelf(); }
Result<win::Token> WindowsAPI::UserTokenFromSessionID(uint32_t sessionID) {
  return facade_.UserTokenFromSessionID(sessionID);
}

std::shared_ptr<API> NewAPI() {
  auto procs = standin::DefaultProcedures();
  return std::make_shared<WindowsAPI>(win::API(procs, procs, procs));
}

const win::Handle& LocalServer() {
  // Built on first use and kept until the program ends, so the returned reference stays valid for
  // callers.
  static const win::Handle server;
  return server;
}

Result<uint64_t> GetCurrentUserSessionID(API& api) {
  auto sessions = api.EnumerateSessions(LocalServer());
  if (sessions.err) return {kNoSessionList, Errorf("get list of sessions: %w", sessions.err)};
  for (const auto& s : sessions.value) {
    // The first match wins: for the sessions 0 (State 4) and 1 (State 0) the result is 1.
    if (s.State == 0) return uint64_t{s.SessionID};
  }
  // ErrNoActiveSession goes out unwrapped, so a direct comparison works here; once
  // StartProcessAsCurrentUser has wrapped it, callers need Is.
  return {kNoActiveSession, ErrNoActiveSession};
}

Result<std::vector<SessionInfo>> EnumerateSessions(API& api) {
  auto sessions = api.EnumerateSessionsEx(LocalServer());
  if (sessions.err) return Errorf("get list of sessions: %w", sessions.err);
  return sessions;
}

Error StartProcessInSession(uint32_t sessionID, std::string_view applicationName, std::string_view commandLine,
                            std::string_view currentDirectory, API& api, const StartExtras& extras) {
  auto token = api.UserTokenFromSessionID(sessionID);
  if (token.err) return Errorf("duplicate user token for session ID %d: %w", sessionID, token.err);

  // The lambda gathers the early returns of the steps that need the token, so that the one Close
  // after it runs for each of them.
  Error err = [&]() -> Error {
    // Only the user's own variables: none of this service's environment.
    auto block = api.CreateEnvironmentBlock(token.value, false);
    if (block.err) {
      return Errorf("create environment block for user process associated with session ID %d: %w", sessionID,
                    block.err);
    }
    win::StartupInfo startup;
    startup.Desktop = "winsta0\\default";
    startup.ShowWindow = win::SwShow;
    // Must be constructed before CreateProcessAsUser: the object lives until the lambda returns
    // and so spans that call.
    standin::ExtraGroupsScope groups(std::vector<gid_t>(extras.groups.begin(), extras.groups.end()));
    auto process = api.CreateProcessAsUser(token.value, applicationName, commandLine, nullptr, nullptr, false,
                                           win::CreateUnicodeEnvironment | win::CreateNewConsole, block.value,
                                           currentDirectory, startup);
    // The block has to be destroyed on this path too, as the cleanup further down is not reached;
    // a failure to do so is dropped in favour of the creation error.
    if (process.err) {
      (void)block.value.Destroy();
      return Errorf("create process as user: %w", process.err);
    }
    // Not waited for: the handles are not needed.
    (void)process.value.Thread.Close();
    (void)process.value.Process.Close();
    (void)block.value.Destroy();
    return {};
  }();

  Error closeErr = token.value.Close();
  // A close error is reported only when the start itself succeeded, so this error can come back
  // although the process is already running.
  if (closeErr && !err) return Errorf("close duplicated user token for session ID %d: %w", sessionID, closeErr);
  return err;
}

Error StartProcessAsCurrentUser(std::string_view applicationName, std::string_view commandLine,
                                std::string_view currentDirectory, API& api, const StartExtras& extras) {
  auto session = GetCurrentUserSessionID(api);
  if (session.err) return Errorf("get active session ID to create user process: %w", session.err);
  // The cast loses nothing: the two marker values come with an error and have returned above, and
  // a found value is a SessionID.
  return StartProcessInSession(static_cast<uint32_t>(session.value), applicationName, commandLine, currentDirectory,
                               api, extras);
}

}  // namespace kit::osutils
