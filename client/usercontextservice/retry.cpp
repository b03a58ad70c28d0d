/*
 * Decides which statuses get another attempt and how long to pause, with jitter drawn from a
 * generator that callers may share.
 */
#include "client/usercontextservice/retry.hpp"

namespace client::usercontextservice {

bool ShouldRetryStatus(int status) { return status < 200 || (status >= 300 && status < 400); }

kit::Duration BackoffDelay(int attempt, int jitter) {
  if (attempt < 0) attempt = 0;
  // From attempt 5 on the cap always applies; stopping there keeps the shift in range.
  if (attempt >= 5) return MaxBackoff;
  // Attempt 4 with jitter 299 gives 1299 * 16 = 20784 ms, still under the cap.
  std::chrono::milliseconds delay((1000 + jitter) * (int64_t{1} << attempt));
  return std::min<kit::Duration>(delay, MaxBackoff);
}

kit::Duration Backoff::Delay(int attempt) {
  int jitter = 0;
  {
    // The generator changes with each draw, so concurrent callers must take turns.
    std::lock_guard lock(mu_);
    jitter = static_cast<int>(std::uniform_int_distribution<int>(0, 299)(rng_));
  }
  return BackoffDelay(attempt, jitter);
}

Backoff& DefaultBackoff() {
  static Backoff backoff(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return backoff;
}

}  // namespace client::usercontextservice
