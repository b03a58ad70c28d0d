// The Linux stand-in for the system-information and WinHTTP procedures.
//
// Interfaces come from getifaddrs, the architecture from uname, the
// operating system's name from its os-release file (without one, uname's
// system name and release stand in). There is no Windows version here:
// RtlGetVersion fails and IsOS is false (a "ProductName" written to the
// stand-in registry is still read). The proxy settings are the values of
// HKEY_CURRENT_USER "Software\Microsoft\Windows\CurrentVersion\Internet
// Settings" in the stand-in registry: "ProxyServer", "AutoConfigURL",
// "ProxyOverride" (texts) and "AutoDetect" (number). Nothing touches the
// network: the auto-config script's choice for any address is the text value
// "AutoConfigProxy" of the same key ("" for a direct connection); without it
// the script counts as not downloadable.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kit/osutils/standin/registry_store.hpp"
#include "kit/osutils/sysinfo.hpp"

namespace kit::osutils::standin {

inline constexpr const char* kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class System final : public SystemAPI {
 public:
  explicit System(std::string dir);

  Result<std::vector<NetInterface>> Interfaces() override;
  Result<std::vector<IPNet>> InterfaceAddrs(const NetInterface& iface) override;
  void GetNativeSystemInfo(SystemInfoSafe* info) override;
  uint32_t RtlGetVersion(OSVersionInfoExW* info) override;
  bool IsOS(uint32_t value) override;
  Error WinHttpGetIEProxyConfigForCurrentUser(WinHttpCurrentUserIEProxyConfig* config) override;
  Error WinHttpGetProxyForUrl(win::RawHandle session, const char16_t* url, const WinHttpAutoProxyOptions* options,
                              WinHttpProxyInfo* info) override;
  Result<win::RawHandle> WinHttpOpen(const char16_t* userAgent, uint32_t accessType, const char16_t* proxy,
                                     const char16_t* bypass, uint32_t flags) override;
  Error WinHttpSetTimeouts(win::RawHandle handle, int32_t resolve, int32_t connect, int32_t send,
                           int32_t receive) override;
  Error WinHttpCloseHandle(win::RawHandle handle) override;
  void GlobalFree(void* memory) override;
  Result<std::string> OSRelease() override;

  // Where OSRelease looks, in order.
  std::vector<std::string> osReleasePaths = {"/etc/os-release", "/usr/lib/os-release"};

  Registry& registry() { return registry_; }
  // Open WinHTTP handles and unreleased texts, for tests.
  size_t OpenHandles() const;
  size_t OpenTexts() const;

 private:
  char16_t* NewText(const std::string& s);
  Error CheckHandle(win::RawHandle handle) const;

  FileRegistry registry_;
  mutable std::mutex mu_;
  win::RawHandle next_ = 0x1000;
  std::set<win::RawHandle> handles_;
  std::map<void*, std::unique_ptr<char16_t[]>> texts_;
};

// The processor-architecture code of a uname machine name (0xFFFF when unknown).
uint16_t ArchitectureCode(std::string_view machine);

}  // namespace kit::osutils::standin
