// Short tasks that the submitter starts and owns: each on a jthread, joined at the latest when the group ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "kit/base/format.hpp"

namespace client::printsubmit {

class TaskGroup {
 public:
  TaskGroup() = default;
  // Asks every task to stop and waits for all of them.
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a task of its own; finished tasks are joined as new ones start.
  // After Stop, fn runs on the caller's task with a stopped token.
  void Spawn(std::function<void(std::stop_token)> fn) {
    std::unique_lock lock(mu_);
    if (stopped_) {
      lock.unlock();
      std::stop_source stopped;
      stopped.request_stop();
      fn(stopped.get_token());
      return;
    }
    std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done](std::stop_token st) {
                            fn(st);
                            done->store(true);
                          })});
  }

  void Stop() {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.request_stop();
    tasks.clear();  // joins
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
  bool stopped_ = false;
};

// Sleeps for d or until st is stopped; false when stopped.
inline bool SleepFor(kit::Duration d, const std::stop_token& st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, st, d, [] { return false; });
}

}  // namespace client::printsubmit
