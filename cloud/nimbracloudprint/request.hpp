// One request on a channel: the cells its reply handler fills and the context that the reply ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "cloud/nimbracloudprint/channels.hpp"
#include "kit/base/context.hpp"
#include "kit/base/result.hpp"

namespace cloud::nimbracloudprint {

template <class T>
struct reply {
  kit::Error err;
  T value{};
};

// The handler may run after the request was given up (a late reply): the cells
// are shared with it and guarded, so nothing it writes lands anywhere else.
// Only the first message a handler receives is taken.
template <class T>
class request {
 public:
  explicit request(const kit::Context& parent) { std::tie(ctx_, cancel_) = parent.WithCancel(); }
  ~request() { cancel_(); }
  request(const request&) = delete;
  request& operator=(const request&) = delete;

  // The reply handler: take reads one message into the cells, then the request's context ends.
  MessageHandler Handler(std::function<void(const peer::Msg&, reply<T>&)> take) {
    return [cells = cells_, cancel = cancel_, take = std::move(take)](const peer::Msg& msg) {
      {
        std::lock_guard lock(cells->mu);
        // The first reply is the answer; a second one (the rest of an
        // oversized transfer, say) must not replace it while it is read.
        if (cells->answered) {
          noOpHandler(msg);
          return;
        }
        cells->answered = true;
        take(msg, cells->r);
      }
      cancel();
    };
  }
  const kit::Context& Context() const { return ctx_; }
  kit::Result<T> Result() const {
    std::lock_guard lock(cells_->mu);
    return {cells_->r.value, cells_->r.err};
  }

 private:
  struct guarded {
    std::mutex mu;
    bool answered = false;
    reply<T> r;
  };
  std::shared_ptr<guarded> cells_ = std::make_shared<guarded>();
  kit::Context ctx_;
  kit::CancelFunc cancel_;
};

}  // namespace cloud::nimbracloudprint
