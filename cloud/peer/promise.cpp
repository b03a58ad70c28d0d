#include "cloud/peer/promise.hpp"

#include <chrono>

#include "cloud/peer/channel_private.hpp"

namespace cloud::peer::internal {

using Clock = std::chrono::steady_clock;

Promise::Promise() : state_(std::make_shared<State>()) {
  promise_ = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        auto& s = *static_cast<std::shared_ptr<State>*>(data);
        std::lock_guard lock(s->mu);
        s->done = true;
        s->cv.notify_all();
      },
      new std::shared_ptr<State>(state_), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
}

Promise::~Promise() { gst_promise_unref(promise_); }

kit::Result<const GstStructure*> Promise::Wait(const std::atomic<bool>& closed, kit::Duration limit) {
  auto deadline = Clock::now() + limit;
  {
    std::unique_lock lock(state_->mu);
    while (!state_->done) {
      if (closed.load()) break;
      if (Clock::now() >= deadline) break;
      state_->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  if (!state_->Done()) {
    gst_promise_interrupt(promise_);
    return kit::Error::New(closed.load() ? "peer connection is closed" : "peer connection did not answer in time");
  }
  if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED)
    return kit::Error::New("peer operation was interrupted");
  const GstStructure* reply = gst_promise_get_reply(promise_);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* gerr = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &gerr, nullptr);
    return FromGError("peer operation failed", gerr);
  }
  return reply;
}

}  // namespace cloud::peer::internal
