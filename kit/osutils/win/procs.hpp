// The Windows procedures of sessions, tokens, environment blocks and process
// creation, as three replaceable interfaces. Arguments and results keep the
// procedures' own shapes (raw handles, Windows-owned memory, UTF-16); a failed
// call returns its error (normally ErrorFromCode of the last error).
#pragma once

#include <cstdint>

#include "kit/base/error.hpp"
#include "kit/osutils/win/records.hpp"

namespace kit::osutils::win {

// kernel32, userenv and advapi32 procedures.
class WindowsAPI {
 public:
  virtual ~WindowsAPI() = default;
  virtual Error CloseHandle(RawHandle handle) = 0;
  virtual Error CreateEnvironmentBlock(void** block, RawHandle token, bool inherit) = 0;
  virtual Error CreateProcessAsUser(RawHandle token, const char16_t* applicationName, char16_t* commandLine,
                                    const SecurityAttributes* processAttributes,
                                    const SecurityAttributes* threadAttributes, bool inheritHandles,
                                    CreationFlags creationFlags, void* environment, const char16_t* currentDirectory,
                                    StartupInfoW* startupInfo, ProcessInformationW* processInformation) = 0;
  virtual Error DestroyEnvironmentBlock(void* block) = 0;
  virtual Error DuplicateTokenEx(RawHandle existing, uint32_t desiredAccess, const SecurityAttributes* attributes,
                                 SecurityImpersonationLevel level, TokenType type, RawHandle* newToken) = 0;
};

// wtsapi32.dll procedures. The enumerations fix what the session layer asks
// for: sessions at level 1 with filter 0, processes at level 0.
class WTSAPI {
 public:
  virtual ~WTSAPI() = default;
  virtual Error WTSEnumerateProcessesExW(RawHandle server, uint32_t sessionID, WTSProcessInfoW** processes,
                                         uint32_t* count) = 0;
  virtual Error WTSEnumerateSessionsExW(RawHandle server, WTSSessionInfo1W** sessions, uint32_t* count) = 0;
  virtual Error WTSEnumerateSessionsW(RawHandle server, uint32_t reserved, uint32_t version, WTSSessionInfoW** sessions,
                                      uint32_t* count) = 0;
  virtual void WTSFreeMemory(void* memory) = 0;
  virtual Error WTSFreeMemoryExW(uint32_t typeClass, void* memory, uint32_t count) = 0;
  virtual Error WTSQuerySessionInformationW(RawHandle server, uint32_t sessionID, uint32_t infoClass, void** buffer,
                                            uint32_t* bytes) = 0;
  virtual Error WTSQueryUserToken(uint32_t sessionID, RawHandle* token) = 0;
};

// advapi32.dll impersonation procedures; they act on the calling thread.
class AdvApi32API {
 public:
  virtual ~AdvApi32API() = default;
  virtual Error ImpersonateLoggedOnUser(RawHandle token) = 0;
  virtual Error RevertToSelf() = 0;
};

}  // namespace kit::osutils::win
