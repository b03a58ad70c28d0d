#include "client/main/servicemanager.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "kit/ztlog/ztlog.hpp"

namespace client::main {

void ExitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

ServiceManager::ServiceManager(std::vector<std::shared_ptr<AppService>> services)
    : ServiceManager(std::move(services), Options{}) {}

ServiceManager::ServiceManager(std::vector<std::shared_ptr<AppService>> services, Options options)
    : services(std::move(services)), options_(std::move(options)) {
  if (!options_.exit) options_.exit = ExitProcess;
}

ServiceManager::~ServiceManager() {
  for (auto& t : tasks_) t.request_stop();
  wake();
  tasks_.clear();
}

void ServiceManager::wake() {
  std::lock_guard lock(mu_);
  ready_.notify_all();
}

void ServiceManager::runServices() {
  if (options_.subscribeSignals) {
    subscription_ = std::make_unique<kit::osutils::SignalNotifier>(
        *signals_, std::initializer_list<int>{SIGHUP, SIGINT, SIGQUIT, SIGTERM});
  }
  tasks_.emplace_back([this](std::stop_token st) { takeSignal(st); });
  for (const auto& s : services)
    tasks_.emplace_back([this, s] {
      s->Serve();
      std::lock_guard lock(mu_);
      served_++;
      ready_.notify_all();
    });
  tasks_.emplace_back([this](std::stop_token st) { supervise(st); });
}

// Hands the first signal of the queue to the supervisor.
void ServiceManager::takeSignal(std::stop_token stop) {
  auto sig = signals_->Recv(stop);
  if (!sig) return;
  std::lock_guard lock(mu_);
  signal_ = *sig;
  ready_.notify_all();
}

void ServiceManager::watch(std::stop_token stop, const std::shared_ptr<AppService>& service) {
  auto err = service->ErrorChannel()->Recv(stop);
  if (!err) return;
  // Once the shut-down has begun, what a service reports is its closed
  // notice: the end that was asked for, not a fault.
  if (stopping_.load()) {
    kit::ztlog::Supportf("Main: service %v stopped: %v", service->ServiceName(), *err);
    return;
  }
  kit::ztlog::Errorf("Main: service %v errored out: %v", service->ServiceName(), *err);
  // Only the first error that finds room is acted on.
  if (errors_->TrySend(*err)) wake();
}

void ServiceManager::supervise(std::stop_token stop) {
  std::vector<std::jthread> watchers;
  for (const auto& s : services) watchers.emplace_back([this, s](std::stop_token st) { watch(st, s); });

  std::optional<int> sig;
  std::optional<kit::Error> err;
  {
    std::unique_lock lock(mu_);
    ready_.wait(lock, stop, [&] {
      if ((sig = signal_)) return true;
      return static_cast<bool>(err = errors_->TryRecv());
    });
    if (!sig && !err) return;  // stopped (tests)
    // A signal in the first moments must not overtake a service's start: shut
    // down before its Serve returned, it would bind its listener afterwards.
    if (!ready_.wait(lock, stop, [&] { return served_ == services.size(); })) return;
  }

  if (sig) {
    subscription_.reset();
    kit::ztlog::Supportf("Main: a kill signal was received. start shutting down services");
  } else {
    kit::ztlog::Supportf("Main: an error has occurred in one of the services: %v", *err);
  }
  stopping_.store(true);
  kit::ztlog::Supportf("Main: shutting down services");
  shutdownServices();
  // Errors that services report while they shut down never change the outcome.
  options_.exit(sig ? ExitAfterSignal : ExitAfterServiceError);
  for (auto& w : watchers) w.request_stop();
}

void ServiceManager::shutdownServices() {
  std::vector<std::jthread> shutdowns;
  for (const auto& s : services) {
    shutdowns.emplace_back([s] {
      if (kit::Error err = s->Shutdown()) {
        kit::ztlog::Errorf("Main: failed to shut down service \"%s\": error: %v", s->ServiceName(), err);
      }
    });
  }
}

}  // namespace client::main
