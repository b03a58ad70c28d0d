// Session, process and start-up records of the Windows session layer, and the
// Windows layouts that its procedures exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/osutils/win/handle.hpp"

namespace kit::osutils::win {

using CreationFlags = uint32_t;
using SecurityImpersonationLevel = uint32_t;
using TokenType = uint32_t;
using ShowWindow = uint16_t;

inline constexpr CreationFlags CreateNewConsole = 0x10;
inline constexpr CreationFlags CreateNewProcessGroup = 0x200;
inline constexpr CreationFlags CreateUnicodeEnvironment = 0x400;
inline constexpr CreationFlags DetachedProcess = 0x08;
inline constexpr SecurityImpersonationLevel SecurityImpersonation = 2;
inline constexpr TokenType TokenPrimary = 1;
inline constexpr TokenType TokenImpersonation = 2;
inline constexpr ShowWindow SwShow = 5;
inline constexpr uint32_t StartfUseStdHandles = 0x100;
// The session argument that lists the processes of every session.
inline constexpr uint32_t AnySession = 0xFFFFFFFE;

// One Terminal Services session; State 0 is active.
struct SessionInfo {
  uint32_t ExecEnvID = 0;
  uint32_t SessionID = 0;
  std::string SessionName;  // the window station name
  std::string HostName;
  std::string UserName;
  std::string DomainName;
  std::string FarmName;
  uint32_t State = 0;

  // "ExecEnvID: 0, SessionID: 1, SessionName: Console, HostName: , State: 0, UserName: ..., DomainName: ..., FarmName:
  // ..."
  std::string String() const;
  bool operator==(const SessionInfo&) const = default;
};

// A security identifier, copied out of Windows' memory.
struct Sid {
  std::vector<uint8_t> bytes;
  // "S-1-5-21-..."; "" when empty.
  std::string String() const;
  bool operator==(const Sid&) const = default;
};

// One process of a session.
struct WTSProcessInfo {
  uint32_t SessionID = 0;
  uint32_t ProcessID = 0;
  std::string ProcessName;  // the image name
  Sid UserSID;
  bool operator==(const WTSProcessInfo&) const = default;
};

// Start-up settings of a new process. The standard handles are borrowed: the
// caller keeps owning them.
struct StartupInfo {
  std::optional<std::string> Desktop;
  std::optional<std::string> Title;
  uint32_t X = 0, Y = 0, XSize = 0, YSize = 0, XCountChars = 0, YCountChars = 0, FillAttribute = 0, Flags = 0;
  win::ShowWindow ShowWindow = 0;
  RawHandle StdInput = 0, StdOutput = 0, StdErr = 0;
};

// The new process's and thread's handles (closed by the owner) and their IDs.
struct ProcessInformation {
  Handle Process;
  Handle Thread;
  uint32_t ProcessID = 0;
  uint32_t ThreadID = 0;
};

// ---- Windows layouts (64-bit) ----

struct SecurityAttributes {
  uint32_t Length = 0;
  void* SecurityDescriptor = nullptr;
  int32_t InheritHandle = 0;
};

// WTSEnumerateSessionsW entry.
struct WTSSessionInfoW {
  uint32_t SessionID;
  char16_t* WinStationName;
  uint32_t State;
};

// WTSEnumerateSessionsExW level-1 entry.
struct WTSSessionInfo1W {
  uint32_t ExecEnvID;
  uint32_t State;
  uint32_t SessionID;
  char16_t* SessionName;
  char16_t* HostName;
  char16_t* UserName;
  char16_t* DomainName;
  char16_t* FarmName;
};

// WTSEnumerateProcessesExW level-0 entry.
struct WTSProcessInfoW {
  uint32_t SessionID;
  uint32_t ProcessID;
  char16_t* ProcessName;
  void* UserSid;
};

// WTSQuerySessionInformationW information classes and memory type classes.
inline constexpr uint32_t WTSClientNameClass = 10;
inline constexpr uint32_t WTSClientAddressClass = 14;
inline constexpr uint32_t WTSIsRemoteSessionClass = 29;
inline constexpr uint32_t WTSTypeProcessInfoLevel0 = 0;
inline constexpr uint32_t WTSTypeSessionInfoLevel1 = 2;

// The client-address answer: a family and 20 address bytes.
struct WTSClientAddress {
  uint32_t AddressFamily;
  uint8_t Address[20];
};
inline constexpr uint32_t AddressFamilyInet = 2;
inline constexpr uint32_t AddressFamilyInet6 = 23;

struct StartupInfoW {
  uint32_t Cb;
  char16_t* Reserved;
  char16_t* Desktop;
  char16_t* Title;
  uint32_t X, Y, XSize, YSize, XCountChars, YCountChars, FillAttribute, Flags;
  uint16_t ShowWindow;
  uint16_t CbReserved2;
  uint8_t* Reserved2;
  RawHandle StdInput, StdOutput, StdError;
};
static_assert(sizeof(void*) != 8 || sizeof(StartupInfoW) == 104);

struct ProcessInformationW {
  RawHandle Process;
  RawHandle Thread;
  uint32_t ProcessID;
  uint32_t ThreadID;
};

}  // namespace kit::osutils::win
