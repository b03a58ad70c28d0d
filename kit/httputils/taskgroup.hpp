// TaskGroup: tasks on threads of their own, owned by the group and joined when it goes away.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "kit/base/error.hpp"

namespace kit::httputils {

// Destroying the group requests every task's stop and joins them all, so a task
// must end soon after its stop token fires. A task must not hold the last
// reference to its own group.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread; an error when no thread can be made.
  Error Go(std::function<void(std::stop_token)> fn);
  // Tasks that have not yet ended.
  size_t Running() const;

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void Reap();

  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace kit::httputils
