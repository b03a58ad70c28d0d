/*
 * Runs a child process within a time limit and can capture its output. RunProcess resolves the
 * program with LookPath, spawns it, then loops on one poll until the child ends, the deadline
 * passes or the context is cancelled; in the last two cases it kills the child. A started child is
 * reaped before the function returns. Descriptors sit in Fd objects, so early returns close them
 * too.
 */
#include "kit/osutils/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stop_token>
#include <thread>

#include "kit/base/io.hpp"

extern char** environ;

namespace kit::osutils {

// Arguments that are empty or contain a space are quoted to keep them visible as one: "sh" with
// -c, echo hi and an empty argument gives < "sh" -c "echo hi" "" >.
std::string CommandText(const std::string& cmd, const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a.empty() || a.find(' ') != std::string::npos ? "\"" + a + "\"" : a;
  }
  return kit::Sprintf("< \"%s\" %s >", cmd, joined);
}
namespace {

// How long a start that finds no process or memory free is tried again, and
// the longest pause between two tries.
constexpr std::chrono::seconds kSpawnRetryFor{10};
constexpr std::chrono::milliseconds kMaxSpawnPause{500};

// Owns one descriptor, negative meaning none. Copies are forbidden because a second owner would
// close the same number again, perhaps after its reuse.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool Executable(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  // Directories usually carry the execute bit too, so the access check alone would accept them.
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

// The pointers borrow the strings' storage, so texts must outlive their use. The closing null
// marks the end of the list for posix_spawn.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads what is there; false once the pipe reached its end or failed.
bool ReadSome(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty but open non-blocking pipe gives true with out unchanged, which is how Drain knows
    // to stop; end of file gives false.
    return n < 0 && errno == EAGAIN;
  }
}

void Drain(int fd, std::string& out) {
  if (fd < 0) return;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t before;
  do {
    before = out.size();
  } while (ReadSome(fd, out) && out.size() != before);
}

void Finish(int status, ProcessResult& r) {
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  int err = 0;
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (Executable(n, &err)) return n;
    return Errorf("exec: %q: %w", n, ErrnoError(err));
  }
  if (!n.empty()) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      // An empty entry means the current directory: PATH "/bin::/usr/bin" and "ls" give /bin/ls,
      // ./ls and /usr/bin/ls.
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + n;
      if (Executable(candidate, &err)) return candidate;
    }
  }
  return Errorf("exec: %q: %w", n, ErrExecutableNotFound);
}

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec, Duration limit) {
  ProcessResult result;
  auto path = LookPath(spec.program);
  if (path.err) return {result, path.err};
  result.path = path.value;
  // Checked after the lookup, so a missing program is reported as such even with no time left.
  if (limit <= Duration::zero()) return {result, ErrProcessTimedOut};
  if (ctx.Done()) return {result, ctx.Err()};
  const auto deadline = std::chrono::steady_clock::now() + limit;

  std::vector<std::string> argvTexts{spec.program};
  argvTexts.insert(argvTexts.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = Pointers(argvTexts);
  std::vector<char*> envp;
  if (spec.env) envp = Pointers(*spec.env);

  Fd readEnd, writeEnd;
  if (spec.output == ProcessSpec::Output::Capture) {
    int fds[2];
    // Close-on-exec keeps programs started elsewhere in this process from inheriting the pipe and
    // holding it open.
    if (pipe2(fds, O_CLOEXEC) != 0) return {result, Errorf("start %s: pipe: %w", result.path, ErrnoError(errno))};
    readEnd.fd = fds[0];
    writeEnd.fd = fds[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (spec.output == ProcessSpec::Output::Capture) {
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
  } else if (spec.output == ProcessSpec::Output::Discard) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
  // Has to follow the dup2 actions: closing from 3 upwards sooner would take the pipe's write end
  // away before it is copied.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals survive exec, so both are reset for the child.
  posix_spawnattr_setsigmask(&attrs, &none);
  posix_spawnattr_setsigdefault(&attrs, &all);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, result.path.c_str(), &actions, &attrs, argv.data(), spec.env ? envp.data() : environ);
  // A busy machine can run out of processes, threads or memory for a
  // moment; the start is tried again for a while, within the limit, instead
  // of failing at once.
  const auto giveUp = std::min(deadline, std::chrono::steady_clock::now() + kSpawnRetryFor);
  // The pauses run 20, 40, 80, 160, 320 and then 500 ms; a pause that would reach giveUp is not
  // begun.
  for (auto pause = std::chrono::milliseconds(20); (rc == EAGAIN || rc == ENOMEM) && !ctx.Done();
       pause = std::min(pause * 2, kMaxSpawnPause)) {
    if (std::chrono::steady_clock::now() + pause >= giveUp) break;
    std::this_thread::sleep_for(pause);
    rc = posix_spawn(&pid, result.path.c_str(), &actions, &attrs, argv.data(), spec.env ? envp.data() : environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  // While this copy stayed open, the read end would never see the end of the output.
  writeEnd.Reset();
  if (rc != 0) {
    return {result, Errorf("fork/exec %s: %w", result.path, ErrnoError(rc))};
  }

  if (spec.started) spec.started(static_cast<int>(pid));

  // The child's end, a cancellation and the output all wake the one poll below.
  Fd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  // Declared before onStop so that it is destroyed after it: the callback can then never write to
  // a closed descriptor.
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback onStop(ctx.StopToken(), [fd = wake.fd] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  Error err;
  int status = 0;
  for (;;) {
    // Without a pidfd the poll cannot report the child's end, so it is checked on each turn, at
    // most about 10 ms apart.
    if (pidFd.fd < 0 && waitpid(pid, &status, WNOHANG) == pid) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      err = ErrProcessTimedOut;
    } else if (ctx.Done()) {
      err = ctx.Err();
    }
    // The child is not reaped yet, so its pid cannot have passed to another process. The wait
    // afterwards leaves no zombie.
    if (err) {
      ::kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pollfd fds[3] = {{pidFd.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}, {readEnd.fd, POLLIN, 0}};
    // The cast to milliseconds rounds down, so 5.7 ms left becomes 5 and the poll waits 6, not
    // waking just short of the deadline.
    int timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, pidFd.fd < 0 ? 10 : 1 << 30));
    if (::poll(fds, 3, timeout) < 0) {
      // Only a kernel short of memory makes this poll fail: the child is
      // not ended for it, and its end is looked for without the poll.
      if (errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(pid, &status, WNOHANG) == pid) break;
      }
      continue;
    }
    // After the end of the pipe the descriptor becomes -1, which poll ignores; otherwise it would
    // wake the loop over and over.
    if (fds[2].revents && !ReadSome(readEnd.fd, result.output)) readEnd.Reset();
    if (fds[0].revents) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
  }
  // Whatever the child wrote before it ended; its own children may keep the
  // pipe open, so nothing later is waited for.
  Drain(readEnd.fd, result.output);
  // After a timeout or cancellation the exit fields keep their defaults, but the output read so
  // far is still returned.
  if (!err) Finish(status, result);
  return {result, err};
}

}  // namespace kit::osutils
