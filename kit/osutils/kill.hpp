// Ending a process gracefully: it is asked to end, given a time to do so,
// and terminated when it has not.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"

namespace kit::osutils {

// The exit code that a process reports while it runs.
inline constexpr uint32_t StillActive = 259;
// CTRL_BREAK_EVENT.
inline constexpr uint32_t CtrlBreakEvent = 1;
// WM_CLOSE.
inline constexpr uint32_t WmClose = 16;

// An open process; closed with the last reference.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // StillActive while the process runs.
  virtual Result<uint32_t> ExitCode() = 0;
  virtual Error Terminate(uint32_t exitCode) = 0;
  // The console break and the close message, to this process alone: a handle
  // kept open names its process for as long as it is held.
  virtual Error CtrlBreak() { return Error::New("not supported"); }
  virtual Error PostClose() { return Error::New("not supported"); }
};

// The process and window procedures that ending a process uses.
class ProcessAPI {
 public:
  virtual ~ProcessAPI() = default;
  // GenerateConsoleCtrlEvent of ctrlEvent to the process group groupID.
  virtual Error GenerateConsoleCtrlEvent(uint32_t ctrlEvent, uint32_t groupID) = 0;
  // EnumWindows over the top-level windows, posting msg (both parameters 0)
  // to every window that pid owns; the enumeration always runs to its end.
  virtual Error PostToWindowsOf(uint32_t pid, uint32_t msg) = 0;
  // OpenProcess with synchronise, read-control, query and terminate rights,
  // not inheritable; fails when the process is gone.
  virtual Result<std::shared_ptr<ProcessHandle>> OpenProcess(uint32_t pid) = 0;
};

// This platform's procedures (kit/osutils/standin/processes.hpp).
ProcessAPI& DefaultProcessAPI();

// Asks pid to end (console break, then a close message to its windows),
// polls it every pollInterval (less near the deadline) until timeout has
// passed, and terminates it with exit code 1 when it still runs. No error
// when it ended by itself; otherwise the termination's error.
Error ProcessKillGracefully(uint32_t pid, Duration timeout);
Error ProcessKillGracefully(uint32_t pid, Duration timeout, ProcessAPI& api,
                            Duration pollInterval = std::chrono::milliseconds(500));

// The same for the process behind an open handle, which no later process
// with the same ID can be taken for.
Error ProcessKillGracefully(ProcessHandle& process, Duration timeout,
                            Duration pollInterval = std::chrono::milliseconds(500));

// The steps, for their errors.
void processSignalQuit(uint32_t pid, ProcessAPI& api);
Error sendCtrlBreak(uint32_t pid, ProcessAPI& api);
Error sendWMQuit(uint32_t pid, ProcessAPI& api);
Result<bool> processIsRunning(uint32_t pid, ProcessAPI& api);
Error processKillHard(uint32_t pid, ProcessAPI& api);

}  // namespace kit::osutils
