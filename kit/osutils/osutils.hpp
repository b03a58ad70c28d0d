// Windows sessions and processes: the injectable API, the active session and
// starting a process as the user of a session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/result.hpp"
#include "kit/osutils/win/api.hpp"
#include "kit/osutils/win/records.hpp"

namespace kit::osutils {

using win::SessionInfo;
using win::WTSProcessInfo;

// The session operations every caller uses; tests put a fake in its place.
class API {
 public:
  virtual ~API() = default;
  virtual Result<win::IP16> ClientAddress(const win::Handle& server, uint32_t sessionID) = 0;
  virtual Result<win::EnvironmentBlock> CreateEnvironmentBlock(const win::Token& token, bool inherit) = 0;
  virtual Result<win::ProcessInformation> CreateProcessAsUser(
      const win::Token& token, std::string_view applicationName, std::string_view commandLine,
      const win::SecurityAttributes* processAttributes, const win::SecurityAttributes* threadAttributes,
      bool inheritHandles, win::CreationFlags creationFlags, const win::EnvironmentBlock& environment,
      std::string_view currentDirectory, const win::StartupInfo& startup) = 0;
  virtual Result<std::vector<WTSProcessInfo>> EnumerateSessionProcesses(const win::Handle& server,
                                                                        uint32_t sessionID) = 0;
  // Basic list (SessionID, SessionName, State).
  virtual Result<std::vector<SessionInfo>> EnumerateSessions(const win::Handle& server) = 0;
  // Detailed list (every field).
  virtual Result<std::vector<SessionInfo>> EnumerateSessionsEx(const win::Handle& server) = 0;
  virtual Error ImpersonateSessionUser(uint32_t sessionID) = 0;
  virtual Result<bool> IsRemoteSession(const win::Handle& server, uint32_t sessionID) = 0;
  virtual Result<std::string> QuerySessionClientName(const win::Handle& server, uint32_t sessionID) = 0;
  virtual Error RevertToSelf() = 0;
  virtual Result<win::Token> UserTokenFromSessionID(uint32_t sessionID) = 0;
};

// API over the facade of the Windows procedures.
class WindowsAPI final : public API {
 public:
  explicit WindowsAPI(win::API facade) : facade_(std::move(facade)) {}
  win::API& Facade() { return facade_; }

  Result<win::IP16> ClientAddress(const win::Handle& server, uint32_t sessionID) override;
  Result<win::EnvironmentBlock> CreateEnvironmentBlock(const win::Token& token, bool inherit) override;
  Result<win::ProcessInformation> CreateProcessAsUser(
      const win::Token& token, std::string_view applicationName, std::string_view commandLine,
      const win::SecurityAttributes* processAttributes, const win::SecurityAttributes* threadAttributes,
      bool inheritHandles, win::CreationFlags creationFlags, const win::EnvironmentBlock& environment,
      std::string_view currentDirectory, const win::StartupInfo& startup) override;
  Result<std::vector<WTSProcessInfo>> EnumerateSessionProcesses(const win::Handle& server, uint32_t sessionID) override;
  Result<std::vector<SessionInfo>> EnumerateSessions(const win::Handle& server) override;
  Result<std::vector<SessionInfo>> EnumerateSessionsEx(const win::Handle& server) override;
  Error ImpersonateSessionUser(uint32_t sessionID) override;
  Result<bool> IsRemoteSession(const win::Handle& server, uint32_t sessionID) override;
  Result<std::string> QuerySessionClientName(const win::Handle& server, uint32_t sessionID) override;
  Error RevertToSelf() override;
  Result<win::Token> UserTokenFromSessionID(uint32_t sessionID) override;

 private:
  win::API facade_;
};

// The default API. On this platform the procedures are the stand-in's
// (kit/osutils/standin), sharing its process-wide state.
std::shared_ptr<API> NewAPI();

// The local server's handle: raw 0, nothing to close.
const win::Handle& LocalServer();

inline const Error ErrNoActiveSession = Error::New("no active session");

// Session ID values returned beside an error.
inline constexpr uint64_t kNoSessionList = 18446744073709551615ull;  // the list could not be read
inline constexpr uint64_t kNoActiveSession = 4294967295ull;          // nobody is active

// The SessionID of the first active session (State 0) in Windows' order.
Result<uint64_t> GetCurrentUserSessionID(API& api);
// The detailed session list of the local server.
Result<std::vector<SessionInfo>> EnumerateSessions(API& api);
// What a started process gets beyond its user's own rights.
struct StartExtras {
  // Supplementary groups (group IDs of this platform), such as the one that
  // may read a secret of the service's.
  std::vector<uint32_t> groups;
};

// Starts applicationName as the session's user, with that user's own
// environment, on the interactive desktop in a new console; does not wait.
// Empty commandLine and currentDirectory are passed as null.
Error StartProcessInSession(uint32_t sessionID, std::string_view applicationName, std::string_view commandLine,
                            std::string_view currentDirectory, API& api, const StartExtras& extras = {});
// StartProcessInSession for the active session.
Error StartProcessAsCurrentUser(std::string_view applicationName, std::string_view commandLine,
                                std::string_view currentDirectory, API& api, const StartExtras& extras = {});

}  // namespace kit::osutils
