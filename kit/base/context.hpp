// Context: a chain of values, cancellation and an optional deadline, as Go's context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "kit/base/error.hpp"

namespace kit {

using Clock = std::chrono::steady_clock;

class Context;
// Cancels the context it came with; safe to call more than once and from any thread.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: no values, never cancelled.
  Context();
  static Context Background() { return Context(); }

  // A child carrying one more value. Keys are addresses of objects owned by
  // the package that defines them, so two packages never collide.
  Context WithValue(const void* key, std::shared_ptr<const void> value) const;
  // The value stored under key by this context or an ancestor, or nullptr.
  std::shared_ptr<const void> Value(const void* key) const;

  // A child that is cancelled when cancel is called or when this one is.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that is also cancelled at the deadline.
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; no error before.
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // A token that is stopped when the context is done (deadlines included).
  std::stop_token StopToken() const;
  // Sleeps for d or until the context is done; false when it ended early.
  bool SleepFor(Clock::duration d) const;

  struct CancelState;
  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::pair<Context, CancelFunc> Derive(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<const Node> node_;
};

}  // namespace kit
