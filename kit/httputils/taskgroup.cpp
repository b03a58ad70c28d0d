/*
 * Runs each task on a thread of its own and keeps it in a mutex-guarded list until Go reaps it as
 * ended or the destructor stops and joins it.
 */
#include "kit/httputils/taskgroup.hpp"

#include <system_error>

#include "kit/base/format.hpp"

namespace kit::httputils {

TaskGroup::~TaskGroup() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  // Stops are requested from all before the first join, so the tasks wind down together and not
  // one after another.
  for (auto& t : tasks) t.thread.request_stop();
  for (auto& t : tasks) t.thread.join();
}

Error TaskGroup::Go(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  Reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([fn = std::move(fn), done](std::stop_token st) {
      fn(st);
      // Set last, so that Reap's join under the lock is brief.
      done->store(true);
    });
    tasks_.push_back(Task{done, std::move(thread)});
  } catch (const std::system_error& e) {
    return Errorf("cannot start a task: %s", e.what());
  }
  return {};
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

void TaskGroup::Reap() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kit::httputils
