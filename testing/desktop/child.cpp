/*
 * Starts a program with its output on a pipe and lets a test wait for text or for the end. A
 * reader thread collects the output, reaps the child once the pipe closes, and wakes the waiters
 * after each change. The output and end status are shared under mu_.
 */
#include "testing/desktop/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "kit/base/format.hpp"

extern char** environ;

namespace testing::desktop {

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile, whose copy of the write
  // end would hold the output open. The copies made by dup2 lack the flag and survive the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    err_ = kit::Errorf("pipe: %s", std::strerror(errno));
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // The pointers lead into argvStore, which must not grow from here on.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // There is no PATH search, so program must be a path. Errors come back as the result, not in
  // errno.
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    err_ = kit::Errorf("start %s: %s", program, std::strerror(rc));
    // A failed spawn leaves pid_ unspecified, and the destructor would signal any positive value.
    pid_ = -1;
    return;
  }
  fd_ = fds[0];
  reader_ = std::jthread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    // The output ends when every holder of the pipe has gone; the child's own
    // children may hold it a little longer than the child itself.
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    status_ = status;
    cv_.notify_all();
  });
}

Child::~Child() {
  if (pid_ > 0) {
    bool ended;
    {
      // The lock is released before the join, because the reader needs it to finish.
      std::lock_guard lock(mu_);
      ended = ended_;
    }
    if (!ended) ::kill(pid_, SIGKILL);
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The search covers all output so far, so text printed before the call counts too.
  return cv_.wait_for(lock, limit, [&] { return output_.find(text) != std::string::npos; });
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child killed by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status_);
}

std::string Child::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::vector<std::string> Child::Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> out;
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool changed = false;
    // With changes "A=1" and "B", both names are dropped here and only "A=1" is added back below.
    // "B=" would instead set B to empty.
    for (const auto& c : changes) changed = changed || nameOf(c) == nameOf(entry);
    if (!changed) out.push_back(entry);
  }
  for (const auto& c : changes) {
    if (c.find('=') != std::string::npos) out.push_back(c);
  }
  return out;
}

}  // namespace testing::desktop
