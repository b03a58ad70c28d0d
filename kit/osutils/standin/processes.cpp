#include "kit/osutils/standin/processes.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/base/io.hpp"
#include "kit/osutils/win/errno.hpp"
#include "kit/osutils/win/records.hpp"

namespace kit::osutils::standin {
namespace {

// The errno of sending sig to pid; 0 when it was sent.
int Signal(uint32_t pid, int sig) {
  if (pid == 0) return ESRCH;
  return ::kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : errno;
}

// The wait status the kernel keeps for an ended process that is not reaped
// yet (field 52 of its stat file); 0 when it is gone.
uint32_t EndedStatus(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (the state); the exit code is field 52.
  for (int i = 3; i <= 52 && fields >> field; ++i) {
    if (i == 52) {
      int status = std::stoi(field);
      return WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 1;
    }
  }
  return 0;
}

class PidfdHandle final : public ProcessHandle {
 public:
  PidfdHandle(int fd, uint32_t pid) : fd_(fd), pid_(pid) {}
  ~PidfdHandle() override { ::close(fd_); }

  Result<uint32_t> ExitCode() override {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0) return ErrnoError(errno);
    if (n == 0) return StillActive;
    return EndedStatus(pid_);
  }

  Error Terminate(uint32_t) override { return Send(SIGKILL); }
  Error CtrlBreak() override { return Send(SIGINT); }
  Error PostClose() override { return Send(SIGTERM); }

 private:
  Error Send(int sig) {
    if (syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) != 0) return ErrnoError(errno);
    return {};
  }

  int fd_;
  uint32_t pid_;
};

}  // namespace

Error Processes::GenerateConsoleCtrlEvent(uint32_t ctrlEvent, uint32_t groupID) {
  if (ctrlEvent != CtrlBreakEvent && ctrlEvent != 0) return win::Errno(win::ErrorInvalidParameter);
  int e = Signal(groupID, SIGINT);
  return e ? win::Errno(win::ErrorInvalidParameter) : Error{};
}

Error Processes::PostToWindowsOf(uint32_t pid, uint32_t msg) {
  if (msg != WmClose) return win::Errno(win::ErrorInvalidParameter);
  int e = Signal(pid, SIGTERM);
  // A process that has gone has no windows, which is no failure of the enumeration.
  return e && e != ESRCH ? ErrnoError(e) : Error{};
}

Result<std::shared_ptr<ProcessHandle>> Processes::OpenProcess(uint32_t pid) {
  if (pid == 0) return win::Errno(win::ErrorInvalidParameter);
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH ? win::Errno(win::ErrorInvalidParameter) : ErrnoError(errno);
  return std::shared_ptr<ProcessHandle>(std::make_shared<PidfdHandle>(fd, pid));
}

}  // namespace kit::osutils::standin
