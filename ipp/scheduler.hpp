// The one task that runs every job's status poll, on a clock that tests can replace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <stop_token>
#include <thread>
#include <vector>

namespace ipp {

// The time base of a Scheduler.
class SchedulerClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~SchedulerClock() = default;
  virtual time_point Now() const = 0;
  // Blocks, with lock held on entry and exit, until wake() is true, the token
  // stops, or Now() reaches deadline. A waiter notified through cv re-checks.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token st,
                         time_point deadline, const std::function<bool()>& wake) = 0;
  // Called by a scheduler for its mutex and condition variable, so that a
  // clock that moves by itself in steps can wake it; Unregister before they go.
  virtual void Register(std::mutex*, std::condition_variable_any*) {}
  virtual void Unregister(std::mutex*, std::condition_variable_any*) {}
};

// The steady clock of the machine.
class SteadyClock final : public SchedulerClock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token st,
                 time_point deadline, const std::function<bool()>& wake) override;
};

// A clock that stands still until Advance moves it; for tests.
class ManualClock final : public SchedulerClock {
 public:
  time_point Now() const override { return time_point(duration(now_.load())); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token st,
                 time_point deadline, const std::function<bool()>& wake) override;
  void Register(std::mutex* mu, std::condition_variable_any* cv) override;
  void Unregister(std::mutex* mu, std::condition_variable_any* cv) override;
  // Moves the clock on and wakes every registered scheduler.
  void Advance(duration d);

 private:
  std::atomic<duration::rep> now_{0};
  std::mutex mu_;
  std::vector<std::pair<std::mutex*, std::condition_variable_any*>> waiters_;
};

// Runs tasks at their due times, one after another, on one thread of its own.
// Tasks may schedule further tasks. Stop (or destruction) ends the thread once
// the running task has returned; tasks not yet due are dropped.
class Scheduler {
 public:
  using Task = std::function<void()>;

  explicit Scheduler(std::shared_ptr<SchedulerClock> clock = std::make_shared<SteadyClock>());
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs task once the clock has moved on by delay; false after Stop.
  bool After(SchedulerClock::duration delay, Task task);
  // Ends the thread; safe to call more than once, not from a task.
  void Stop();
  // Blocks until no task is due or running (for tests on a ManualClock).
  void WaitIdle();
  // Tasks waiting to run.
  size_t Pending() const;
  const std::shared_ptr<SchedulerClock>& Clock() const { return clock_; }

 private:
  struct Entry {
    SchedulerClock::time_point due;
    uint64_t seq;
    Task task;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }
  };

  void Run(std::stop_token st);
  bool DueLocked() const;

  std::shared_ptr<SchedulerClock> clock_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any idle_;
  std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
  uint64_t seq_ = 0;
  bool running_ = false;
  bool stopped_ = false;
  std::jthread thread_;  // last: it starts once everything above is built
};

}  // namespace ipp
