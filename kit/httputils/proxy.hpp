// The proxy choice from environment variables.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kit/base/result.hpp"
#include "kit/httputils/http.hpp"

namespace kit::httputils {

// Chooses the proxy for a request: its URL ("" for a direct connection) or an error.
using ProxyFunc = std::function<Result<std::string>(const Request& req)>;

// Proxy settings as the conventional environment variables give them.
struct ProxyConfig {
  std::string HTTPProxy;   // for http URLs
  std::string HTTPSProxy;  // for https URLs
  std::string NoProxy;     // comma-separated hosts, domains, IP addresses and CIDR ranges that connect directly
  bool CGI = false;        // an HTTP proxy for an http URL is then refused

  // The chooser for these settings: an https URL goes through HTTPSProxy, an http URL through
  // HTTPProxy; hosts on the bypass list, "localhost" and loopback addresses connect directly;
  // a proxy value without a scheme is taken as an http address.
  std::function<Result<std::string>(std::string_view url)> Chooser() const;
};

// Reads ZENTREL_HTTP_PROXY, HTTP_PROXY, http_proxy; ZENTREL_HTTPS_PROXY, HTTPS_PROXY,
// https_proxy; NO_PROXY, no_proxy (in each group the first non-empty value wins) and
// REQUEST_METHOD (non-empty: CGI). getenv gives "" for an unset variable; empty reads the process environment.
ProxyConfig zentrelProxyFromEnvironment(const std::function<std::string(const char*)>& getenv = {});

// The proxy for req from the environment as it was at the first call in the process.
Result<std::string> ProxyFromEnvironment(const Request& req);

}  // namespace kit::httputils
