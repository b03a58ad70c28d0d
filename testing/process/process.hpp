// The test process itself and the shell commands a test runs.
#pragma once

#include <cstdint>
#include <string>

namespace testing::process {

// The process's peak resident set (VmHWM) in KiB; -1 when it cannot be read.
int64_t PeakRSSKiB();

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

}  // namespace testing::process
