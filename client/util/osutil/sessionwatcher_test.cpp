/*
 * Drives the watcher with hand-made ticks and a scripted session source, then checks the events in
 * the queues and the lines in the log. A test sets the active session, issues a tick and waits
 * until the poller is back in its wait, so no sleeping is needed. Tests that block the poller on a
 * full queue issue the tick without waiting and watch the log for progress. Others run the watcher
 * on a simulated session table and check the real clock ticker.
 */
#include "client/util/osutil/sessionwatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "kit/osutils/standin/procedures.hpp"
#include "kit/osutils/standin/standin.hpp"

#include "testing/logcapture/logcapture.hpp"

namespace client::util::osutil {
namespace {

// Ticks only when the test says so; Tick returns once the poller has handled
// the tick and waits again.
class ManualTicks {
 public:
  // The factory and its tickers refer back to this object, so it must outlive each poller that
  // uses them.
  TickerFactory Factory() {
    return [this](kit::Duration tick) -> std::unique_ptr<Ticker> {
      {
        // The factory runs on the poller's thread while the test reads lastTick_ from its own.
        std::lock_guard lock(mu_);
        lastTick_ = tick;
      }
      return std::make_unique<TickerOf>(*this);
    };
  }

  void AwaitWaiting() {
    std::unique_lock lock(mu_);
    // A waiter alone is not enough: just after a tick is issued the poller still counts as waiting
    // until it wakes. Equal counts show that the tick was taken.
    cv_.wait(lock, [&] { return waiters_ > 0 && consumed_ == issued_; });
  }

  void Tick() {
    TickNoWait();
    AwaitWaiting();
  }

  // Issues a tick without waiting for the poller to handle it.
  void TickNoWait() {
    std::lock_guard lock(mu_);
    issued_++;
    cv_.notify_all();
  }

  kit::Duration LastTick() {
    std::lock_guard lock(mu_);
    return lastTick_;
  }

 private:
  class TickerOf final : public Ticker {
   public:
    explicit TickerOf(ManualTicks& t) : t_(t) {}
    bool Wait(const std::stop_token& stop) override {
      std::unique_lock lock(t_.mu_);
      t_.waiters_++;
      t_.cv_.notify_all();
      // Gives the predicate's value, so a stop with no tick pending returns false and ends the
      // poller.
      bool ticked = t_.cv_.wait(lock, stop, [&] { return t_.issued_ > t_.consumed_; });
      t_.waiters_--;
      if (!ticked) return false;
      t_.consumed_++;
      return true;
    }

   private:
    ManualTicks& t_;
  };

  std::mutex mu_;
  std::condition_variable_any cv_;
  int waiters_ = 0;  // a poller that is stopping may still count while its successor waits
  int issued_ = 0, consumed_ = 0;
  kit::Duration lastTick_{0};
};

// The session source and list the watcher reads.
class FakeSessions {
 public:
  // The setters change what the next query answers; the watcher notices at its next tick with a
  // listener.
  void SetActive(uint32_t id) { Set({id, {}}); }
  void SetNoneActive() { Set({NoActiveSession, kit::Error::New("no active session")}); }
  void SetUnreadable() { Set({NoSessionList, kit::Error::New("access denied")}); }
  int Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // The returned functions use this object and ticks by reference, so both must outlive the
  // watcher.
  SessionWatcher::Options Options(ManualTicks& ticks) {
    SessionWatcher::Options o;
    o.getCurrentSessionID = [this] {
      std::lock_guard lock(mu_);
      queries_++;
      return answer_;
    };
    o.enumerateSessions = [this]() -> kit::Result<std::vector<SessionInfo>> {
      std::lock_guard lock(mu_);
      // This entry's state is 4, so the watcher's filter for state 0 leaves it out.
      std::vector<SessionInfo> list{{0, 0, "Services", "", "", "", "", 4}};
      if (!answer_.err) list.push_back({0, static_cast<uint32_t>(answer_.value), "Console", "", "alice", "", "", 0});
      // Bob's session is active in each list but is not the source's answer, so it shows up in the
      // logged list and causes no event.
      list.push_back({0, 9, "RDP-Tcp#1", "", "bob", "", "", 0});
      return list;
    };
    o.newTicker = ticks.Factory();
    return o;
  }

 private:
  void Set(kit::Result<uint64_t> r) {
    std::lock_guard lock(mu_);
    answer_ = std::move(r);
  }
  std::mutex mu_;
  kit::Result<uint64_t> answer_{1};
  int queries_ = 0;
};

// Member order matters: the watcher comes after the capture, the ticks and the sessions, so it is
// destroyed before them and its poller is joined while they still exist.
struct WatcherFixture : testing::Test {
  testing_logcapture::LogCapture logs;
  ManualTicks ticks;
  FakeSessions sessions;
  std::unique_ptr<SessionWatcher> watcher = std::make_unique<SessionWatcher>(sessions.Options(ticks));
  ListenerQueuePtr a = std::make_shared<ListenerQueue>(100);
  ListenerQueuePtr b = std::make_shared<ListenerQueue>(100);

  void Start() {
    watcher->StartListeningForLoginChanges(std::chrono::seconds(10));
    // Once the poller waits, it has read its starting session, so a SetActive after Start counts
    // as a change.
    ticks.AwaitWaiting();
  }
  size_t Lines(std::string_view text) {
    size_t n = 0;
    // Compares whole lines, including the "3 " in front of each captured one.
    for (const auto& l : logs.LegacyLines()) n += l == "3 " + std::string(text) ? 1 : 0;
    return n;
  }
  // Empties the queue while counting, so the next call sees just newer events. Values of another
  // type are removed but not counted.
  static size_t Events(ListenerQueue& q) {
    size_t n = 0;
    while (auto v = q.TryRecv()) n += std::any_cast<LoginChangedEvent>(&*v) ? 1 : 0;
    return n;
  }
};

TEST_F(WatcherFixture, ChangeFromOneSessionToAnotherIsReportedToEveryListener) {
  watcher->AddLoginChangeEventListener(a);
  watcher->AddLoginChangeEventListener(b);
  watcher->AddLoginChangeEventListener(a);  // once only
  sessions.SetActive(1);
  Start();
  EXPECT_EQ(ticks.LastTick(), std::chrono::seconds(10));
  auto started = logs.Find("Listening for logon changes...");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Field("tickDuration"), "10s");

  ticks.Tick();
  EXPECT_EQ(Events(*a), 0u);
  sessions.SetActive(2);
  ticks.Tick();
  EXPECT_EQ(Events(*a), 1u);
  EXPECT_EQ(Events(*b), 1u);
  // The list is logged after the change line. The services entry is missing, and the active ones
  // are numbered from 0.
  EXPECT_EQ(logs.LegacyLines(), (std::vector<std::string>{
                                    "3 OSUtil: User ID has changed from 1 to 2",
                                    "3 OSUtil: 2 active logon session(s)",
                                    "3 OSUtil: Active session 0: ExecEnvID: 0, SessionID: 2, SessionName: Console, "
                                    "HostName: , State: 0, UserName: alice, DomainName: , FarmName: ",
                                    "3 OSUtil: Active session 1: ExecEnvID: 0, SessionID: 9, SessionName: RDP-Tcp#1, "
                                    "HostName: , State: 0, UserName: bob, DomainName: , FarmName: ",
                                }));
  // Session 2 is now the previous one, so another tick with the same answer adds nothing.
  ticks.Tick();
  EXPECT_EQ(Events(*a), 0u);
}

TEST_F(WatcherFixture, FirstSessionAfterNoneIsTakenSilently) {
  watcher->AddLoginChangeEventListener(a);
  // Start gets an error, so the poller begins with nobody active. Session 1 then becomes the
  // previous one silently, and the move from 1 to 3 is the first event.
  sessions.SetNoneActive();
  Start();
  sessions.SetActive(1);
  ticks.Tick();
  EXPECT_EQ(Events(*a), 0u);
  sessions.SetActive(3);
  ticks.Tick();
  EXPECT_EQ(Events(*a), 1u);
  EXPECT_EQ(Lines("OSUtil: User ID has changed from 1 to 3"), 1u);
}

TEST_F(WatcherFixture, EndOfASessionIsNotReported) {
  watcher->AddLoginChangeEventListener(a);
  sessions.SetActive(1);
  Start();
  sessions.SetNoneActive();
  // The previous session stays 1 during the gap, so the line is repeated at each of the three
  // ticks.
  for (int i = 0; i < 3; i++) ticks.Tick();
  EXPECT_EQ(Lines("OSUtil: detected that all sessions are no longer active. previous user may have signed out"), 3u);
  // The same session comes back and equals the remembered one, so there is no event.
  sessions.SetActive(1);
  ticks.Tick();
  EXPECT_EQ(Events(*a), 0u);
  sessions.SetNoneActive();
  ticks.Tick();
  // The gap doesn't hide a real change: the remembered 1 is compared with 2.
  sessions.SetActive(2);
  ticks.Tick();
  EXPECT_EQ(Events(*a), 1u);
}

TEST_F(WatcherFixture, UnreadableListIsLoggedAndKeepsThePreviousSession) {
  watcher->AddLoginChangeEventListener(a);
  sessions.SetActive(1);
  Start();
  sessions.SetUnreadable();
  ticks.Tick();
  EXPECT_EQ(Lines("OSUtil: failed to get current active session. error: access denied"), 1u);
  // The failed read left session 1 in place, so this still counts as a change from 1 to 2.
  sessions.SetActive(2);
  ticks.Tick();
  EXPECT_EQ(Events(*a), 1u);
}

TEST_F(WatcherFixture, NoListenerMeansNoQueryAndNoLineOnATick) {
  sessions.SetActive(1);
  Start();
  sessions.SetActive(2);
  ticks.Tick();
  ticks.Tick();
  // The single query is the starting one; both ticks end at the listener check before asking
  // again.
  EXPECT_EQ(sessions.Queries(), 1);
  EXPECT_TRUE(logs.LegacyLines().empty());
}

TEST_F(WatcherFixture, StopEndsThePollerOnceAndRestartTakesTheSessionAnew) {
  watcher->AddLoginChangeEventListener(a);
  sessions.SetActive(1);
  Start();
  watcher->StopListeningForLoginChanges();
  // A second stop request on the same poller has no effect, which the single stop line below
  // confirms.
  watcher->StopListeningForLoginChanges();
  sessions.SetActive(2);
  Start();  // joins the stopped poller; the new one starts from session 2
  EXPECT_EQ(Lines("OSUtil: stopped listening for user change events"), 1u);
  ticks.Tick();
  EXPECT_EQ(Events(*a), 0u);
  sessions.SetActive(5);
  ticks.Tick();
  EXPECT_EQ(Events(*a), 1u);
  // The destructor joins the poller, so its last line is in the log before the count.
  watcher.reset();
  EXPECT_EQ(Lines("OSUtil: stopped listening for user change events"), 2u);
}

TEST_F(WatcherFixture, FullQueueHoldsThePollerUntilThereIsRoomWithoutDroppingTheEvent) {
  auto small = std::make_shared<ListenerQueue>(1);
  watcher->AddLoginChangeEventListener(small);
  // The int takes the queue's only slot, and Events doesn't count it.
  ASSERT_TRUE(small->TrySend(std::any(0)));
  sessions.SetActive(1);
  Start();
  sessions.SetActive(2);
  // Tick would hang here, because the poller can't return to its wait while the queue is full.
  ticks.TickNoWait();
  while (Lines("OSUtil: User ID has changed from 1 to 2") == 0) std::this_thread::yield();
  // The poller waits for room while other callers carry on.
  watcher->AddLoginChangeEventListener(small);
  // The one entry is still the int. Taking it out makes the room the poller is waiting for.
  EXPECT_EQ(small->Size(), 1u);
  small->Recv();
  // The poller is back in its wait, so its send has finished and the event is in the queue.
  ticks.AwaitWaiting();
  EXPECT_EQ(Events(*small), 1u);

  // A stop does not wait, and the waiting event is still delivered.
  ASSERT_TRUE(small->TrySend(std::any(0)));
  sessions.SetActive(3);
  ticks.TickNoWait();
  while (Lines("OSUtil: User ID has changed from 2 to 3") == 0) std::this_thread::yield();
  // Returns while the poller is still held by the full queue. The stop line appears after the room
  // made below lets the event through.
  watcher->StopListeningForLoginChanges();
  small->Recv();
  while (Lines("OSUtil: stopped listening for user change events") == 0) std::this_thread::yield();
  EXPECT_EQ(Events(*small), 1u);

  // Destroying the watcher releases a poller that waits on a full queue.
  ASSERT_TRUE(small->TrySend(std::any(0)));
  // The new poller starts from session 3, so session 4 is a change and its event meets the full
  // queue.
  Start();
  sessions.SetActive(4);
  ticks.TickNoWait();
  while (Lines("OSUtil: User ID has changed from 3 to 4") == 0) std::this_thread::yield();
  watcher.reset();
  // Just the int is left: the shutdown dropped the waiting event.
  EXPECT_EQ(small->Size(), 1u);
}

// A user switch simulated on the OS layer's stand-in session table.
TEST(SessionWatcherOnStandin, UserSwitchInTheSessionTableIsReported) {
  namespace fs = std::filesystem;
  namespace standin = kit::osutils::standin;
  // mkdtemp writes the final name over the X's, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "sessionwatcher_test.XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  // The call returns an error value, so false here means the table was written.
  ASSERT_FALSE(standin::WriteSessions(
      dir, {{1, "Console", "alice", "HOST", "", "", 0, "", "", 1}, {5, "Services", "", "", "", "", 4, "", "", 0}}));
  auto procs = std::make_shared<standin::Procedures>(dir);
  auto api = std::make_shared<kit::osutils::WindowsAPI>(kit::osutils::win::API(procs, procs, procs));

  testing_logcapture::LogCapture logs;
  ManualTicks ticks;
  auto options = SessionWatcher::OptionsFor(api);
  options.newTicker = ticks.Factory();
  auto queue = std::make_shared<ListenerQueue>(100);
  {
    // The inner scope joins the poller before the log is checked and the directory removed, and
    // before ticks is destroyed.
    SessionWatcher watcher(options);
    watcher.AddLoginChangeEventListener(queue);
    watcher.StartListeningForLoginChanges(std::chrono::seconds(10));
    ticks.AwaitWaiting();
    ticks.Tick();
    EXPECT_EQ(queue->Size(), 0u);

    // Alice's session leaves state 0 and bob's enters it, so the active session goes from 1 to 2.
    ASSERT_FALSE(standin::WriteSessions(dir, {{1, "Console", "alice", "HOST", "", "", 1, "", "", 1},
                                              {2, "RDP-Tcp#0", "bob", "HOST", "", "", 0, "", "", 2}}));
    ticks.Tick();
    ASSERT_EQ(queue->Size(), 1u);
    auto event = queue->TryRecv();
    EXPECT_TRUE(std::any_cast<LoginChangedEvent>(&*event));
    auto active = watcher.GetActiveSessions();
    ASSERT_FALSE(active.err);
    ASSERT_EQ(active.value.size(), 1u);
    EXPECT_EQ(active.value[0].UserName, "bob");
  }
  auto lines = logs.LegacyLines();
  // At least three, since the poller also logs a line when it stops.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "3 OSUtil: User ID has changed from 1 to 2");
  EXPECT_EQ(lines[1], "3 OSUtil: 1 active logon session(s)");
  EXPECT_TRUE(lines[2].starts_with("3 OSUtil: Active session 0: ExecEnvID: 2, SessionID: 2, SessionName: RDP-Tcp#0"))
      << lines[2];
  fs::remove_all(dir);
}

TEST(SessionWatcher, GetActiveSessionsKeepsOnlyActiveOnesInOrder) {
  SessionWatcher::Options o;
  o.enumerateSessions = []() -> kit::Result<std::vector<SessionInfo>> {
    return std::vector<SessionInfo>{
        {0, 3, "a", "", "", "", "", 0}, {0, 4, "b", "", "", "", "", 1}, {0, 5, "c", "", "", "", "", 0}};
  };
  // No poller is started, so the current-session function can stay empty.
  SessionWatcher w(o);
  auto active = w.GetActiveSessions();
  ASSERT_FALSE(active.err);
  ASSERT_EQ(active.value.size(), 2u);
  EXPECT_EQ(active.value[0].SessionID, 3u);
  EXPECT_EQ(active.value[1].SessionID, 5u);
  // The first watcher holds its own copy of the options, so this change reaches only the second
  // one.
  o.enumerateSessions = []() -> kit::Result<std::vector<SessionInfo>> { return kit::Error::New("denied"); };
  SessionWatcher failing(o);
  auto none = failing.GetActiveSessions();
  EXPECT_EQ(none.err.Text(), "denied");
  EXPECT_TRUE(none.value.empty());
}

TEST(ClockTicker, TicksAndStops) {
  auto ticker = NewClockTicker(std::chrono::milliseconds(1));
  std::stop_source stop;
  EXPECT_TRUE(ticker->Wait(stop.get_token()));
  EXPECT_TRUE(ticker->Wait(stop.get_token()));
  stop.request_stop();
  // With a 1 ms tick the next one may already be due, but a requested stop wins.
  EXPECT_FALSE(ticker->Wait(stop.get_token()));
  std::stop_source later;
  auto slow = NewClockTicker(std::chrono::hours(1));
  // The stop may come before or during the wait; in both cases Wait returns long before the hour
  // is up.
  std::jthread stopper([&] { later.request_stop(); });
  EXPECT_FALSE(slow->Wait(later.get_token()));
}

}  // namespace
}  // namespace client::util::osutil
