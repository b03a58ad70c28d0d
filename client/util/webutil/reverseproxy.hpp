// A reverse proxy to one host: the request goes out below the target's path and the answer comes back as it is.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kit/base/result.hpp"
#include "kit/httpserver/request.hpp"
#include "kit/httpserver/response.hpp"
#include "kit/httputils/http.hpp"

namespace client::util::webutil {

// Where proxied requests go: "https://host:9164/base?q=1" in parts.
struct ProxyTarget {
  std::string scheme;
  std::string authority;  // host and port as written
  std::string path;       // escaped
  std::string rawQuery;
};

// Parses a base address; an empty text gives an empty target, which every
// request then fails on (502).
kit::Result<ProxyTarget> ParseProxyTarget(std::string_view base);

// "a/" + "/b" -> "a/b": joins two paths with exactly one slash between them.
std::string SingleJoiningSlash(std::string_view a, std::string_view b);

// Header fields that belong to one connection and are never passed on.
bool IsHopByHop(std::string_view name);

// Fills out with what a proxy passes on from r: its header fields (but the
// hop-by-hop ones and Host), X-Forwarded-For extended with the client's
// address, and its body.
void ForwardRequest(const kit::httpserver::Request& r, kit::httputils::Request& out);

// What stopped copying an answer's body before its end (reaching EOF is none).
struct CopyErrors {
  kit::Error read;
  kit::Error write;
};

// Sends resp back through w: its header fields (but the hop-by-hop ones) added
// to those already set, its status, then its body, flushed after every write;
// resp is closed at the end.
CopyErrors CopyResponse(kit::httpserver::ResponseWriter& w, const kit::httputils::Response& resp);

// Sends r to target through transport: the request's escaped path appended
// to the target's path, both queries joined with "&", method, headers (but the
// hop-by-hop ones) and body passed on; the status, headers (added to those
// already set) and body are copied back. When the exchange fails the error
// goes to errorLog as "http: proxy error: %v" and the answer is 502 with no body.
void ServeReverseProxy(kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r, const ProxyTarget& target,
                       kit::httputils::RoundTripper& transport,
                       const std::function<void(const std::string&)>& errorLog);

}  // namespace client::util::webutil
