/*
 * Decides which proxy, if any, a request URL goes through. zentrelProxyFromEnvironment collects
 * the settings, and Chooser parses them once into a function that returns a proxy URL, an empty
 * string for a direct connection, or an error. Hosts are matched against the bypass list in lower
 * case, with addresses compared in one 16-byte form. ProxyFromEnvironment keeps a single such
 * function for the process.
 */
#include "kit/httputils/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/base/format.hpp"
#include "kit/base/strings.hpp"

namespace kit::httputils {
namespace {

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6).
using IP = std::array<unsigned char, 16>;

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsV4(const IP& ip) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

bool IsLoopback(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static const IP one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

struct CIDR {
  IP base{};
  int bits = 0;  // over the 16-byte form
  bool Contains(const IP& ip) const {
    for (int i = 0; i < bits; i++) {
      // Bits are numbered from the highest bit of byte 0: i = 103 is byte 12, bit 0.
      int byte = i / 8, bit = 7 - i % 8;
      if (((base[byte] >> bit) & 1) != ((ip[byte] >> bit) & 1)) return false;
    }
    return true;
  }
};

std::optional<CIDR> ParseCIDR(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  std::string_view len = s.substr(slash + 1);
  // At most three digits, which also keeps n far from overflow.
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  return CIDR{*ip, v4 ? n + 96 : n};
}

// Splits "host:port" or "[v6]:port"; false when there is no port.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  auto colon = s.rfind(':');
  // More than one colon without brackets is a bare IPv6 address such as "::1", not a host with a
  // port.
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// A proxy value as a URL: without an http, https or socks5 scheme it is read as an http address.
Result<std::string> ParseProxy(const std::string& proxy) {
  if (proxy.empty()) return std::string();
  auto parts = SplitURL(proxy);
  if (parts.Ok() && (parts.value.scheme == "http" || parts.value.scheme == "https" || parts.value.scheme == "socks5"))
    return proxy;
  std::string withScheme = "http://" + proxy;
  if (SplitURL(withScheme).Ok()) return withScheme;
  if (parts.Ok()) return Errorf("invalid proxy address %q: unsupported scheme %q", proxy, parts.value.scheme);
  return Errorf("invalid proxy address %q: %w", proxy, parts.err);
}

// The parsed no-proxy list. Each entry lands in one of the three vectors or sets all; an empty
// port in an entry matches every port.
struct Bypass {
  bool all = false;
  struct IPMatch {
    IP ip;
    std::string port;
  };
  struct DomainMatch {
    std::string suffix;  // with a leading "."
    std::string port;
    bool matchHost;  // the bare domain matches too
  };
  std::vector<CIDR> cidrs;
  std::vector<IPMatch> ips;
  std::vector<DomainMatch> domains;

  explicit Bypass(std::string_view list) {
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string_view::npos) comma = list.size();
      Add(kit::ToLowerASCII(TrimSpace(list.substr(start, comma - start))));
      start = comma + 1;
    }
  }

  void Add(const std::string& p) {
    if (p.empty()) return;
    if (p == "*") {
      all = true;
      return;
    }
    if (auto c = ParseCIDR(p)) {
      cidrs.push_back(*c);
      return;
    }
    std::string host, port;
    if (SplitHostPort(p, host, port)) {
      // An entry like ":8080" names no host and is dropped; host[0] below relies on a name being
      // there.
      if (host.empty()) return;
    } else {
      host = p;
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    if (auto ip = ParseIP(host)) {
      ips.push_back({*ip, port});
      return;
    }
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    // "example.com" is stored as ".example.com" and matches itself and its subdomains;
    // "*.example.com" or ".example.com" matches subdomains only.
    bool matchHost = host[0] != '.';
    if (matchHost) host = "." + host;
    domains.push_back({host, port, matchHost});
  }

  bool Matches(const std::string& host, const std::string& port) const {
    if (all) return true;
    if (auto ip = ParseIP(host)) {
      for (const auto& c : cidrs)
        if (c.Contains(*ip)) return true;
      for (const auto& m : ips)
        if (m.ip == *ip && (m.port.empty() || m.port == port)) return true;
    }
    for (const auto& d : domains) {
      // The leading dot in the suffix ties the match to a label boundary: "api.example.com"
      // matches ".example.com", "myexample.com" does not.
      bool suffix =
          host.size() >= d.suffix.size() && host.compare(host.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
      if (suffix || (d.matchHost && host == d.suffix.substr(1))) {
        if (d.port.empty() || d.port == port) return true;
      }
    }
    return false;
  }
};

std::string FirstNonEmpty(const std::function<std::string(const char*)>& getenv,
                          std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = getenv(n);
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

std::function<Result<std::string>(std::string_view)> ProxyConfig::Chooser() const {
  // Results are kept with their errors, so a bad setting shows up only when a URL needs that
  // proxy. Shared pointers let copies of the returned function use the same parsed data after the
  // ProxyConfig is gone.
  auto httpProxy = std::make_shared<Result<std::string>>(ParseProxy(HTTPProxy));
  auto httpsProxy = std::make_shared<Result<std::string>>(ParseProxy(HTTPSProxy));
  auto bypass = std::make_shared<const Bypass>(NoProxy);
  bool cgi = CGI;
  return [=](std::string_view url) -> Result<std::string> {
    auto split = SplitURL(url);
    if (split.err) return split.err;
    const URLParts* parts = &split.value;
    const Result<std::string>* proxy = nullptr;
    if (parts->scheme == "https") {
      proxy = httpsProxy.get();
    } else if (parts->scheme == "http") {
      proxy = httpProxy.get();
      // CGI servers pass a request's Proxy header on as HTTP_PROXY, so the value may come from the
      // client. This test stands before the localhost and bypass checks, so with a proxy set under
      // CGI every http URL fails.
      if (cgi && (proxy->err || !proxy->value.empty()))
        return Error::New("refusing to use HTTP_PROXY value in CGI environment");
    }
    // Other schemes and an unset proxy go direct. A proxy value with an error carries on, so local
    // and bypassed hosts still connect directly.
    if (!proxy || (proxy->Ok() && proxy->value.empty())) return std::string();
    std::string host = kit::ToLowerASCII(parts->host);
    if (host == "localhost") return std::string();
    if (auto ip = ParseIP(host); ip && IsLoopback(*ip)) return std::string();
    if (bypass->Matches(host, parts->port)) return std::string();
    return *proxy;
  };
}

ProxyConfig zentrelProxyFromEnvironment(const std::function<std::string(const char*)>& getenv) {
  std::function<std::string(const char*)> get = getenv;
  if (!get) {
    get = [](const char* name) {
      // An unset variable gives null, from which a std::string must not be built.
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
  }
  ProxyConfig cfg;
  // The first name with a non-empty value wins; a variable set to "" counts as unset.
  cfg.HTTPProxy = FirstNonEmpty(get, {"ZENTREL_HTTP_PROXY", "HTTP_PROXY", "http_proxy"});
  cfg.HTTPSProxy = FirstNonEmpty(get, {"ZENTREL_HTTPS_PROXY", "HTTPS_PROXY", "https_proxy"});
  cfg.NoProxy = FirstNonEmpty(get, {"NO_PROXY", "no_proxy"});
  // CGI servers set REQUEST_METHOD for the programs they start.
  cfg.CGI = !get("REQUEST_METHOD").empty();
  return cfg;
}

Result<std::string> ProxyFromEnvironment(const Request& req) {
  static std::once_flag once;
  static std::function<Result<std::string>(std::string_view)>* envProxyFunc = nullptr;
  // The environment is read on the first call, once even with several threads; later changes to it
  // have no effect. The function is never deleted, so it stays usable while static objects are
  // destroyed at exit.
  std::call_once(once, [] {
    envProxyFunc = new std::function<Result<std::string>(std::string_view)>(zentrelProxyFromEnvironment().Chooser());
  });
  return (*envProxyFunc)(req.URL);
}

}  // namespace kit::httputils
