/*
 * Contexts are handles to a chain of immutable nodes, and each node points straight at the nearest
 * CancelState. Derive creates such a state, links it to the parent's stop token and registers any
 * future deadline with one shared timer thread. Cancellation therefore flows from parent to child
 * through stop callbacks. A deadline is enforced by the timer or by the first Err call that
 * notices it, whichever comes first.
 */
#include "kit/base/context.hpp"

#include <map>
#include <thread>

namespace kit {

// mu guards err, whose first value is final. The stop source tells waiters that the context ended,
// and err tells them why.
struct Context::CancelState {
  std::stop_source source;
  std::mutex mu;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  // Records the cause before stopping the token, so a callback can already read it. The lock is
  // released first because request_stop runs callbacks on this thread, and a child's callback
  // locks this same mutex.
  void Cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    source.request_stop();
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable state (own or inherited)
};

namespace {

// One thread fires every context deadline; it owns no context, only weak
// references, so an abandoned context is never kept alive by its timer.
class DeadlineTimer {
 public:
  void Add(Clock::time_point at, std::weak_ptr<Context::CancelState> state) {
    std::lock_guard lock(mu_);
    timers_.emplace(at, std::move(state));
    // The thread starts with the first deadline, so a process without any has no timer thread.
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    cv_.notify_all();
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (timers_.empty()) {
        cv_.wait(lock, st, [&] { return !timers_.empty(); });
        continue;
      }
      auto first = timers_.begin();
      if (Clock::now() < first->first) {
        // Wake for an earlier deadline added meanwhile, not only for this one.
        auto wanted = first->first;
        // Returning early or on time makes no difference: the loop looks up the earliest entry
        // again.
        cv_.wait_until(lock, st, wanted, [&] { return timers_.empty() || timers_.begin()->first < wanted; });
        continue;
      }
      auto state = first->second.lock();
      timers_.erase(first);
      if (state) {
        // Cancel runs stop callbacks, and one that derives a context with a deadline would need
        // mu_ in Add.
        lock.unlock();
        state->Cancel(ErrDeadlineExceeded);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  // Ordered by time, so the first entry is the next to fire; equal deadlines may coexist. An entry
  // stays until its time comes, even if its context was cancelled earlier.
  std::multimap<Clock::time_point, std::weak_ptr<Context::CancelState>> timers_;
  std::jthread thread_;
};

// Lives for the whole process and is never destroyed: joining its thread
// from a static destructor would hang a forked child that calls exit().
DeadlineTimer& Timer() {
  static auto* timer = new DeadlineTimer;
  return *timer;
}

}  // namespace

Context::Context() : node_(std::make_shared<const Node>()) {}

Context Context::WithValue(const void* key, std::shared_ptr<const void> value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  // Sharing the parent's state means a value node needs no cancellation link of its own.
  n->cancel = node_->cancel;
  return Context(std::move(n));
}

// Walks towards the root, so the nearest value hides older ones under the same key. Nodes made by
// Derive have a null key, which is why a null key must not match.
std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key && key != nullptr) return n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> Context::Derive(std::optional<Clock::time_point> deadline) const {
  auto state = std::make_shared<CancelState>();
  auto parent = node_->cancel;
  if (parent) {
    std::optional<Clock::time_point> pd;
    {
      std::lock_guard lock(parent->mu);
      pd = parent->deadline;
    }
    // A child cannot outlast its parent: asking for an hour under a parent with 20 ms left gives
    // 20 ms.
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
    // The callback is stored inside the child's state, so a strong reference to that state would
    // be a cycle and leak it.
    std::weak_ptr<CancelState> weak = state;
    std::weak_ptr<CancelState> weakParent = parent;
    // If the parent has already stopped, the callback runs right here and the child is returned
    // cancelled.
    state->parentLink.emplace(parent->source.get_token(), std::function<void()>([weak, weakParent] {
                                auto s = weak.lock();
                                auto p = weakParent.lock();
                                if (!s) return;
                                Error why = ErrCanceled;
                                if (p) {
                                  std::lock_guard lock(p->mu);
                                  // Passes on the parent's reason, so a child of an expired parent
                                  // reports ErrDeadlineExceeded.
                                  if (p->err) why = p->err;
                                }
                                s->Cancel(why);
                              }));
  }
  state->deadline = deadline;
  if (deadline) {
    if (Clock::now() >= *deadline)
      state->Cancel(ErrDeadlineExceeded);
    else
      Timer().Add(*deadline, state);
  }
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = state;
  std::weak_ptr<CancelState> weak = state;
  // The cancel function does not keep the state alive, and calling it after the context is gone
  // does nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
  };
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithCancel() const { return Derive(std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const { return Derive(deadline); }

std::pair<Context, CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return Derive(Clock::now() + timeout);
}

bool Context::Done() const { return static_cast<bool>(Err()); }

// Checks the clock itself, so Err and Done are right even before the timer thread has run.
Error Context::Err() const {
  auto& s = node_->cancel;
  if (!s) return {};
  Error err;
  bool expired = false;
  {
    std::lock_guard lock(s->mu);
    if (!s->err && s->deadline && Clock::now() >= *s->deadline) {
      s->err = ErrDeadlineExceeded;
      expired = true;
    }
    err = s->err;
  }
  // The timer thread may not have run yet; whoever sees the deadline first stops the token.
  if (expired) s->source.request_stop();
  return err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  auto& s = node_->cancel;
  if (!s) return std::nullopt;
  std::lock_guard lock(s->mu);
  // No walk up the chain is needed, since Derive already stored the earliest deadline.
  return s->deadline;
}

std::stop_token Context::StopToken() const {
  auto& s = node_->cancel;
  if (!s) return {};
  return s->source.get_token();
}

bool Context::SleepFor(Clock::duration d) const {
  auto token = StopToken();
  if (token.stop_requested()) return false;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto until = Clock::now() + d;
  // The deadline falls within the sleep, so wait only until then; the Err call records the expiry
  // and stops the token before returning.
  if (auto dl = Deadline(); dl && *dl < until) {
    cv.wait_until(lock, token, *dl, [] { return false; });
    (void)Err();
    return false;
  }
  cv.wait_until(lock, token, until, [] { return false; });
  return !token.stop_requested();
}

}  // namespace kit
