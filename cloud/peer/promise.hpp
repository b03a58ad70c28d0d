// Promise: one wait for a promise of the WebRTC stack, which replies from its own thread.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"

namespace cloud::peer::internal {

class Promise {
 public:
  Promise();
  ~Promise();
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  GstPromise* get() { return promise_; }

  // The reply, or an error when the stack failed, the peer closed or the limit passed.
  kit::Result<const GstStructure*> Wait(const std::atomic<bool>& closed, kit::Duration limit);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool Done() {
      std::lock_guard lock(mu);
      return done;
    }
  };
  std::shared_ptr<State> state_;
  GstPromise* promise_;
};

}  // namespace cloud::peer::internal
