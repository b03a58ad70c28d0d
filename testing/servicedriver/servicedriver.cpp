/*
 * Runs a print service as a child process that a test drives over a loopback control server. The
 * calling order matters: BlockStopSignals before any thread starts, then StartPrintService, then
 * ServeUntilStopped, which publishes the ports in a file and sleeps until SIGTERM or SIGINT. A
 * listener failure is turned into the same signal, so both ways of ending go through one shutdown
 * path.
 */
#include "testing/servicedriver/servicedriver.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kit/jsonutil/jsonutil.hpp"
#include "kit/log/log.hpp"
#include "testing/process/process.hpp"

namespace testing_servicedriver {

namespace {

sigset_t stopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  return s;
}

}  // namespace

void Reply(kit::httpserver::ResponseWriter& w, const nlohmann::json& j) {
  w.Headers().Set("Content-Type", "application/json");
  (void)w.Write(kit::jsonutil::Text(j) + "\n");
}

void BlockStopSignals() {
  sigset_t s = stopSignals();
  // New threads inherit this mask. A thread left unblocked could take the signal with its default
  // action and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void WaitForStop() {
  sigset_t s = stopSignals();
  int sig = 0;
  sigwait(&s, &sig);
}

kit::Error Control::Start(kit::httpserver::Router& router) {
  server_ = std::make_unique<kit::httpserver::Server>(
      kit::httpserver::ServerOptions{.address = "127.0.0.1", .port = 0, .handler = router.AsHandler()});
  // Listening happens on the caller's thread, so a bind error is returned here and the port is
  // known before serving begins.
  if (auto err = server_->Listen()) return err;
  task_ = std::jthread([s = server_.get()] { (void)s->Serve(); });
  return {};
}

Control::~Control() {
  // Shutdown lets Serve return, which the join of task_ waits for. server_ is null if Start was
  // not called.
  if (server_) (void)server_->Shutdown(kit::Context::Background());
}

void WritePortFile(const std::string& path, const std::vector<std::pair<std::string, int>>& ports) {
  if (path.empty()) return;
  std::string tmp = path + ".tmp";
  {
    // The inner scope closes and flushes the stream before the rename, so a test polling for the
    // path finds whole lines such as "control=40123", not a partial file.
    std::ofstream out(tmp);
    for (const auto& [key, port] : ports) out << key << "=" << port << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

std::unique_ptr<client::nimbra::Service> StartPrintService(const client::nimbra::ServiceOptions& options) {
  auto built = client::nimbra::NewService(options);
  if (built.err) {
    kit::log::WithError(built.err).Error("failed to initialise Nimbra Print service");
    return nullptr;
  }
  built.value->Serve();
  // Sees only an error already queued; later ones fall to the watcher in ServeUntilStopped.
  if (auto err = built.value->ErrorChannel()->TryRecv()) {
    std::fprintf(stderr, "listener: %s\n", err->Text().c_str());
    return nullptr;
  }
  return std::move(built.value);
}

int ServeUntilStopped(client::main::AppService& service, kit::httpserver::Router& router, const std::string& portFile,
                      std::vector<std::pair<std::string, int>> ports) {
  Control control;
  if (auto err = control.Start(router)) {
    std::fprintf(stderr, "control: %s\n", err.Text().c_str());
    return 1;
  }
  ports.emplace_back("control", control.Port());
  WritePortFile(portFile, ports);

  // Ends on a signal or when the listener fails.
  std::jthread watcher([&service](std::stop_token st) {
    if (auto err = service.ErrorChannel()->Recv(st); err && !err->Is(kit::httpserver::ErrServerClosed)) {
      std::fprintf(stderr, "listener: %s\n", err->Text().c_str());
      // The signal is blocked, so it stays pending until WaitForStop collects it.
      kill(getpid(), SIGTERM);
    }
  });
  WaitForStop();
  // Releases a watcher still waiting in Recv, so its join on return does not hang.
  watcher.request_stop();
  if (auto err = service.Shutdown()) std::fprintf(stderr, "shutdown: %s\n", err.Text().c_str());
  std::printf("peak-rss-kib=%lld\n", static_cast<long long>(testing::process::PeakRSSKiB()));
  std::fflush(stdout);
  return 0;
}

}  // namespace testing_servicedriver
