// Watches which session is the active one and tells listeners when it changes to another one.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "client/util/osutil/loginchanged.hpp"
#include "kit/base/chan.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/osutils/osutils.hpp"
#include "kit/osutils/win/records.hpp"

namespace client::util::osutil {

using SessionInfo = kit::osutils::win::SessionInfo;

// Session numbers given beside an error by the session source.
inline constexpr uint64_t NoActiveSession = 4294967295ull;          // nobody is active
inline constexpr uint64_t NoSessionList = 18446744073709551615ull;  // the list could not be read

// A listener's queue: the same bounded queue of event values as the event bus's.
using ListenerQueue = kit::Chan<std::any>;
using ListenerQueuePtr = std::shared_ptr<ListenerQueue>;

// The poller's clock. At most one tick waits while the previous one is being
// handled; further ticks in that time are dropped.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // True at the next tick; false once stop is requested.
  virtual bool Wait(const std::stop_token& stop) = 0;
};
using TickerFactory = std::function<std::unique_ptr<Ticker>(kit::Duration tick)>;
// A ticker on the steady clock.
std::unique_ptr<Ticker> NewClockTicker(kit::Duration tick);

// Process-wide in the service (DefaultSessionWatcher); tests make their own.
class SessionWatcher {
 public:
  struct Options {
    // The ID of the first active session; NoActiveSession or NoSessionList beside an error.
    std::function<kit::Result<uint64_t>()> getCurrentSessionID;
    // The detailed session list.
    std::function<kit::Result<std::vector<SessionInfo>>()> enumerateSessions;
    TickerFactory newTicker = NewClockTicker;
  };
  // Options on the sessions of an OS layer.
  static Options OptionsFor(std::shared_ptr<kit::osutils::API> api);
  // Options on the OS layer's default sessions (NewAPI).
  static Options DefaultOptions();

  SessionWatcher();
  explicit SessionWatcher(Options options);
  // Stops the poller and waits for it.
  ~SessionWatcher();
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;

  // Adds the queue unless it is already registered; nothing removes it.
  void AddLoginChangeEventListener(ListenerQueuePtr queue);
  // Ends any running poller and starts a new one, which takes the session
  // active now as its starting point and polls at every tick.
  void StartListeningForLoginChanges(kit::Duration tick);
  // Ends the running poller at its next wait (after delivering an event it is
  // delivering); never waits itself.
  void StopListeningForLoginChanges();
  // Puts the event into every listener queue in order, waiting while one is full.
  void NotifyAllListeners(const std::any& event);
  // The sessions in the active state, in the list's order.
  kit::Result<std::vector<SessionInfo>> GetActiveSessions();

 private:
  void Poll(kit::Duration tick, std::stop_token stop);
  bool HasListeners();
  void Notify(const std::any& event, const std::stop_token& shutdown);
  void LogActiveSessions();

  Options options_;
  std::mutex mu_;  // the listener list and the poller
  std::vector<ListenerQueuePtr> listeners_;
  std::jthread poller_;
  // Requested only when the watcher is destroyed: a poller waiting on a full
  // queue is released then, and only then drops its event.
  std::stop_source shutdown_;
  // Serialises notifications so every queue sees them in the same order,
  // without holding mu_ while a full queue is waited on.
  std::mutex notifyMu_;
};

SessionWatcher& DefaultSessionWatcher();
void AddLoginChangeEventListener(ListenerQueuePtr queue);
void StartListeningForLoginChanges(kit::Duration tick);
void StopListeningForLoginChanges();
void NotifyAllListeners(const std::any& event);
kit::Result<std::vector<SessionInfo>> GetActiveSessions();

}  // namespace client::util::osutil
