/*
 * Runs delayed tasks one at a time on a worker thread, with time supplied by a replaceable clock.
 * After queues an entry under the mutex and wakes the worker, which sleeps in the clock until the
 * earliest entry is due or a new one arrives. Tasks run with the mutex released.
 */
#include "ipp/scheduler.hpp"

#include <algorithm>

namespace ipp {

void SteadyClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token st,
                            time_point deadline, const std::function<bool()>& wake) {
  // max() stands for no deadline, which is what Run passes for an empty queue.
  if (deadline == time_point::max()) {
    cv.wait(lock, st, wake);
    return;
  }
  cv.wait_until(lock, st, deadline, wake);
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token st,
                            time_point deadline, const std::function<bool()>& wake) {
  // Real time means nothing here, so the deadline is part of the predicate and is tested again
  // after each notification from Advance.
  cv.wait(lock, st, [&] { return wake() || Now() >= deadline; });
}

void ManualClock::Register(std::mutex* mu, std::condition_variable_any* cv) {
  std::lock_guard g(mu_);
  waiters_.emplace_back(mu, cv);
}

void ManualClock::Unregister(std::mutex* mu, std::condition_variable_any* cv) {
  std::lock_guard g(mu_);
  std::erase(waiters_, std::pair{mu, cv});
}

// Locks the clock's mutex first and a scheduler's second. Now() reads an atomic, so a scheduler
// can call it while holding its own mutex without reversing that order.
void ManualClock::Advance(duration d) {
  std::lock_guard g(mu_);
  now_.fetch_add(d.count());
  // Taking each waiter's mutex orders the move before its next check of Now(),
  // so a waiter about to sleep cannot miss it.
  for (auto [mu, cv] : waiters_) {
    { std::lock_guard w(*mu); }
    cv->notify_all();
  }
}

Scheduler::Scheduler(std::shared_ptr<SchedulerClock> clock) : clock_(std::move(clock)) {
  clock_->Register(&mu_, &cv_);
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

Scheduler::~Scheduler() {
  Stop();
  clock_->Unregister(&mu_, &cv_);
}

void Scheduler::Stop() {
  {
    std::lock_guard g(mu_);
    stopped_ = true;
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  // Filled under the lock but destroyed after it is released, so destructors of captured objects
  // don't run with mu_ held.
  std::priority_queue<Entry, std::vector<Entry>, Later> dropped;
  {
    std::lock_guard g(mu_);
    dropped.swap(queue_);
  }
  idle_.notify_all();
}

bool Scheduler::After(SchedulerClock::duration delay, Task task) {
  {
    std::lock_guard g(mu_);
    if (stopped_) return false;
    // seq_ breaks ties, so tasks with equal due times run in the order they were added, and its
    // change tells the sleeping worker to look again.
    queue_.push(Entry{clock_->Now() + delay, ++seq_, std::move(task)});
  }
  cv_.notify_all();
  return true;
}

bool Scheduler::DueLocked() const { return !queue_.empty() && queue_.top().due <= clock_->Now(); }

void Scheduler::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return stopped_ || (!running_ && !DueLocked()); });
}

size_t Scheduler::Pending() const {
  std::lock_guard g(mu_);
  return queue_.size();
}

void Scheduler::Run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (!DueLocked()) {
      idle_.notify_all();
      auto deadline = queue_.empty() ? SchedulerClock::time_point::max() : queue_.top().due;
      uint64_t seen = seq_;
      // Wake early when a task is added, since it may be due sooner.
      clock_->WaitUntil(lock, cv_, st, deadline, [&] { return seq_ != seen; });
      continue;
    }
    // top() is const, hence the cast. Moving the task out leaves due and seq intact, which are all
    // the ordering compares.
    Task task = std::move(const_cast<Entry&>(queue_.top()).task);
    queue_.pop();
    running_ = true;
    lock.unlock();
    task();
    // Releases the captures while unlocked and before running_ clears, so they are gone once
    // WaitIdle sees the worker idle.
    task = nullptr;
    lock.lock();
    running_ = false;
  }
  idle_.notify_all();
}

}  // namespace ipp
