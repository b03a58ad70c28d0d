// The retry and back-off rules of the calls to the user context service.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

#include "kit/base/format.hpp"

namespace client::usercontextservice {

// The longest pause between two attempts.
inline constexpr std::chrono::seconds MaxBackoff{30};

// A transport failure (no status) and statuses below 200 or from 300 to 399
// are retried; every answer from 200 to 299 or of 400 and more is final.
bool ShouldRetryStatus(int status);

// (1000 + jitter) * 2^attempt milliseconds, never more than 30 s; a negative
// attempt counts as 0. jitter is a whole number from 0 to 299.
kit::Duration BackoffDelay(int attempt, int jitter);

// The jittered back-off with its own generator, used under its lock.
class Backoff {
 public:
  explicit Backoff(uint64_t seed) : rng_(seed) {}
  kit::Duration Delay(int attempt);

 private:
  std::mutex mu_;
  std::mt19937_64 rng_;
};

// The package's generator, seeded once from the clock.
Backoff& DefaultBackoff();

}  // namespace client::usercontextservice
