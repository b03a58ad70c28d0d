// ServiceManager: serves the supervised services and shuts them all down on
// the first termination signal or the first service error, then ends the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/main/appservice.hpp"
#include "kit/base/chan.hpp"
#include "kit/base/error.hpp"
#include "kit/osutils/signals.hpp"

namespace client::main {

// Exit codes of the supervision.
inline constexpr int ExitAfterSignal = 0;
inline constexpr int ExitAfterServiceError = 1;

// Flushes the standard streams and ends the process at once: the process's
// tasks are not joined, they end with it.
[[noreturn]] void ExitProcess(int code);

class ServiceManager {
 public:
  struct Options {
    // Ends the process; empty: ExitProcess.
    std::function<void(int code)> exit;
    // Take the process's hang-up, interrupt, quit and termination signals (until
    // runServices they end the process at once); tests may send on Signals() instead.
    bool subscribeSignals = true;
  };

  explicit ServiceManager(std::vector<std::shared_ptr<AppService>> services);
  ServiceManager(std::vector<std::shared_ptr<AppService>> services, Options options);
  // Stops the tasks and waits for them (tests; the process never gets here).
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Subscribes to the signals, calls each service's Serve on a task of its
  // own, starts the supervisor and returns at once.
  void runServices();
  // Calls every service's Shutdown in parallel and returns when all have returned.
  void shutdownServices();

  // The signal queue (capacity 1): a signal number sent here stops the services as a signal would.
  const std::shared_ptr<kit::Chan<int>>& Signals() const { return signals_; }

 private:
  void supervise(std::stop_token stop);
  void watch(std::stop_token stop, const std::shared_ptr<AppService>& service);
  void takeSignal(std::stop_token stop);
  void wake();

  std::vector<std::shared_ptr<AppService>> services;
  Options options_;
  std::shared_ptr<kit::Chan<int>> signals_ = std::make_shared<kit::Chan<int>>(1);
  std::shared_ptr<kit::Chan<kit::Error>> errors_ = std::make_shared<kit::Chan<kit::Error>>(1);
  std::unique_ptr<kit::osutils::SignalNotifier> subscription_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::optional<int> signal_;  // the signal taken, guarded by mu_
  size_t served_ = 0;          // services whose Serve has returned, guarded by mu_
  std::atomic<bool> stopping_{false};  // the shut-down has begun
  // Declared last: stopped and joined first.
  std::vector<std::jthread> tasks_;
};

}  // namespace client::main
