/*
 * Starts a program through two forks and learns the outcome over a pipe. SpawnDetached prepares
 * the argument arrays and descriptors, then forks an intermediate child, which forks the program's
 * process, reports its pid and exits. RunProgram sets up signals, session, standard handles,
 * credentials and folder in the new process and calls execve; a failing step goes to Fail, which
 * sends a Report. The caller blocks until the pipe's write ends are closed, so it returns after
 * execve has succeeded or failed.
 */
#include "kit/osutils/standin/spawn.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"

extern char** environ;

namespace kit::osutils::standin {
namespace {

// One report on the pipe: the program's pid, or the step that failed and its errno.
enum Step : int32_t { kPid = 1, kFork, kSetsid, kSetpgid, kStdio, kSetgroups, kSetgid, kSetuid, kChdir, kExec };
// Both children write to the same pipe. A report is far smaller than PIPE_BUF, so each write
// arrives whole and the two cannot mix.
struct Report {
  int32_t step;
  int32_t value;
};

const char* StepName(int32_t step) {
  switch (step) {
    case kFork:
      return "fork";
    case kSetsid:
      return "setsid";
    case kSetpgid:
      return "setpgid";
    case kStdio:
      return "redirect standard handles";
    case kSetgroups:
      return "setgroups";
    case kSetgid:
      return "setgid";
    case kSetuid:
      return "setuid";
    case kChdir:
      return "chdir";
    case kExec:
      return "execve";
    default:
      return "start";
  }
}

// Only async-signal-safe calls from here on: the parent may have threads.
[[noreturn]] void Fail(int fd, int32_t step) {
  // errno is taken first, before the write can change it. _exit then leaves without running exit
  // handlers or flushing stdio buffers copied from the parent.
  Report r{step, errno};
  (void)!::write(fd, &r, sizeof r);
  _exit(127);
}

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

[[noreturn]] void RunProgram(const SpawnSpec& spec, int report, char* const* argv, char* const* envp, int nullFd,
                             int outFd, long maxFd) {
  // A blocked signal mask and ignored signals survive execve, so both are reset lest the program
  // inherit this process's choices.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }

  // setsid fails for a process group leader, which a freshly forked process is not. It also makes
  // a new group, so setpgid is needed only without it.
  if (spec.newSession) {
    if (setsid() < 0) Fail(report, kSetsid);
  } else if (spec.newProcessGroup) {
    if (setpgid(0, 0) < 0) Fail(report, kSetpgid);
  }

  if (nullFd >= 0) {
    int out = outFd >= 0 ? outFd : nullFd;
    // Descriptors made by dup2 do not carry close-on-exec, so 0, 1 and 2 stay open in the program
    // while the originals close.
    if (dup2(nullFd, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) Fail(report, kStdio);
  }

  if (spec.credentials) {
    const Credentials& c = *spec.credentials;
    // Groups and group ID come before the user ID, because after setuid to an ordinary user the
    // process may no longer change them.
    if (setgroups(c.groups.size(), c.groups.data()) < 0) Fail(report, kSetgroups);
    if (setgid(c.gid) < 0) Fail(report, kSetgid);
    if (setuid(c.uid) < 0) Fail(report, kSetuid);
  }

  if (!spec.dir.empty() && chdir(spec.dir.c_str()) < 0) Fail(report, kChdir);

  // Descriptors are marked close-on-exec, not closed, because the report pipe must still work if
  // execve fails. The loop does the same one by one where the system call is refused.
  if (!spec.inheritFds && syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < maxFd; ++fd) {
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }

  execve(spec.path.c_str(), argv, envp);
  Fail(report, kExec);
}

// The result points into the strings of texts, which must stay alive and unchanged while it is
// used; execve needs the null at the end.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<pid_t> SpawnDetached(const SpawnSpec& spec) {
  // Everything the children need is prepared here: after fork they may only
  // make async-signal-safe calls.
  std::vector<char*> argv = Pointers(spec.argv);
  std::vector<char*> envp = Pointers(spec.env);
  long maxFd = sysconf(_SC_OPEN_MAX);
  // Bounds the fallback loop in RunProgram when the limit is unknown (-1) or huge.
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;

  Fd nullFd, outFd;
  if (spec.stdio != SpawnSpec::Stdio::Inherit) {
    nullFd.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd.fd < 0) return PathError("open", "/dev/null", errno);
  }
  if (spec.stdio == SpawnSpec::Stdio::File) {
    outFd.fd = ::open(spec.stdioFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (outFd.fd < 0) return PathError("open", spec.stdioFile, errno);
  }

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return Errorf("start %s: pipe: %w", spec.path, ErrnoError(errno));
  Fd readEnd{pipeFds[0]};
  // Closed by hand, as the parent must drop its own write end before reading; otherwise read would
  // never see the end of the pipe.
  int writeEnd = pipeFds[1];

  pid_t middle = fork();
  if (middle < 0) {
    int e = errno;
    ::close(writeEnd);
    return Errorf("start %s: fork: %w", spec.path, ErrnoError(e));
  }
  if (middle == 0) {
    pid_t program = fork();
    if (program < 0) Fail(writeEnd, kFork);
    if (program == 0) RunProgram(spec, writeEnd, argv.data(), envp.data(), nullFd.fd, outFd.fd, maxFd);
    Report r{kPid, static_cast<int32_t>(program)};
    (void)!::write(writeEnd, &r, sizeof r);
    _exit(0);
  }
  ::close(writeEnd);
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }

  // Reports arrive until every write end is gone: the intermediate child's at
  // its exit, the program's at its execve (close-on-exec) or its failure.
  pid_t pid = -1;
  Report failure{0, 0};
  for (;;) {
    Report r;
    ssize_t n = ::read(readEnd.fd, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.step == kPid) {
      pid = r.value;
    } else if (failure.step == 0) {
      failure = r;
    }
  }
  // A failure outranks the pid: when execve fails, both reports arrive, in either order.
  if (failure.step != 0) {
    std::string what = StepName(failure.step);
    if (failure.step == kChdir) what += " " + spec.dir;
    return Errorf("start %s: %s: %w", spec.path, what, ErrnoError(failure.value));
  }
  if (pid <= 0) return Errorf("start %s: no report from the started process", spec.path);
  return pid;
}

}  // namespace kit::osutils::standin
