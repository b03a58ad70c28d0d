// RetryClient: one request sent again and again, with jittered back-off, until a response is acceptable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/httputils/client.hpp"
#include "kit/httputils/http.hpp"
#include "kit/httputils/taskgroup.hpp"

namespace kit::httputils {

inline const Error ErrMaxAttemptsExceeded = Error::New("HTTPRetryClient: max attempts exceeded");
inline const Error ErrRequestTimedOut = Error::New("HTTPRetryClient: request timed out");
inline const Error ErrRequestCancelled = Error::New("HTTPRetryClient: request cancelled");

// The ceiling of the default back-off, and of a server's Retry-After delay.
inline constexpr Duration MaxBackoffDelay = std::chrono::minutes(30);

// Settings and callbacks; a default-made record is usable. One record serves any
// number of Do calls, one after another or at the same time; the callbacks run on
// the attempt tasks and must be safe to run concurrently. Attempt numbers count from 0.
// A response argument is null when the attempt failed to send.
struct RetryClient {
  // Sends each attempt (its own Timeout applies per attempt); empty: DefaultClient().
  std::shared_ptr<HttpClient> HTTPClient;
  // The deadline of one Do, from its start; zero or negative: none.
  Duration Timeout{0};
  // Zero or negative: no limit.
  int MaxAttempts = 0;
  // Once stopped, every Do in progress on this client gives up; default: never.
  std::stop_token Cancel;
  std::function<void(const Request& req, int attempt)> OnAttemptFunc;
  std::function<void(const Response* resp, const Error& err, int attempt)> OnResponseFunc;
  std::function<Duration(int attempt)> BackoffDelayFunc;
  // Honour Retry-After on 429 and 503 answers.
  bool UseRetryAfter = false;
  std::function<Duration(const Response* resp, int attempt)> BackoffDelayFuncWithResponse;
  std::function<bool(const Response* resp)> ShouldRetryResponseFunc;
  std::function<bool(const Response* resp, int attempt)> ShouldRetryResponseFuncWithRetryTimes;
  // The longest Retry-After delay honoured; a longer one is cut to this.
  Duration MaxRetryAfter = MaxBackoffDelay;

  // The accepted response, or one of the three fixed errors, or the error of
  // reading the request body (read whole and closed before the first attempt;
  // every attempt sends the same bytes). The caller's request is not changed.
  // A cancellation or deadline of the request's own context also ends Do, as
  // "request cancelled" or "request timed out".
  Result<Response> Do(const Request& req) const;

  // The rules in force.
  std::shared_ptr<HttpClient> httpClient() const;
  bool shouldRetryResponseFunc(const Response* resp) const;
  bool shouldRetryResponseFuncWithRetryTimes(const Response* resp, int attempt) const;
  Duration backoffDelayFunc(int attempt) const;
  Duration backoffDelayFuncWithResponse(const Response* resp, int attempt) const;

  // Owns the attempt and drain tasks that outlive a Do that gave up; copies of the
  // record share it, and the last copy stops and joins them.
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
};

// Retry a failed send and every status but 200-299, 400 and 422.
bool DefaultShouldRetryResponseFunc(const Response* resp);
// (1000 + r) * 2^attempt milliseconds with r drawn from 0 to 299, never more than 30 minutes.
Duration DefaultExponentialJitteredBackoffDelay(int attempt);
// The delay that a Retry-After header asks for (whole seconds or an IMF-fixdate; never
// negative), or nothing for a missing or unreadable value.
std::optional<Duration> extractRetryAfter(const Response& resp,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The message from an attempt task to Do.
struct responseAndError {
  std::optional<Response> response;
  Error err;
};

}  // namespace kit::httputils
