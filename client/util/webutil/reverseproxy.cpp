/*
 * Forwards one HTTP request to a fixed target and streams the answer back. ServeReverseProxy
 * checks the scheme, builds the URL, lets ForwardRequest fill in headers and body, hands the
 * result to the transport and relays the answer through CopyResponse. The status is written either
 * by the failure path, before anything is copied, or by CopyResponse, so an error in the middle of
 * the body can only be logged. Both directions drop the header fields that IsHopByHop names.
 */
#include "client/util/webutil/reverseproxy.hpp"

#include <boost/url/parse.hpp>

#include "kit/base/format.hpp"
#include "kit/httpserver/header.hpp"
#include "kit/httpserver/status.hpp"

namespace client::util::webutil {

namespace {

std::string ClientIP(std::string_view remoteAddr) {
  auto colon = remoteAddr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

bool IsHopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {
      "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
      "Trailer",    "Transfer-Encoding", "Upgrade"};
  for (auto h : kHop) {
    if (kit::httpserver::EqualFold(h, name)) return true;
  }
  return false;
}

void ForwardRequest(const kit::httpserver::Request& r, kit::httputils::Request& out) {
  for (const auto& [name, value] : r.header.Fields()) {
    if (!IsHopByHop(name) && !kit::httpserver::EqualFold(name, "Host")) out.Header.Add(name, value);
  }
  if (std::string ip = ClientIP(r.remoteAddr); !ip.empty()) {
    std::string prior = out.Header.Get("X-Forwarded-For");
    out.Header.Set("X-Forwarded-For", prior.empty() ? ip : prior + ", " + ip);
  }
  if (r.contentLength != 0) out.SetBody(r.BodyPtr(), r.contentLength);
}

CopyErrors CopyResponse(kit::httpserver::ResponseWriter& w, const kit::httputils::Response& resp) {
  CopyErrors out;
  for (const auto& [name, value] : resp.Header.Fields()) {
    if (!IsHopByHop(name)) w.Headers().Add(name, value);
  }
  w.WriteHeader(resp.StatusCode);
  if (!resp.Body) return out;
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto rd = resp.Body->Read(buf);
    // The data is written before the error is looked at, so bytes that arrive together with ErrEOF
    // still reach the client.
    if (rd.n > 0) {
      if (auto wr = w.Write(std::string_view(buf.data(), rd.n)); wr.err) {
        out.write = wr.err;
        // Leaves the loop, not the function, so that resp is still closed below.
        break;
      }
      (void)w.Flush();
    }
    if (rd.err) {
      if (!rd.err.Is(kit::ErrEOF)) out.read = rd.err;
      break;
    }
  }
  (void)resp.Close();
  return out;
}

kit::Result<ProxyTarget> ParseProxyTarget(std::string_view base) {
  auto u = boost::urls::parse_uri_reference(base);
  if (!u) return kit::Errorf("parse %q: %s", std::string(base), u.error().message());
  ProxyTarget t;
  t.scheme = std::string(u->scheme());
  t.authority = std::string(u->encoded_authority());
  t.path = std::string(u->encoded_path());
  t.rawQuery = std::string(u->encoded_query());
  return t;
}

std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = a.ends_with('/'), bslash = b.starts_with('/');
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

void ServeReverseProxy(kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r, const ProxyTarget& target,
                       kit::httputils::RoundTripper& transport,
                       const std::function<void(const std::string&)>& errorLog) {
  auto fail = [&](const kit::Error& err) {
    if (errorLog) errorLog(kit::Sprintf("http: proxy error: %v", err));
    w.WriteHeader(kit::httpserver::StatusBadGateway);
  };
  if (target.scheme != "http" && target.scheme != "https") {
    return fail(kit::Errorf("unsupported protocol scheme %q", target.scheme));
  }

  kit::httputils::Request out;
  out.Method = r.method;
  std::string path = SingleJoiningSlash(target.path, r.rawPath.empty() ? r.path : r.rawPath);
  // With one query empty, plain concatenation gives the other unchanged; only two non-empty ones
  // need the "&": "a=1" and "b=2" give "a=1&b=2".
  std::string query =
      target.rawQuery.empty() || r.rawQuery.empty() ? target.rawQuery + r.rawQuery : target.rawQuery + "&" + r.rawQuery;
  out.URL = target.scheme + "://" + target.authority + path + (query.empty() ? "" : "?" + query);
  out.Ctx = r.Context();
  ForwardRequest(r, out);

  auto got = transport.RoundTrip(out);
  if (got.err) return fail(got.err);
  CopyErrors copied = CopyResponse(w, got.value);
  if (copied.read && errorLog) {
    errorLog(kit::Sprintf("httputil: ReverseProxy read error during body copy: %v", copied.read));
  }
}

}  // namespace client::util::webutil
