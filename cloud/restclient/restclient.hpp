// RESTClient: JSON requests to the cloud signalling service, with its headers and status rules.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/jsonutil/jsonutil.hpp"
#include "kit/base/context.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/httputils/http.hpp"
#include "kit/httputils/restclient.hpp"

namespace cloud::restclient {

using Json = ::kit::jsonutil::Json;
using OrderedJson = ::kit::jsonutil::OrderedJson;

// Query parameters; written in key order.
using Query = std::map<std::string, std::string>;
// Reads a 2xx answer's JSON body into the caller's record.
using Decoder = std::function<kit::Error(const Json& body)>;

// The per-request limit when none is given.
inline constexpr kit::Duration DefaultTimeout = std::chrono::seconds(10);

// Fixed once made; safe to use from several tasks at once.
class RESTClient {
 public:
  RESTClient() = default;

  // Sends one request to BaseURL() + path (path taken as given). A transport
  // failure, time-out, cancellation or encoding failure is the error. Any
  // status comes back as the response, with its body already closed; only a
  // 2xx body is decoded (through answer, when given), and a body that does not
  // decode, an empty one included, is the error.
  kit::Result<kit::httputils::Response> Do(const kit::Context& ctx, std::string_view method, std::string_view path,
                                           const Query& query, const std::optional<OrderedJson>& request,
                                           const Decoder& answer) const;

  // True for status codes 200 to 299.
  static bool OK(const kit::httputils::Response& resp);

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& UserAgent() const { return userAgent_; }
  kit::Duration Timeout() const { return timeout_; }

 private:
  friend kit::Result<RESTClient> NewRESTClient(std::string_view, std::string_view, std::string_view, std::string_view,
                                               int, bool, kit::Duration, std::shared_ptr<kit::httputils::RoundTripper>);
  std::string baseURL_;
  std::shared_ptr<kit::httputils::RestClient> httpClient_;
  std::string userAgent_;
  std::string authToken_;
  kit::Duration timeout_{0};
};

// A client of "https://host[:port]basePath" ("http" when insecure). A zero
// timeout selects DefaultTimeout. transport carries the requests; empty: the
// kit's default transport, which checks certificates.
kit::Result<RESTClient> NewRESTClient(std::string_view host, std::string_view basePath, std::string_view authToken,
                                      std::string_view userAgent, int port, bool insecure, kit::Duration timeout,
                                      std::shared_ptr<kit::httputils::RoundTripper> transport = nullptr);

// The port part of a base URL: "" for 0 and for the scheme's own port, else ":port".
std::string portString(int port, bool insecure);

// Up to 1024 bytes of the body, without one trailing line feed; "" when it cannot be read.
std::string getErrorDetail(const kit::httputils::Response& resp);

// A Decoder that reads the body into out (through its FromJSON).
template <class T>
Decoder DecodeInto(T& out) {
  return [&out](const Json& body) { return ::kit::jsonutil::Decode(body, out); };
}

}  // namespace cloud::restclient
