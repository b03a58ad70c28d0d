// The Linux stand-in for the process-ending procedures of Windows.
//
// The console break is the interrupt signal and the close message to a
// process's windows is the termination signal: the desktop programs end on
// either as they end on a close message. A process handle is a pidfd, so that
// a process that has ended and been reaped cannot be confused with a later
// one under the same ID. Termination is the kill signal; the exit code that
// Windows would give cannot be chosen, so the process reads as ended by it.
#pragma once

#include "kit/osutils/kill.hpp"

namespace kit::osutils::standin {

class Processes final : public ProcessAPI {
 public:
  Error GenerateConsoleCtrlEvent(uint32_t ctrlEvent, uint32_t groupID) override;
  Error PostToWindowsOf(uint32_t pid, uint32_t msg) override;
  Result<std::shared_ptr<ProcessHandle>> OpenProcess(uint32_t pid) override;
};

}  // namespace kit::osutils::standin
