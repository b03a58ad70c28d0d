// System information: external IPv4 addresses, the Windows product name and
// version, the processor architecture and the current user's HTTP proxies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/result.hpp"
#include "kit/osutils/registry.hpp"
#include "kit/osutils/win/handle.hpp"

namespace kit::osutils {

struct OSVersionInfo {
  std::string OSName;  // for example the product name Windows stores
  bool IsServer = false;
  std::string OSVersion;  // the name without the word Windows
};

// An address with its network mask (4 or 16 bytes each).
struct IPNet {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;
  // The address in its usual text form (dotted decimal for IPv4 and IPv4-mapped).
  std::string IPString() const;
  // "192.168.1.20/24"
  std::string String() const;
  bool operator==(const IPNet&) const = default;
};

struct NetInterface {
  int Index = 0;
  std::string Name;
  bool Up = false;
  bool Loopback = false;
};

// ---- Windows layouts ----

struct OSVersionInfoExW {
  uint32_t OSVersionInfoSize;
  uint32_t MajorVersion;
  uint32_t MinorVersion;
  uint32_t BuildNumber;
  uint32_t PlatformID;
  char16_t CSDVersion[128];
  uint16_t ServicePackMajor;
  uint16_t ServicePackMinor;
  uint16_t SuiteMask;
  uint8_t ProductType;  // 1 is a workstation
  uint8_t Reserved;
};
static_assert(sizeof(OSVersionInfoExW) == 284);

struct SystemInfoSafe {
  uint16_t ProcessorArchitecture;
  uint16_t Reserved;
  uint32_t PageSize;
  uint8_t Unread[40];
};
static_assert(sizeof(SystemInfoSafe) == 48);

// Texts are zero-terminated UTF-16 that the caller releases with GlobalFree.
struct WinHttpCurrentUserIEProxyConfig {
  int32_t AutoDetect;
  char16_t* AutoConfigURL;
  char16_t* Proxy;
  char16_t* ProxyBypass;
};

struct WinHttpAutoProxyOptions {
  uint32_t Flags;
  uint32_t AutoDetectFlags;
  const char16_t* AutoConfigURL;
  void* Reserved1;
  uint32_t Reserved2;
  int32_t AutoLogonIfChallenged;
};

struct WinHttpProxyInfo {
  uint32_t AccessType;
  char16_t* Proxy;
  char16_t* ProxyBypass;
};

inline constexpr uint32_t WinHttpAutoProxyConfigURL = 2;
inline constexpr uint32_t WinHttpAccessTypeNoProxy = 1;
inline constexpr uint32_t WinHttpAccessTypeNamedProxy = 3;
inline constexpr uint32_t IsOSAnyServer = 29;

// The system procedures that this file's functions use; the default is the
// stand-in (kit/osutils/standin/system.hpp) on this platform.
class SystemAPI {
 public:
  virtual ~SystemAPI() = default;
  // The machine's network interfaces with their flags.
  virtual Result<std::vector<NetInterface>> Interfaces() = 0;
  // The addresses of one interface.
  virtual Result<std::vector<IPNet>> InterfaceAddrs(const NetInterface& iface) = 0;
  virtual void GetNativeSystemInfo(SystemInfoSafe* info) = 0;
  // An NTSTATUS: 0 is success.
  virtual uint32_t RtlGetVersion(OSVersionInfoExW* info) = 0;
  virtual bool IsOS(uint32_t value) = 0;
  virtual Error WinHttpGetIEProxyConfigForCurrentUser(WinHttpCurrentUserIEProxyConfig* config) = 0;
  virtual Error WinHttpGetProxyForUrl(win::RawHandle session, const char16_t* url,
                                      const WinHttpAutoProxyOptions* options, WinHttpProxyInfo* info) = 0;
  // A null handle is a failure.
  virtual Result<win::RawHandle> WinHttpOpen(const char16_t* userAgent, uint32_t accessType, const char16_t* proxy,
                                             const char16_t* bypass, uint32_t flags) = 0;
  virtual Error WinHttpSetTimeouts(win::RawHandle handle, int32_t resolve, int32_t connect, int32_t send,
                                   int32_t receive) = 0;
  virtual Error WinHttpCloseHandle(win::RawHandle handle) = 0;
  // Releases a text that a WinHTTP procedure returned.
  virtual void GlobalFree(void* memory) = 0;
  // The operating-system identification file's text (os-release); fails
  // where the system has none, as Windows has not.
  virtual Result<std::string> OSRelease() { return Error::New("no os-release file"); }
};

// The process-wide default.
SystemAPI& DefaultSystemAPI();

// The address every proxy report checks the auto-config script against.
inline constexpr std::string_view kProxyCheckURL = "https://www.example.com/";

Result<std::vector<std::string>> GetIPAddresses(SystemAPI& sys = DefaultSystemAPI());
Result<std::vector<IPNet>> GetExternalInterfaceIPNet(SystemAPI& sys = DefaultSystemAPI());
// The error is always empty. A Windows product name in the registry wins;
// else a system with an os-release file is named by it (PRETTY_NAME, else
// NAME and VERSION_ID) with VERSION_ID as its version; else Windows' version.
Result<OSVersionInfo> GetOSVersionInfo(SystemAPI& sys = DefaultSystemAPI(), Registry& registry = DefaultRegistry());
Result<std::string> GetOSArch(SystemAPI& sys = DefaultSystemAPI());
Result<std::vector<std::string>> GetHTTPProxies(SystemAPI& sys = DefaultSystemAPI(),
                                                std::string_view checkURL = kProxyCheckURL);

// The steps above, exposed for their tables.
std::string MapProductName(uint32_t major, uint32_t minor, uint8_t productType, uint16_t suiteMask);
// The architecture name of a processor-architecture code; "unknown" and an
// error for a code the table lacks.
Result<std::string> ArchitectureName(uint16_t code);
// The name without "windows" in any case, trimmed.
std::string OSVersionFromName(std::string_view name);
std::vector<std::string> ParseProxyList(std::string_view text);
// The assignments of an os-release text, values unquoted; malformed lines are skipped.
std::map<std::string, std::string> ParseOSRelease(std::string_view text);
std::string CleanProxy(std::string_view piece);
// The WinHTTP auto-config evaluation for checkURL.
Result<std::string> GetProxyConfigFromURL(SystemAPI& sys, std::string_view autoConfigURL, std::string_view checkURL);

}  // namespace kit::osutils
