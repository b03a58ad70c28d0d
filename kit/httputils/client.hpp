// HttpClient: sends requests through a RoundTripper with an overall time-out.
#pragma once

#include <memory>

#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/httputils/http.hpp"

namespace kit::httputils {

struct HttpClient {
  // Carries the requests; empty: DefaultTransport().
  std::shared_ptr<RoundTripper> Transport;
  // Limits the whole exchange, the reading of the response body included; zero: none.
  Duration Timeout{0};

  // Errors read "Get \"http://host/x\": <cause>" and keep the cause reachable
  // (kit::ErrCanceled, kit::ErrDeadlineExceeded, ErrTimeout, ErrCertificate, ...).
  Result<Response> Do(const Request& req) const;
  Result<Response> Get(const kit::Context& ctx, std::string_view url) const;
};

// The process-wide client over DefaultTransport(), without a time-out.
std::shared_ptr<HttpClient> DefaultClient();

// Reads a response body to its end (at most 256 KiB of it), discarding it, and closes it.
void DrainAndClose(const Response& resp);

}  // namespace kit::httputils
