// The test process itself and the shell commands a test runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/base/result.hpp"

namespace testing::process {

// The number on the field's line of /proc/self/status ("VmRSS", "VmHWM" in
// KiB, "Threads"); -1 when it cannot be read.
int64_t StatusValue(const std::string& field);
// The process's peak resident set (VmHWM) in KiB; -1 when it cannot be read.
inline int64_t PeakRSSKiB() { return StatusValue("VmHWM"); }

// True in a sanitizer build, whose allocator holds freed memory back and adds
// its own: peak memory figures then say nothing of the code under test.
constexpr bool SanitizerAllocator() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// A shell command run to its end: its exit status (-1 when it did not exit
// normally or could not start) and what it wrote to standard output.
struct CommandRun {
  int exitCode = -1;
  std::string output;
};
CommandRun RunCommand(const std::string& shellCommand);

// A daemon that reports its address on file descriptor 3, run by a watchdog
// shell that ends it once our end of its standard input closes: when it is
// stopped, and also when this process dies without stopping it.
struct Daemon {
  pid_t pid = -1;     // the watchdog
  int lifeline = -1;  // our end of the watchdog's standard input
  std::string announced;
};
// Starts args (a program found on PATH and its arguments) with its output
// discarded and waits up to 20 s for the first line it writes to descriptor 3.
kit::Result<Daemon> SpawnAnnouncing(std::vector<std::string> args);
// Ends the daemon and waits for its watchdog.
void Stop(const Daemon& d);

}  // namespace testing::process
