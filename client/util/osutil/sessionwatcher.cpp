/*
 * Polls the active session on a background thread and sends an event to the registered queues when
 * one session replaces another. mu_ guards the listener list and the poller and is held briefly,
 * while notifyMu_ is held during sends that may wait. Notify takes notifyMu_ first and mu_ inside
 * it, and code holding mu_ must not call Notify. The free functions forward to one process-wide
 * watcher.
 */
#include "client/util/osutil/sessionwatcher.hpp"

#include <algorithm>
#include <condition_variable>

#include "kit/log/log.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace client::util::osutil {

namespace {

class ClockTicker final : public Ticker {
 public:
  // Raises the tick to at least one clock unit, because Wait divides by it.
  explicit ClockTicker(kit::Duration tick)
      : tick_(std::max(std::chrono::duration_cast<kit::Clock::duration>(tick), kit::Clock::duration(1))),
        next_(kit::Clock::now() + tick_) {}

  bool Wait(const std::stop_token& stop) override {
    // For example, with a 10 s tick due at 20 s and a call at 45 s, Wait returns at once and the
    // next tick is due at 20 + 10 * (2 + 1) = 50 s.
    auto now = kit::Clock::now();
    if (now < next_) {
      std::unique_lock lock(mu_);
      // The predicate is never true, so a spurious wakeup goes back to waiting; only the due time
      // or a stop ends it.
      cv_.wait_until(lock, stop, next_, [] { return false; });
      if (stop.stop_requested()) return false;
      now = kit::Clock::now();
    }
    if (stop.stop_requested()) return false;
    // One tick is delivered however many have passed; the next comes on the original schedule.
    next_ += tick_ * ((now - next_) / tick_ + 1);
    return true;
  }

 private:
  kit::Clock::duration tick_;
  kit::Clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace

std::unique_ptr<Ticker> NewClockTicker(kit::Duration tick) { return std::make_unique<ClockTicker>(tick); }

SessionWatcher::SessionWatcher() : SessionWatcher(DefaultOptions()) {}

SessionWatcher::SessionWatcher(Options options) : options_(std::move(options)) {
  // Made before the watcher, so they outlive a poller that ends during exit.
  (void)kit::log::Default();
  (void)kit::ztlog::Default();
  // A caller may hand in an empty factory, and Poll calls it without a check.
  if (!options_.newTicker) options_.newTicker = NewClockTicker;
}

SessionWatcher::~SessionWatcher() {
  // Must come before the join, since a poller waiting on a full queue is released by this token
  // alone.
  shutdown_.request_stop();
  // Declared outside the lock's block so that the join happens after mu_ is released; the poller
  // itself takes mu_.
  std::jthread poller;
  {
    std::lock_guard lock(mu_);
    poller = std::move(poller_);
  }
}

void SessionWatcher::AddLoginChangeEventListener(ListenerQueuePtr queue) {
  std::lock_guard lock(mu_);
  if (std::find(listeners_.begin(), listeners_.end(), queue) == listeners_.end())
    listeners_.push_back(std::move(queue));
}

void SessionWatcher::StartListeningForLoginChanges(kit::Duration tick) {
  kit::log::WithFields("tickDuration", tick).Debug("Listening for logon changes...");
  // Only signals the old poller. It is joined when previous goes out of scope, so this call lasts
  // until the old poller has ended, even if that one is waiting on a full queue.
  StopListeningForLoginChanges();
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(poller_);
    poller_ = std::jthread([this, tick](std::stop_token stop) { Poll(tick, stop); });
  }
  // Joined outside the lock: the old poller may still be finishing a tick.
}

void SessionWatcher::StopListeningForLoginChanges() {
  std::lock_guard lock(mu_);
  if (poller_.joinable()) poller_.request_stop();
}

// An empty token can't be stopped, so shutdown does not cut this delivery short.
void SessionWatcher::NotifyAllListeners(const std::any& event) { Notify(event, {}); }

void SessionWatcher::Notify(const std::any& event, const std::stop_token& shutdown) {
  std::lock_guard order(notifyMu_);
  // Sends work on a copy of the list, so a queue added during a wait gets the next event, not this
  // one.
  std::vector<ListenerQueuePtr> listeners;
  {
    std::lock_guard lock(mu_);
    listeners = listeners_;
  }
  for (const auto& q : listeners) {
    // A send that gives up ends the whole round, and the queues after it don't get the event.
    if (!q->Send(event, shutdown)) return;
  }
}

bool SessionWatcher::HasListeners() {
  std::lock_guard lock(mu_);
  return !listeners_.empty();
}

kit::Result<std::vector<SessionInfo>> SessionWatcher::GetActiveSessions() {
  if (!options_.enumerateSessions) return kit::Error::New("no session list");
  auto sessions = options_.enumerateSessions();
  if (sessions.err) return sessions.err;
  std::vector<SessionInfo> active;
  for (const auto& s : sessions.value) {
    if (s.State == 0) active.push_back(s);
  }
  return active;
}

void SessionWatcher::LogActiveSessions() {
  auto sessions = GetActiveSessions();
  // A failed list costs just these log lines; Poll still sends the event.
  if (sessions.err) return;
  kit::ztlog::Supportf("OSUtil: %d active logon session(s)", sessions.value.size());
  for (size_t i = 0; i < sessions.value.size(); i++) {
    kit::ztlog::Supportf("OSUtil: Active session %d: %v", i, sessions.value[i].String());
  }
}

void SessionWatcher::Poll(kit::Duration tick, std::stop_token stop) {
  auto current = [this]() -> kit::Result<uint64_t> {
    if (!options_.getCurrentSessionID) return {NoSessionList, kit::Error::New("no session source")};
    return options_.getCurrentSessionID();
  };
  auto first = current();
  // After an error the starting point is "nobody", so the first session found later is taken over
  // without an event.
  uint64_t previous = first.err ? NoActiveSession : first.value;
  auto ticker = options_.newTicker(tick);
  while (ticker->Wait(stop)) {
    // Leaves previous as it was, so a change made while nobody listens is reported at the first
    // tick after a listener is added.
    if (!HasListeners()) continue;
    auto now = current();
    if (now.err) {
      if (now.value == NoSessionList) {
        kit::ztlog::Supportf("OSUtil: failed to get current active session. error: %v", now.err);
      } else if (now.value == NoActiveSession && previous != NoActiveSession) {
        kit::ztlog::Supportf(
            "OSUtil: detected that all sessions are no longer active. previous user may have signed out");
      }
      // Keeps the last known session: 1, none, 1 sends nothing, while 1, none, 2 sends one event
      // at the 2.
      continue;
    }
    if (now.value != previous && previous != NoActiveSession) {
      kit::ztlog::Supportf("OSUtil: User ID has changed from %v to %v", previous, now.value);
      LogActiveSessions();
      // Uses the shutdown token rather than stop, so StopListeningForLoginChanges doesn't cancel
      // an event that is waiting for room.
      Notify(LoginChangedEvent{}, shutdown_.get_token());
    }
    previous = now.value;
  }
  kit::ztlog::Supportf("OSUtil: stopped listening for user change events");
}

SessionWatcher& DefaultSessionWatcher() {
  // Created on first use and destroyed at exit, where its destructor joins the poller.
  static SessionWatcher watcher;
  return watcher;
}

void AddLoginChangeEventListener(ListenerQueuePtr queue) {
  DefaultSessionWatcher().AddLoginChangeEventListener(std::move(queue));
}
void StartListeningForLoginChanges(kit::Duration tick) { DefaultSessionWatcher().StartListeningForLoginChanges(tick); }
void StopListeningForLoginChanges() { DefaultSessionWatcher().StopListeningForLoginChanges(); }
void NotifyAllListeners(const std::any& event) { DefaultSessionWatcher().NotifyAllListeners(event); }
kit::Result<std::vector<SessionInfo>> GetActiveSessions() { return DefaultSessionWatcher().GetActiveSessions(); }

}  // namespace client::util::osutil
