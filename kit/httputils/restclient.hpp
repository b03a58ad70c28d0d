// The REST client factory: hooks around every request, a client span per request, an in-flight cap, a User-Agent.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/base/result.hpp"
#include "kit/httputils/client.hpp"
#include "kit/httputils/http.hpp"
#include "kit/log/log.hpp"

namespace kit::httputils {

class RestClient;

// Before each request; an error stops the request and is returned.
using RequestHook = std::function<Error(RestClient& client, Request& req)>;
// After each response (headers received; the body still streams); an error is returned
// instead of the response, whose body is then closed.
using ResponseHook = std::function<Error(RestClient& client, const Request& req, Response& resp)>;
// When a request ends without a response (a failed send, or a hook's error).
using ErrorHook = std::function<void(RestClient& client, const Request& req, const Error& err)>;

// Sends requests through an HttpClient with the client's default headers and hooks.
// Add hooks and headers before the client is shared; Do is then safe from many threads.
class RestClient {
 public:
  explicit RestClient(std::shared_ptr<HttpClient> client);

  RestClient& OnBeforeRequest(RequestHook hook);
  RestClient& OnAfterResponse(ResponseHook hook);
  RestClient& OnError(ErrorHook hook);
  // A header that every request carries unless it sets the key itself.
  RestClient& SetHeader(std::string_view key, std::string_view value);
  // Debug mode logs every request and its outcome at DEBUG.
  RestClient& SetDebug(bool on);
  RestClient& SetLogger(kit::log::EntryBuilder logger);

  const kit::httputils::Header& Header() const { return header_; }
  const std::shared_ptr<HttpClient>& Client() const { return client_; }
  bool Debug() const { return debug_; }

  // Hooks run in the order they were added: before-request hooks, the send, then the
  // after-response hooks, or the error hooks when no response came.
  Result<Response> Do(Request req);

 private:
  std::shared_ptr<HttpClient> client_;
  kit::httputils::Header header_;
  std::vector<RequestHook> before_;
  std::vector<ResponseHook> after_;
  std::vector<ErrorHook> onError_;
  bool debug_ = false;
  std::optional<kit::log::EntryBuilder> logger_;
};

// A transport that records a client span for every request it carries ("HTTP GET",
// with the method, URL and status); nothing is added to the request.
std::shared_ptr<RoundTripper> NewTraceTransport(std::shared_ptr<RoundTripper> transport);

// A REST client over transport (empty: a traced NewTransport with all options empty).
// Every request gets a client span named "<method> <url>"; with maxInFlight > 0 at most
// that many requests wait for their answers at once (a request whose context ends while
// it waits for a slot goes ahead without one); a non-empty userAgent is the default User-Agent.
Result<std::shared_ptr<RestClient>> NewRestClient(std::shared_ptr<RoundTripper> transport, int maxInFlight,
                                                  std::string userAgent);

}  // namespace kit::httputils
