// Log helpers for HTTP exchanges: the request's one-line form, the level of a status, a logging transport.
#pragma once

#include <memory>
#include <string>

#include "kit/httpserver/request.hpp"
#include "kit/httputils/http.hpp"
#include "kit/log/log.hpp"

namespace client::util::httputil {

// "<proto> <method> <host><path>"; the host is that of the request URL, so a
// request a server received reads like "HTTP/1.1 POST /ipp/srv_9164/4f6666696365/printers/Office".
std::string RequestToString(const kit::httpserver::Request& r);
std::string RequestToString(const kit::httputils::Request& r);

// DEBUG up to and including 400, ERROR above.
kit::log::Level LogLevelForStatus(int status);

// Logs each outgoing request and its answer through the request context's builder.
class clientTransport final : public kit::httputils::RoundTripper {
 public:
  explicit clientTransport(std::shared_ptr<kit::httputils::RoundTripper> roundTripper)
      : roundTripper(std::move(roundTripper)) {}
  kit::Result<kit::httputils::Response> RoundTrip(const kit::httputils::Request& req) override;

 private:
  std::shared_ptr<kit::httputils::RoundTripper> roundTripper;
};

std::shared_ptr<clientTransport> NewClientTransport(std::shared_ptr<kit::httputils::RoundTripper> transport);

}  // namespace client::util::httputil
