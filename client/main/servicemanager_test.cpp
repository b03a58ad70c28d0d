/*
 * Runs ServiceManager against fake services and checks which exit code it picks, which services it
 * shuts down and what it logs. An injected exit callback records the code instead of ending the
 * process, so the test can go on. Each test starts the services, triggers an end through the
 * signal queue, a service's error queue, a real signal or plain destruction, and then checks the
 * outcome. The manager calls exit only after every Shutdown has returned, so the shut-down counts
 * are final once the code has arrived.
 */
#include "client/main/servicemanager.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "testing/logcapture/logcapture.hpp"

namespace client::main {
namespace {

using namespace std::chrono_literals;

// A service whose errors and shut-down the test drives.
class FakeService final : public AppService {
 public:
  // The latch is borrowed and must outlive the service. Its count must equal the number of
  // services sharing it, or Shutdown blocks; null means Shutdown does not wait.
  FakeService(std::string name, std::latch* bothShuttingDown = nullptr, kit::Error shutdownErr = {})
      : name_(std::move(name)), bothShuttingDown_(bothShuttingDown), shutdownErr_(std::move(shutdownErr)) {}

  std::shared_ptr<kit::Chan<kit::Error>> ErrorChannel() override { return errors; }
  void Serve() override {
    if (beforeServed) beforeServed();
    // Set last, so a Shutdown that arrives while the hook still runs sees false.
    served = true;
  }
  std::string ServiceName() override { return name_; }
  kit::Error Shutdown() override {
    if (!served) shutDownBeforeServed = true;
    // Reports its closed listener as the print service does.
    errors->TrySend(kit::Error::New("closed"));
    // Returns only once every service is in Shutdown: they run in parallel.
    if (bothShuttingDown_) bothShuttingDown_->arrive_and_wait();
    shutdowns++;
    return shutdownErr_;
  }

  std::shared_ptr<kit::Chan<kit::Error>> errors = std::make_shared<kit::Chan<kit::Error>>(1);
  std::atomic<bool> served{false};
  std::atomic<int> shutdowns{0};
  std::atomic<bool> shutDownBeforeServed{false};
  std::function<void()> beforeServed;  // runs in Serve before it is done

 private:
  std::string name_;
  std::latch* bothShuttingDown_;
  kit::Error shutdownErr_;
};

// Stands in for the process exit. The callback keeps a pointer to the recorder, so the recorder is
// declared before the manager and outlives its tasks. Wait can be called once, because a promise
// gives out its future only once.
struct ExitRecorder {
  std::promise<int> code;
  ServiceManager::Options Options() {
    return {.exit = [this](int c) { code.set_value(c); }, .subscribeSignals = false};
  }
  int Wait() {
    auto f = code.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
};

TEST(ServiceManager, SignalShutsEveryServiceDownInParallelAndExitsZero) {
  testing_logcapture::LogCapture logs;
  // Two services share a count of two: were they shut down one after the other, A would wait for B
  // forever and no exit code would come.
  std::latch both(2);
  auto a = std::make_shared<FakeService>("A", &both);
  auto b = std::make_shared<FakeService>("B", &both, kit::Error::New("stuck"));
  ExitRecorder run;
  auto m = std::make_unique<ServiceManager>(std::vector<std::shared_ptr<AppService>>{a, b}, run.Options());
  m->runServices();
  ASSERT_TRUE(m->Signals()->Send(15));
  EXPECT_EQ(run.Wait(), ExitAfterSignal) << "a failed shut-down does not change the code";
  // Every task joined before the counts are read.
  m.reset();
  EXPECT_TRUE(a->served);
  EXPECT_TRUE(b->served);
  EXPECT_EQ(a->shutdowns, 1);
  EXPECT_EQ(b->shutdowns, 1);
  auto legacy = logs.LegacyLines();
  auto has = [&](const std::string& line) { return std::find(legacy.begin(), legacy.end(), line) != legacy.end(); };
  EXPECT_TRUE(has("3 Main: a kill signal was received. start shutting down services"));
  EXPECT_TRUE(has("3 Main: shutting down services"));
  EXPECT_TRUE(has("2 Main: failed to shut down service \"B\": error: stuck"));
}

// A signal while a service is still in Serve: its Shutdown comes only once
// Serve has returned, else it would bind its listener after being shut down.
TEST(ServiceManager, ASignalDuringStartUpShutsDownOnlyWhatHasStarted) {
  // Holds the slow service inside Serve until the signal is already in the queue, which fixes the
  // order the test is about.
  std::promise<void> signalled;
  auto slow = std::make_shared<FakeService>("slow");
  // A std::function needs a copyable callable, and a plain future can only be moved, hence
  // share().
  slow->beforeServed = [f = signalled.get_future().share()] {
    f.wait();
    // Room for a supervisor that does not wait to overtake.
    std::this_thread::sleep_for(100ms);
  };
  auto quick = std::make_shared<FakeService>("quick");
  ExitRecorder run;
  ServiceManager m({slow, quick}, run.Options());
  m.runServices();
  ASSERT_TRUE(m.Signals()->Send(15));
  signalled.set_value();
  EXPECT_EQ(run.Wait(), ExitAfterSignal);
  EXPECT_EQ(slow->shutdowns, 1);
  EXPECT_EQ(quick->shutdowns, 1);
  // The supervisor waits until both Serve calls have returned, so even the quick service is not
  // shut down early.
  EXPECT_FALSE(slow->shutDownBeforeServed);
  EXPECT_FALSE(quick->shutDownBeforeServed);
}

TEST(ServiceManager, FirstServiceErrorShutsDownAndExitsOne) {
  testing_logcapture::LogCapture logs;
  auto a = std::make_shared<FakeService>("A");
  auto b = std::make_shared<FakeService>("Nimbra Print IPP proxy service");
  ExitRecorder run;
  ServiceManager m({a, b}, run.Options());
  m.runServices();
  // The error waits in the service's queue if its watcher is not running yet, so sending right
  // after runServices loses nothing.
  b->errors->Send(kit::Error::New("listen tcp 127.0.0.1:9167: bind: address already in use"));
  EXPECT_EQ(run.Wait(), ExitAfterServiceError);
  EXPECT_EQ(a->shutdowns, 1);
  EXPECT_EQ(b->shutdowns, 1);
  // Both expected lines are written before the exit callback runs, so they can be checked without
  // polling.
  auto legacy = logs.LegacyLines();
  auto has = [&](const std::string& line) { return std::find(legacy.begin(), legacy.end(), line) != legacy.end(); };
  EXPECT_TRUE(
      has("2 Main: service Nimbra Print IPP proxy service errored out: listen tcp 127.0.0.1:9167: bind: "
          "address already in use"));
  EXPECT_TRUE(
      has("3 Main: an error has occurred in one of the services: listen tcp 127.0.0.1:9167: bind: address "
          "already in use"));
}

// The service's own shut-down reports "closed" on its error queue: the end
// that the signal asked for, which neither changes the code nor reads as an error.
TEST(ServiceManager, ErrorsAfterTheSignalDoNotChangeTheCodeNorReadAsErrors) {
  testing_logcapture::LogCapture logs;
  auto a = std::make_shared<FakeService>("A");
  ExitRecorder run;
  ServiceManager m({a}, run.Options());
  m.runServices();
  // Whatever number is sent counts as a signal; 2 gives the same exit code as 15 does above.
  ASSERT_TRUE(m.Signals()->Send(2));
  EXPECT_EQ(run.Wait(), ExitAfterSignal);
  auto has = [&](const std::string& line) {
    auto legacy = logs.LegacyLines();
    return std::find(legacy.begin(), legacy.end(), line) != legacy.end();
  };
  // The watcher logs the closed notice on its own thread, perhaps after the exit code has arrived,
  // so the line is polled for.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!has("3 Main: service A stopped: closed") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(has("3 Main: service A stopped: closed"));
  // A watcher takes one report and returns, so once the line above is there, no second one can
  // follow for this service.
  EXPECT_FALSE(has("2 Main: service A errored out: closed"));
}

TEST(ServiceManager, TakesTheProcesssTerminationSignal) {
  auto a = std::make_shared<FakeService>("A");
  std::promise<int> code;
  ServiceManager m({a}, {.exit = [&](int c) { code.set_value(c); }, .subscribeSignals = true});
  m.runServices();
  // runServices has subscribed before it returns; without that, the default action of SIGHUP would
  // end the test process itself.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  auto f = code.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), ExitAfterSignal);
  EXPECT_EQ(a->shutdowns, 1);
}

TEST(ServiceManager, StoppedWithoutAReasonEndsNothing) {
  auto a = std::make_shared<FakeService>("A");
  bool exited = false;
  {
    // Leaving the scope stops and joins the tasks. The supervisor then wakes with neither a signal
    // nor an error and returns before it shuts anything down, and the plain bool can be read
    // without a race.
    ServiceManager m({a}, {.exit = [&](int) { exited = true; }, .subscribeSignals = false});
    m.runServices();
  }
  EXPECT_FALSE(exited);
  EXPECT_EQ(a->shutdowns, 0);
}

}  // namespace
}  // namespace client::main
