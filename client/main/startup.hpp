// The client service's start-up: logging, the banner, hand-off mode and service mode.
#pragma once

#include <string>
#include <vector>

namespace client::main {

// The process-wide structured logger on standard output at DEBUG with callers,
// in the system's line format (timestamps left out with noTimestamps), and
// the legacy logger routed into it.
void setupLogging(bool noTimestamps);

// The banner and the system summary, at INFO.
void logStartupInfo();

// Hand-off mode: passes the link to the running instance; failures are only logged.
void handleNewClientLink(const std::string& url);

// Service mode: never returns; the process ends with a start-up failure's
// code or through the supervision.
[[noreturn]] void run(const std::string& dataDir);

// The arguments as they may be logged: each without everything from its first "?" on.
std::vector<std::string> RedactArgs(const std::vector<std::string>& args);

}  // namespace client::main
