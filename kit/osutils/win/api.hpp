// The facade of the Windows session procedures: sessions, their users' tokens,
// environment blocks and process creation as that user.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/result.hpp"
#include "kit/osutils/win/procs.hpp"
#include "kit/osutils/win/records.hpp"

namespace kit::osutils::win {

// A 16-byte IP address; IPv4 addresses are in their IPv4-mapped form.
using IP16 = std::array<uint8_t, 16>;

// Joins one WindowsAPI, one WTSAPI and one AdvApi32API. Every operation may be
// called from any thread; impersonation applies to the calling thread.
class API {
 public:
  API(std::shared_ptr<WindowsAPI> windows, std::shared_ptr<WTSAPI> wts, std::shared_ptr<AdvApi32API> advapi32);

  // The raw procedures.
  WindowsAPI& Windows() const { return *windows_; }
  WTSAPI& WTS() const { return *wts_; }
  AdvApi32API& AdvApi32() const { return *advapi32_; }

  // Basic list: SessionID, SessionName and State only.
  Result<std::vector<SessionInfo>> EnumerateSessions(const Handle& server) const;
  // Detailed list: every field.
  Result<std::vector<SessionInfo>> EnumerateSessionsEx(const Handle& server) const;
  Result<std::vector<WTSProcessInfo>> EnumerateSessionProcesses(const Handle& server, uint32_t sessionID) const;
  Result<std::string> QuerySessionClientName(const Handle& server, uint32_t sessionID) const;
  Result<IP16> ClientAddress(const Handle& server, uint32_t sessionID) const;
  Result<bool> IsRemoteSession(const Handle& server, uint32_t sessionID) const;
  // A primary token of the session's user, owned by the caller; on failure an
  // invalid token.
  Result<Token> UserTokenFromSessionID(uint32_t sessionID) const;
  Result<Token> DuplicateTokenEx(const Token& token, uint32_t desiredAccess, const SecurityAttributes* attributes,
                                 SecurityImpersonationLevel level, TokenType type) const;
  // Impersonates the session's user on the calling thread until RevertToSelf.
  Error ImpersonateSessionUser(uint32_t sessionID) const;
  Error RevertToSelf() const;
  Result<EnvironmentBlock> CreateEnvironmentBlock(const Token& token, bool inherit) const;
  // Empty texts are passed as null. The returned handles close with CloseHandle.
  Result<ProcessInformation> CreateProcessAsUser(const Token& token, std::string_view applicationName,
                                                 std::string_view commandLine,
                                                 const SecurityAttributes* processAttributes,
                                                 const SecurityAttributes* threadAttributes, bool inheritHandles,
                                                 CreationFlags creationFlags, const EnvironmentBlock& environment,
                                                 std::string_view currentDirectory, const StartupInfo& startup) const;

 private:
  Handle OwnHandle(RawHandle raw) const;
  Token OwnToken(RawHandle raw) const;

  std::shared_ptr<WindowsAPI> windows_;
  std::shared_ptr<WTSAPI> wts_;
  std::shared_ptr<AdvApi32API> advapi32_;
};

// Copies a security identifier out of Windows' memory (length from its
// sub-authority count); null gives an empty Sid.
Sid CopySid(const void* sid);

}  // namespace kit::osutils::win
