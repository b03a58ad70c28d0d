/*
 * Answers system queries from Linux sources: network interfaces from getifaddrs, the processor
 * from uname, the release from a text file and proxy settings from the file registry. The WinHTTP
 * calls work on numbers recorded in handles_, which WinHttpOpen issues and WinHttpCloseHandle
 * withdraws. Strings handed to callers are allocated by NewText and kept in texts_ until the
 * caller passes the pointer to GlobalFree. Both tables are guarded by mu_, which is held just for
 * the table access.
 */
#include "kit/osutils/standin/system.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/osutils/win/errno.hpp"
#include "kit/osutils/win/utf16.hpp"

namespace kit::osutils::standin {
namespace {

constexpr uint32_t kStatusNotImplemented = 0xC0000002;

// Gives the address in network byte order, 4 bytes for IPv4 and 16 for IPv6. A null pointer, as
// for an interface without a netmask, or another family gives an empty vector.
std::vector<uint8_t> Bytes(const struct sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* p = reinterpret_cast<const uint8_t*>(&in->sin6_addr);
    return {p, p + 16};
  }
  return {};
}

// Frees the list on each way out of a function; after a failed getifaddrs the pointer is still
// null and nothing is freed.
struct IfAddrs {
  struct ifaddrs* list = nullptr;
  ~IfAddrs() {
    if (list) freeifaddrs(list);
  }
};

}  // namespace

uint16_t ArchitectureCode(std::string_view m) {
  if (m == "x86_64" || m == "amd64") return 9;
  // Must come before the "arm" prefix test, which would otherwise take "arm64" for the 32-bit
  // family that "armv7l" belongs to.
  if (m == "aarch64" || m == "arm64") return 12;
  if (m.starts_with("arm")) return 5;
  if (m == "ia64") return 6;
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return 0;
  return 0xFFFF;
}

System::System(std::string dir) : registry_(std::move(dir)) {}

Result<std::vector<NetInterface>> System::Interfaces() {
  IfAddrs addrs;
  if (getifaddrs(&addrs.list) != 0) return Errorf("route ip+net: %w", ErrnoError(errno));
  std::vector<NetInterface> out;
  for (auto* a = addrs.list; a; a = a->ifa_next) {
    // getifaddrs lists an interface once per address, so "lo" with an IPv4 and an IPv6 address
    // appears repeatedly; the first entry is kept.
    if (std::any_of(out.begin(), out.end(), [&](const NetInterface& i) { return i.Name == a->ifa_name; })) continue;
    NetInterface iface;
    // The index is 0 if the interface has vanished since the list was taken.
    iface.Index = static_cast<int>(if_nametoindex(a->ifa_name));
    iface.Name = a->ifa_name;
    iface.Up = a->ifa_flags & IFF_UP;
    iface.Loopback = a->ifa_flags & IFF_LOOPBACK;
    out.push_back(std::move(iface));
  }
  return out;
}

// Takes a new list and matches by name, so an interface that has gone since yields an empty
// result, not an error.
Result<std::vector<IPNet>> System::InterfaceAddrs(const NetInterface& iface) {
  IfAddrs addrs;
  if (getifaddrs(&addrs.list) != 0) return Errorf("route ip+net: %w", ErrnoError(errno));
  std::vector<IPNet> out;
  for (auto* a = addrs.list; a; a = a->ifa_next) {
    if (iface.Name != a->ifa_name || a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
    out.push_back(IPNet{Bytes(a->ifa_addr), Bytes(a->ifa_netmask)});
  }
  return out;
}

void System::GetNativeSystemInfo(SystemInfoSafe* info) {
  std::memset(info, 0, sizeof *info);
  struct utsname u;
  info->ProcessorArchitecture = uname(&u) == 0 ? ArchitectureCode(u.machine) : 0xFFFF;
  info->PageSize = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
}

// The structure is left unwritten, so a caller must check the status before reading a version from
// it.
uint32_t System::RtlGetVersion(OSVersionInfoExW*) { return kStatusNotImplemented; }

bool System::IsOS(uint32_t) { return false; }

Result<std::string> System::OSRelease() {
  for (const auto& path : osReleasePaths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    // A few hundred bytes in practice; the cap keeps a strange file harmless.
    std::string text(64 * 1024, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reading past the end of a shorter file puts the stream in a failed state, but gcount still
    // tells how many bytes arrived, and the text is cut to that.
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
  }
  struct utsname u;
  if (uname(&u) != 0) return Errorf("uname: %w", ErrnoError(errno));
  // Written in the NAME= and VERSION_ID= form of an os-release file, so callers can parse either
  // source alike.
  return Sprintf("NAME=\"%s\"\nVERSION_ID=\"%s\"\n", u.sysname, u.release);
}

char16_t* System::NewText(const std::string& s) {
  std::u16string u = win::ToUTF16(s);
  // The array is zero-initialised and one longer than the text, which supplies the terminator.
  auto storage = std::make_unique<char16_t[]>(u.size() + 1);
  std::copy(u.begin(), u.end(), storage.get());
  char16_t* p = storage.get();
  std::lock_guard lock(mu_);
  // The table owns the memory under the same address that the caller gets, so GlobalFree can find
  // it by pointer.
  texts_.emplace(p, std::move(storage));
  return p;
}

Error System::WinHttpGetIEProxyConfigForCurrentUser(WinHttpCurrentUserIEProxyConfig* config) {
  *config = {};
  auto key = registry_.OpenKey(RegistryRoot::CurrentUser, kInternetSettingsKey, RegistryAccess::Read);
  // A user without the settings key simply has no proxy configured: that is success with an empty
  // config. A missing value likewise leaves its pointer null.
  if (key.err) return key.err.Is(ErrRegistryNotExist) ? Error{} : key.err;
  auto text = [&](const char* name, char16_t** out) -> Error {
    auto v = key.value->GetStringValue(name);
    if (v.err) return v.err.Is(ErrRegistryNotExist) ? Error{} : v.err;
    *out = NewText(v.value);
    return {};
  };
  Error err = text("AutoConfigURL", &config->AutoConfigURL);
  if (!err) err = text("ProxyServer", &config->Proxy);
  if (!err) err = text("ProxyOverride", &config->ProxyBypass);
  auto detect = key.value->GetDWordValue("AutoDetect");
  // A missing or unreadable AutoDetect counts as off and does not fail the call.
  config->AutoDetect = !detect.err && detect.value != 0;
  (void)key.value->Close();
  if (err) {
    // On failure the strings already made are released and the config is cleared, so the caller
    // has nothing to free.
    for (char16_t* t : {config->AutoConfigURL, config->Proxy, config->ProxyBypass}) {
      if (t) GlobalFree(t);
    }
    *config = {};
  }
  return err;
}

Error System::CheckHandle(win::RawHandle handle) const {
  std::lock_guard lock(mu_);
  return handles_.contains(handle) ? Error{} : win::Errno(win::ErrorInvalidHandle);
}

Error System::WinHttpGetProxyForUrl(win::RawHandle session, const char16_t* url, const WinHttpAutoProxyOptions* options,
                                    WinHttpProxyInfo* info) {
  if (Error err = CheckHandle(session)) return err;
  if (!url || !options || !info || !(options->Flags & WinHttpAutoProxyConfigURL) || !options->AutoConfigURL) {
    return win::Errno(win::ErrorInvalidParameter);
  }
  // No script is fetched or run: the AutoConfigProxy value is the answer for whatever URL is
  // asked. If it cannot be read, the call fails as if the script could not be downloaded.
  auto choice = GetStringValue(registry_, RegistryRoot::CurrentUser, kInternetSettingsKey, "AutoConfigProxy");
  if (choice.err) return win::Errno(win::ErrorWinHttpUnableToDownloadScript);
  *info = {};
  // A value that is present but empty means a direct connection; other text is returned as the
  // named proxy, which the caller must release with GlobalFree.
  if (choice.value.empty()) {
    info->AccessType = WinHttpAccessTypeNoProxy;
  } else {
    info->AccessType = WinHttpAccessTypeNamedProxy;
    info->Proxy = NewText(choice.value);
  }
  return {};
}

Result<win::RawHandle> System::WinHttpOpen(const char16_t*, uint32_t, const char16_t*, const char16_t*, uint32_t) {
  std::lock_guard lock(mu_);
  win::RawHandle h = next_;
  // The counter only moves forward, so the number of a closed handle is not given to a later one.
  next_ += 4;
  handles_.insert(h);
  return h;
}

Error System::WinHttpSetTimeouts(win::RawHandle handle, int32_t, int32_t, int32_t, int32_t) {
  return CheckHandle(handle);
}

Error System::WinHttpCloseHandle(win::RawHandle handle) {
  std::lock_guard lock(mu_);
  // A second close of the same handle erases nothing and reports an invalid handle.
  return handles_.erase(handle) == 1 ? Error{} : win::Errno(win::ErrorInvalidHandle);
}

void System::GlobalFree(void* memory) {
  std::lock_guard lock(mu_);
  // A null or unknown pointer matches no entry and is ignored.
  texts_.erase(memory);
}

size_t System::OpenHandles() const {
  std::lock_guard lock(mu_);
  return handles_.size();
}

size_t System::OpenTexts() const {
  std::lock_guard lock(mu_);
  return texts_.size();
}

}  // namespace kit::osutils::standin
