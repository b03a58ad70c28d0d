// The scaffolding of the test drivers that end-to-end scripts start: stop
// signals, a control API on a free loopback port, the port file the scripts
// wait for, and the process's peak memory.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/main/appservice.hpp"
#include "client/nimbra/service.hpp"
#include "kit/base/error.hpp"
#include "kit/httpserver/router.hpp"
#include "kit/httpserver/server.hpp"

namespace testing_servicedriver {

// Answers 200 with the JSON and a line end.
void Reply(kit::httpserver::ResponseWriter& w, const nlohmann::json& j);

// Blocks SIGTERM and SIGINT in the calling thread (and the threads it starts
// afterwards), so that WaitForStop receives them.
void BlockStopSignals();
// Waits for SIGTERM or SIGINT.
void WaitForStop();

// The control API on 127.0.0.1 and a free port, served on a task of its own.
class Control {
 public:
  // Empty when it listens; otherwise the reason.
  kit::Error Start(kit::httpserver::Router& router);
  ~Control();
  int Port() const { return server_ ? server_->Port() : 0; }

 private:
  std::unique_ptr<kit::httpserver::Server> server_;
  std::jthread task_;
};

// Writes "key=value" lines to path through a temporary file, so that a script
// polling for it never reads half of it. Nothing happens for an empty path.
void WritePortFile(const std::string& path, const std::vector<std::pair<std::string, int>>& ports);

// Builds the print service with the options and starts serving; null, with
// the reason logged, when it cannot be built or its listener fails at once.
std::unique_ptr<client::nimbra::Service> StartPrintService(const client::nimbra::ServiceOptions& options);

// The rest of a driver's life once its service serves: starts the control API,
// writes the port file (ports, then "control"), and waits for a stop signal or
// a listener failure; then shuts the service down and prints its peak memory
// as "peak-rss-kib=<n>". The exit code.
int ServeUntilStopped(client::main::AppService& service, kit::httpserver::Router& router, const std::string& portFile,
                      std::vector<std::pair<std::string, int>> ports);

}  // namespace testing_servicedriver
