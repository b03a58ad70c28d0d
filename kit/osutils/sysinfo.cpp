#include "kit/osutils/sysinfo.hpp"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <cctype>

#include "kit/base/format.hpp"
#include "kit/base/strings.hpp"
#include "kit/osutils/standin/standin.hpp"
#include "kit/osutils/standin/system.hpp"
#include "kit/osutils/win/utf16.hpp"

namespace kit::osutils {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); the IPv4 address is in the
// last four.
constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The size is tested before the prefix, so the comparison never reads past a short or empty
// address.
bool IsIPv4(const std::vector<uint8_t>& ip) {
  return ip.size() == 4 || (ip.size() == 16 && std::equal(kV4Mapped, kV4Mapped + 12, ip.begin()));
}

bool IsLoopback(const std::vector<uint8_t>& ip) {
  if (IsIPv4(ip)) return ip[ip.size() - 4] == 127;
  static const std::vector<uint8_t> v6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == v6Loopback;
}

std::string TrimSpace(std::string_view s) {
  // isspace is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A URL with a scheme, "//" and a host, and no blanks or control characters.
Error CheckURL(std::string_view url) {
  static const RE2 pattern(R"(^[A-Za-z][A-Za-z0-9+.\-]*://[^\x00-\x20/?#]+([/?#][^\x00-\x20]*)?$)");
  if (!RE2::FullMatch(url, pattern)) return Errorf("parse %q: invalid URL", url);
  return {};
}

// A null text means the setting is absent, and GlobalFree is not called for it.
void FreeText(SystemAPI& sys, char16_t* text) {
  if (text) sys.GlobalFree(text);
}

}  // namespace

std::string IPNet::IPString() const {
  // The buffer starts zeroed, so an address that is neither 4 nor 16 bytes long yields an empty
  // string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsIPv4(IP)) {
    inet_ntop(AF_INET, &IP[IP.size() - 4], buf, sizeof buf);
  } else if (IP.size() == 16) {
    inet_ntop(AF_INET6, IP.data(), buf, sizeof buf);
  }
  return buf;
}

std::string IPNet::String() const {
  auto hex = [this] {
    std::string out;
    for (uint8_t b : Mask) out += Sprintf("%02x", b);
    return IPString() + "/" + out;
  };
  int ones = 0;
  size_t i = 0;
  while (i < Mask.size() && Mask[i] == 0xFF) ones += 8, ++i;
  if (i < Mask.size()) {
    // This is the first byte that is not 0xFF. For 0xF0, n is 4 and the shift leaves 0, so 4 bits
    // are added; for 0xF5 the shift leaves 0x50, a one after a zero, so the mask goes out as hex.
    // The cast drops the bits that integer promotion would keep above the byte.
    int n = std::countl_one(Mask[i]);
    if (static_cast<uint8_t>(Mask[i] << n) != 0) return hex();
    ones += n, ++i;
  }
  // After the partial byte all remaining bytes must be zero, or the ones are not contiguous.
  for (; i < Mask.size(); ++i) {
    if (Mask[i] != 0) return hex();
  }
  return IPString() + "/" + std::to_string(ones);
}

SystemAPI& DefaultSystemAPI() {
  // Built on the first call and shared by all later ones; C++ makes this initialization
  // thread-safe.
  static standin::System system(standin::Dir());
  return system;
}

Result<std::vector<IPNet>> GetExternalInterfaceIPNet(SystemAPI& sys) {
  auto interfaces = sys.Interfaces();
  if (interfaces.err) return interfaces.err;
  std::vector<IPNet> out;
  for (const auto& iface : interfaces.value) {
    // Interfaces that are down or loopback are dropped before their addresses are requested, so a
    // failure to read those cannot fail the call.
    if (!iface.Up || iface.Loopback) continue;
    auto addrs = sys.InterfaceAddrs(iface);
    // One failing interface discards the addresses already collected, so callers never get a
    // partial list.
    if (addrs.err) return addrs.err;
    for (auto& a : addrs.value) {
      // The interface flag alone is not enough, since a loopback address can also sit on an
      // ordinary interface. IPv4-mapped addresses pass and keep their 16-byte form.
      if (a.IP.empty() || IsLoopback(a.IP) || !IsIPv4(a.IP)) continue;
      out.push_back(std::move(a));
    }
  }
  return out;
}

Result<std::vector<std::string>> GetIPAddresses(SystemAPI& sys) {
  auto nets = GetExternalInterfaceIPNet(sys);
  if (nets.err) return nets.err;
  // An empty list is an error here, while GetExternalInterfaceIPNet returns it as a success.
  if (nets.value.empty()) return Error::New("did not find any external IP addresses");
  std::vector<std::string> out;
  for (const auto& n : nets.value) out.push_back(n.IPString());
  std::sort(out.begin(), out.end());
  return out;
}

// Picks a suffix for the word "Windows" from the version numbers. Product type 1 is a workstation
// and any other value counts as a server; a version without an entry leaves the bare word.
std::string MapProductName(uint32_t major, uint32_t minor, uint8_t productType, uint16_t suiteMask) {
  const bool workstation = productType == 1;
  const char* suffix = "";
  if (major == 10) {
    suffix = (minor == 0 && workstation) ? " 10" : " Server 2016/2019";
  } else if (major == 6) {
    switch (minor) {
      case 3:
        suffix = workstation ? " 8.1" : " Server 2012 R2";
        break;
      case 2:
        suffix = workstation ? " 8" : " Server 2012";
        break;
      case 1:
        suffix = workstation ? " 7" : " Server 2008 R2";
        break;
      case 0:
        suffix = workstation ? " Vista" : " Server 2008";
        break;
      default:
        break;
    }
  } else if (major == 5) {
    switch (minor) {
      case 2:
        // The suite mask matters only for a 5.2 server, where bit 0x8000 separates Home Server
        // from Server 2003.
        suffix = workstation ? " XP Professional x64 Edition" : (suiteMask & 0x8000) ? " Home Server" : " Server 2003";
        break;
      case 1:
        suffix = " XP";
        break;
      case 0:
        suffix = " 2000";
        break;
      default:
        break;
    }
  }
  return std::string("Windows") + suffix;
}

std::string OSVersionFromName(std::string_view name) {
  static const RE2 windows("(?i)windows");
  std::string out(name);
  // Each occurrence is removed, but blanks inside the name stay: "Microsoft WINDOWS Server 2019"
  // becomes "Microsoft  Server 2019" with two spaces.
  RE2::GlobalReplace(&out, windows, "");
  return TrimSpace(out);
}

std::map<std::string, std::string> ParseOSRelease(std::string_view text) {
  static const RE2 assignment(R"(^\s*([A-Za-z_][A-Za-z0-9_]*)=(.*)$)");
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // After the last line, start moves one past the end of the text, which is what stops the loop.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    std::string key, raw;
    if (!RE2::FullMatch(line, assignment, &key, &raw)) continue;
    // Trimming also removes the carriage return of a CRLF line, which would otherwise follow the
    // closing quote and make the value malformed.
    std::string value = TrimSpace(raw);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      const char quote = value.front();
      std::string unquoted;
      bool closed = false;
      for (size_t i = 1; i < value.size(); ++i) {
        char c = value[i];
        if (c == quote) {
          // The closing quote must be the last character; anything after it leaves closed false
          // and the line is skipped.
          closed = i + 1 == value.size();
          break;
        }
        // Only double quotes honour a backslash. The character after it is taken as it is, so \"
        // does not end the value.
        if (quote == '"' && c == '\\' && i + 1 < value.size()) c = value[++i];
        unquoted += c;
      }
      if (!closed) continue;
      value = std::move(unquoted);
    }
    // When a key occurs twice, the later assignment wins.
    out[key] = std::move(value);
  }
  return out;
}

Result<OSVersionInfo> GetOSVersionInfo(SystemAPI& sys, Registry& registry) {
  std::string name;
  auto key = registry.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                              RegistryAccess::Read);
  if (!key.err) {
    auto product = key.value->GetStringValue("ProductName");
    (void)key.value->Close();
    // A stored name without the word "windows" in any case, such as "Ubuntu", is ignored and the
    // next source is tried.
    if (!product.err && kit::ToLowerASCII(product.value).find("windows") != std::string::npos) name = product.value;
  }
  if (name.empty()) {
    if (auto release = sys.OSRelease(); !release.err) {
      auto fields = ParseOSRelease(release.value);
      OSVersionInfo out;
      // Indexing the map gives an empty text for a missing key, which the fallbacks below rely on.
      out.OSVersion = fields["VERSION_ID"];
      out.OSName = fields["PRETTY_NAME"];
      // NAME=Fedora with VERSION_ID=41 gives "Fedora 41"; trimming removes the joining blank when
      // either part is missing.
      if (out.OSName.empty()) out.OSName = TrimSpace(fields["NAME"] + " " + out.OSVersion);
      if (out.OSName.empty()) out.OSName = "Linux";
      out.IsServer = sys.IsOS(IsOSAnyServer);
      return out;
    }
  }
  if (name.empty()) {
    OSVersionInfoExW info{};
    // RtlGetVersion expects the caller to fill in the structure's size before the call.
    info.OSVersionInfoSize = sizeof info;
    name = sys.RtlGetVersion(&info) == 0
               ? MapProductName(info.MajorVersion, info.MinorVersion, info.ProductType, info.SuiteMask)
               : "Windows";
  }
  OSVersionInfo out;
  out.OSName = name;
  out.IsServer = sys.IsOS(IsOSAnyServer);
  out.OSVersion = OSVersionFromName(name);
  return out;
}

Result<std::string> ArchitectureName(uint16_t code) {
  switch (code) {
    case 9:
      return std::string("amd64");
    case 5:
      return std::string("arm");
    case 12:
      return std::string("arm64");
    case 6:
      return std::string("ia64");
    case 0:
      return std::string("intel");
    case 65535:
      // 65535 is a known code that means "unknown", so it is no error. Other unlisted codes give
      // the same name together with an error.
      return std::string("unknown");
    default:
      return {"unknown", Error::New("could not match processor architecture")};
  }
}

Result<std::string> GetOSArch(SystemAPI& sys) {
  SystemInfoSafe info{};
  sys.GetNativeSystemInfo(&info);
  return ArchitectureName(info.ProcessorArchitecture);
}

std::string CleanProxy(std::string_view piece) {
  std::string s = TrimSpace(piece);
  // At most one prefix is removed, so "https=http=x" gives "http=x". The rest is not trimmed
  // again: "http= a" keeps its blank.
  for (std::string_view prefix : {"http=", "https=", "ftp=", "socks="}) {
    if (s.starts_with(prefix)) return s.substr(prefix.size());
  }
  return s;
}

// Empty pieces are kept, so the result has one entry more than there are semicolons: "proxy:1;"
// gives two entries and an empty text gives one.
std::vector<std::string> ParseProxyList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(';', start);
    out.push_back(CleanProxy(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

Result<std::string> GetProxyConfigFromURL(SystemAPI& sys, std::string_view autoConfigURL, std::string_view checkURL) {
  auto opened = sys.WinHttpOpen(nullptr, WinHttpAccessTypeNoProxy, nullptr, nullptr, 0);
  if (opened.err) return opened.err;
  // Closed once whichever way this returns.
  win::Handle session(opened.value, [&sys](win::RawHandle h) { return sys.WinHttpCloseHandle(h); });
  if (Error err = sys.WinHttpSetTimeouts(session.Raw(), 10000, 10000, 10000, 10000)) return err;

  // Both converted texts must stay alive until WinHttpGetProxyForUrl returns, since the call gets
  // pointers into them.
  auto url = win::UTF16FromString(checkURL);
  if (url.err) return url.err;
  auto script = win::UTF16FromString(autoConfigURL);
  if (script.err) return script.err;
  WinHttpAutoProxyOptions options{WinHttpAutoProxyConfigURL, 0, script.value.c_str(), nullptr, 0, 0};
  WinHttpProxyInfo info{};
  if (Error err = sys.WinHttpGetProxyForUrl(session.Raw(), url.value.c_str(), &options, &info)) return err;
  // Copied before the text is freed below, and cut at 1024 UTF-16 units.
  std::string proxy = win::UTF16PtrToString(info.Proxy, 1024);
  FreeText(sys, info.Proxy);
  FreeText(sys, info.ProxyBypass);
  return proxy;
}

Result<std::vector<std::string>> GetHTTPProxies(SystemAPI& sys, std::string_view checkURL) {
  WinHttpCurrentUserIEProxyConfig config{};
  if (Error err = sys.WinHttpGetIEProxyConfigForCurrentUser(&config)) return {{}, err};
  // Both texts are copied before the originals are released. All three pointers are then freed
  // ahead of any further return, including the bypass list, which is not used.
  const std::string proxy = win::UTF16PtrToString(config.Proxy);
  const std::string autoConfigURL = win::UTF16PtrToString(config.AutoConfigURL);
  FreeText(sys, config.AutoConfigURL);
  FreeText(sys, config.Proxy);
  FreeText(sys, config.ProxyBypass);

  if (!proxy.empty()) return ParseProxyList(proxy);
  // Neither a fixed proxy nor a script is a success with an empty list, even when AutoDetect is
  // set.
  if (autoConfigURL.empty()) return std::vector<std::string>{};
  // The check URL matters only to the script, so a bad one goes unnoticed when a fixed proxy is
  // configured.
  if (Error err = CheckURL(checkURL)) return {{}, Errorf("The supplied check URL is invalid: %v", err)};
  auto chosen = GetProxyConfigFromURL(sys, autoConfigURL, checkURL);
  if (chosen.err) return {{}, chosen.err};
  // A direct connection arrives as an empty text and becomes one empty entry, which callers can
  // tell from the empty list above.
  return ParseProxyList(chosen.value);
}

}  // namespace kit::osutils
