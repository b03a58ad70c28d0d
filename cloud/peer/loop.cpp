#include "cloud/peer/loop.hpp"

#include <vector>

#include "kit/base/tasks.hpp"

namespace cloud::peer::internal {

namespace {

// Joins threads whose owner was destroyed on that very thread.
class Reaper {
 public:
  Reaper()
      : thread_([this](std::stop_token st) {
          std::unique_lock lock(mu_);
          for (;;) {
            cv_.wait(lock, st, [&] { return !pending_.empty(); });
            if (pending_.empty()) return;
            std::jthread t = std::move(pending_.front());
            pending_.erase(pending_.begin());
            lock.unlock();
            if (t.joinable()) t.join();
            lock.lock();
          }
        }) {}
  ~Reaper() {
    thread_.request_stop();
    thread_.join();
    // Threads handed over while this ran; taken under the lock, joined after it.
    std::vector<std::jthread> rest;
    {
      std::lock_guard lock(mu_);
      rest.swap(pending_);
    }
    for (auto& t : rest)
      if (t.joinable()) t.join();
  }
  void Take(std::jthread t) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(t));
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::jthread> pending_;
  std::jthread thread_;
};

Reaper& TheReaper() {
  static Reaper reaper;
  return reaper;
}

thread_local int stackDepth = 0;

// Runs the teardowns handed over from the stack's threads, in order.
class OffStackRunner {
 public:
  OffStackRunner()
      : thread_([this](std::stop_token st) {
          std::unique_lock lock(mu_);
          for (;;) {
            cv_.wait(lock, st, [&] { return !tasks_.empty(); });
            if (tasks_.empty()) return;
            kit::RunFirstUnlocked(lock, tasks_);
          }
        }) {}
  ~OffStackRunner() {
    thread_.request_stop();
    thread_.join();
    std::deque<std::function<void()>> rest;
    {
      std::lock_guard lock(mu_);
      rest.swap(tasks_);
    }
    for (auto& t : rest) t();
  }
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_;
  std::jthread thread_;
};

OffStackRunner& TheRunner() {
  static OffStackRunner runner;
  return runner;
}

}  // namespace

StackCallback::StackCallback() { ++stackDepth; }
StackCallback::~StackCallback() { --stackDepth; }
bool StackCallback::Active() { return stackDepth > 0; }

void OffStack(std::function<void()> fn) {
  if (!StackCallback::Active()) {
    fn();
    return;
  }
  TheRunner().Post(std::move(fn));
}

void JoinOrReap(std::jthread& t) {
  if (!t.joinable()) return;
  if (std::this_thread::get_id() == t.get_id()) {
    t.request_stop();
    TheReaper().Take(std::move(t));
    return;
  }
  t.request_stop();
  t.join();
}

EventLoop::EventLoop() : state_(std::make_shared<State>()), thread_([s = state_] { Run(s); }) {}

EventLoop::~EventLoop() {
  Finish();
  JoinOrReap(thread_);
}

bool EventLoop::Post(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->finishing) return false;
  state_->tasks.push_back(std::move(task));
  state_->cv.notify_one();
  return true;
}

void EventLoop::Finish() {
  std::lock_guard lock(state_->mu);
  state_->finishing = true;
  state_->cv.notify_one();
}

void EventLoop::Run(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return !s->tasks.empty() || s->finishing; });
    if (s->tasks.empty()) return;
    kit::RunFirstUnlocked(lock, s->tasks);
  }
}

}  // namespace cloud::peer::internal
