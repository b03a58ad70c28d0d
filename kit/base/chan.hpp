// Chan<T>: a bounded queue between tasks, with Go channel semantics.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "kit/base/context.hpp"

namespace kit {

template <class T>
class Chan {
 public:
  // capacity 0 makes a hand-off: Send returns once a receiver has taken the value.
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full. False when the channel is closed (the value is dropped)
  // or the token is stopped first.
  bool Send(T v, std::stop_token st = {}) { return SendUntil(std::move(v), st, std::nullopt); }
  bool Send(T v, const Context& ctx) { return SendUntil(std::move(v), ctx.StopToken(), ctx.Deadline()); }
  // Never blocks; false when full or closed.
  bool TrySend(T v) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= Limit() || (capacity_ == 0 && waitingReceivers_ == 0)) return false;
    Push(lock, std::move(v));
    return true;
  }

  // Blocks until a value arrives; nullopt when closed and empty, or stopped.
  std::optional<T> Recv(std::stop_token st = {}) { return RecvUntil(st, std::nullopt); }
  std::optional<T> Recv(const Context& ctx) { return RecvUntil(ctx.StopToken(), ctx.Deadline()); }
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> d, std::stop_token st = {}) {
    return RecvUntil(st, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return Pop(lock);
  }

  // Wakes every waiter; later sends fail, receivers drain what is left.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  size_t Limit() const { return capacity_ == 0 ? 1 : capacity_; }

  void Push(std::unique_lock<std::mutex>&, T v) {
    items_.push_back(std::move(v));
    pushed_++;
    notEmpty_.notify_one();
  }
  std::optional<T> Pop(std::unique_lock<std::mutex>&) {
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    popped_++;
    notFull_.notify_one();
    taken_.notify_all();
    return v;
  }

  bool SendUntil(T v, std::stop_token st, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || items_.size() < Limit(); };
    if (!Wait(lock, notFull_, st, deadline, ready) || closed_) return false;
    Push(lock, std::move(v));
    if (capacity_ == 0) {
      uint64_t ticket = pushed_;
      // A hand-off completes when the value is taken; a stop leaves it queued.
      Wait(lock, taken_, st, deadline, [&] { return popped_ >= ticket || closed_; });
    }
    return true;
  }

  std::optional<T> RecvUntil(std::stop_token st, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    waitingReceivers_++;
    notFull_.notify_one();
    bool ok = Wait(lock, notEmpty_, st, deadline, [&] { return closed_ || !items_.empty(); });
    waitingReceivers_--;
    if (!ok || items_.empty()) return std::nullopt;
    return Pop(lock);
  }

  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token st,
            std::optional<Clock::time_point> deadline, Pred pred) {
    if (deadline) return cv.wait_until(lock, st, *deadline, pred);
    return cv.wait(lock, st, pred);
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_, notFull_, taken_;
  std::deque<T> items_;
  uint64_t pushed_ = 0, popped_ = 0;
  size_t waitingReceivers_ = 0;
  bool closed_ = false;
};

}  // namespace kit
