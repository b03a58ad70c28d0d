// Running the tasks of a queue outside the lock that guards the queue.
#pragma once

#include <deque>
#include <functional>
#include <utility>

namespace kit {

// Takes the first of tasks (not empty, lock held) and runs it with the lock
// released. What the task captured goes before the lock is taken again, still
// on this thread: none of its destructors runs under the lock.
template <class Lock>
void RunFirstUnlocked(Lock& lock, std::deque<std::function<void()>>& tasks) {
  auto task = std::move(tasks.front());
  tasks.pop_front();
  lock.unlock();
  task();
  task = nullptr;
  lock.lock();
}

}  // namespace kit
