#include "client/util/httputil/httputil.hpp"

#include <boost/url/parse.hpp>

#include "kit/base/format.hpp"

namespace client::util::httputil {

namespace {

struct hostPath {
  std::string host;
  std::string path;
};

// Host and decoded path of a URL or of a bare request target.
hostPath split(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return {"", std::string(url.substr(0, url.find('?')))};
  return {std::string(u->encoded_host_and_port()), std::string(u->path())};
}

}  // namespace

std::string RequestToString(const kit::httpserver::Request& r) {
  // A server's request names a host only in an absolute target; the Host header is not its URL's.
  std::string host = split(r.target).host;
  return kit::Sprintf("%s %s %s%s", r.proto, r.method, host, r.path);
}

std::string RequestToString(const kit::httputils::Request& r) {
  auto hp = split(r.URL);
  return kit::Sprintf("%s %s %s%s", "HTTP/1.1", r.Method, hp.host, hp.path);
}

kit::log::Level LogLevelForStatus(int status) { return status <= 400 ? kit::log::DebugLevel : kit::log::ErrorLevel; }

kit::Result<kit::httputils::Response> clientTransport::RoundTrip(const kit::httputils::Request& req) {
  auto b = kit::log::FromContext(req.Ctx);
  b.WithFields("ProxyRequest", RequestToString(req)).Debug("<<< Proxy Request");
  auto resp = roundTripper->RoundTrip(req);
  if (resp.err) {
    b.WithError(resp.err).Error("Request failed");
  } else {
    b.WithFields("Status", resp.value.Status).Log(LogLevelForStatus(resp.value.StatusCode), ">>> Proxy Response");
  }
  return resp;
}

std::shared_ptr<clientTransport> NewClientTransport(std::shared_ptr<kit::httputils::RoundTripper> transport) {
  return std::make_shared<clientTransport>(std::move(transport));
}

}  // namespace client::util::httputil
