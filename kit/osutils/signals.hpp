// Signals delivered to a queue, as Go's signal.Notify: a handler that only
// wakes a task of its own, which puts each signal into the queue.
#pragma once

#include <initializer_list>
#include <thread>

#include "kit/base/chan.hpp"

namespace kit::osutils {

// While alive, every listed signal that arrives is put into queue without
// waiting (when the queue is full the signal is dropped). Handlers, not
// blocked masks, so that threads which libraries start before main cannot
// take the signals away. One notifier per process at a time.
class SignalNotifier {
 public:
  SignalNotifier(Chan<int>& queue, std::initializer_list<int> signals);
  // Puts the default actions back and stops the relay.
  ~SignalNotifier();
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

 private:
  std::vector<int> signals_;
  int pipe_[2] = {-1, -1};
  std::jthread relay_;
};

}  // namespace kit::osutils
