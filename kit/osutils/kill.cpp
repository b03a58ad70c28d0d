/*
 * Ends a process by asking it to quit, polling its exit code until a deadline, and terminating it
 * if it has not ended. One path reopens the process by ID on each poll; the other keeps using a
 * handle the caller holds. The ID path reaches the system through a ProcessAPI, by default one
 * shared instance.
 */
#include "kit/osutils/kill.hpp"

#include <thread>

#include "kit/base/context.hpp"
#include "kit/osutils/standin/processes.hpp"

namespace kit::osutils {

ProcessAPI& DefaultProcessAPI() {
  // Built on the first call and kept until exit, so callers can hold the returned reference.
  static standin::Processes processes;
  return processes;
}

Error sendCtrlBreak(uint32_t pid, ProcessAPI& api) {
  if (api.GenerateConsoleCtrlEvent(CtrlBreakEvent, pid)) return Error::New("Error calling GenerateConsoleCtrlEvent");
  return {};
}

Error sendWMQuit(uint32_t pid, ProcessAPI& api) {
  if (api.PostToWindowsOf(pid, WmClose)) return Error::New("Error called EnumWindows");
  return {};
}

void processSignalQuit(uint32_t pid, ProcessAPI& api) {
  // Both are sent whatever happens: only the polling afterwards decides.
  (void)sendCtrlBreak(pid, api);
  (void)sendWMQuit(pid, api);
}

Result<bool> processIsRunning(uint32_t pid, ProcessAPI& api) {
  auto process = api.OpenProcess(pid);
  if (process.err) return false;  // gone
  auto code = process.value->ExitCode();
  if (code.err) return Errorf("GetExitCodeProcess Error: %v", code.err);
  return code.value == StillActive;
}

Error processKillHard(uint32_t pid, ProcessAPI& api) {
  auto process = api.OpenProcess(pid);
  if (process.err) return Errorf("OpenProcess Error: %v", process.err);
  return process.value->Terminate(1);
}

Error ProcessKillGracefully(uint32_t pid, Duration timeout) {
  return ProcessKillGracefully(pid, timeout, DefaultProcessAPI());
}

Error ProcessKillGracefully(uint32_t pid, Duration timeout, ProcessAPI& api, Duration pollInterval) {
  auto deadline = Clock::now() + timeout;
  processSignalQuit(pid, api);
  for (auto now = Clock::now(); now <= deadline; now = Clock::now()) {
    // The sleep is cut to the time left: a 1200 ms timeout with 500 ms polls waits 500, 500 and
    // about 200 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(pollInterval, deadline - now));
    auto running = processIsRunning(pid, api);
    // A state that cannot be read ends the wait early and leads straight to termination.
    if (running.err) break;
    if (!running.value) return {};
  }
  return processKillHard(pid, api);
}

// Failures of the two requests are ignored, including the base class's not supported: the exit
// code alone decides whether Terminate is needed.
Error ProcessKillGracefully(ProcessHandle& process, Duration timeout, Duration pollInterval) {
  auto deadline = Clock::now() + timeout;
  (void)process.CtrlBreak();
  (void)process.PostClose();
  for (auto now = Clock::now(); now <= deadline; now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(pollInterval, deadline - now));
    auto code = process.ExitCode();
    if (code.err) break;
    if (code.value != StillActive) return {};
  }
  return process.Terminate(1);
}

}  // namespace kit::osutils
