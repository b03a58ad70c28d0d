/*
 * Reads figures from /proc, runs shell commands to completion, and starts daemons that end with
 * the test process. A daemon runs under a watchdog shell joined to this process by two pipes: one
 * carries the announced line back, the other is a lifeline whose closing tells the shell to kill
 * its child. SpawnAnnouncing returns the open lifeline in the Daemon, and the caller must pass
 * that to Stop once.
 */
#include "testing/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "kit/base/format.hpp"

extern char** environ;

namespace testing::process {
namespace {

// The daemon runs in the background while read blocks on the shell's standard input; end of file
// there leads to the kill, and wait then reaps the daemon.
constexpr const char* kWatchdog = "\"$@\" </dev/null & p=$!; read -r _; kill $p 2>/dev/null; wait $p";

}  // namespace

int64_t StatusValue(const std::string& field) {
  std::ifstream status("/proc/self/status");
  const std::string head = field + ":";
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a field from matching a longer name. atoll skips the blanks and stops at the
    // unit, so "VmHWM:   5120 kB" gives 5120.
    if (line.starts_with(head)) return std::atoll(line.c_str() + head.size());
  }
  return -1;
}

CommandRun RunCommand(const std::string& shellCommand) {
  CommandRun r;
  FILE* p = popen(shellCommand.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

kit::Result<Daemon> SpawnAnnouncing(std::vector<std::string> args) {
  int fds[2], life[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return kit::Errorf("pipe: %s", std::strerror(errno));
  // Close-on-exec matters here: if the shell inherited the lifeline's write end, its read would
  // not see end of file. The adddup2 copies on 0 and 3 do stay open.
  if (pipe2(life, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return kit::Errorf("pipe: %s", std::strerror(errno));
  }
  // posix_spawn rather than fork: a forked child of a threaded process can
  // hang in a sanitizer runtime.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, life[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::vector<std::string> all = {"sh", "-c", kWatchdog, "watchdog"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Daemon d;
  int rc = posix_spawnp(&d.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(life[0]);
  d.lifeline = life[1];
  // This covers only starting sh; a program missing from PATH shows up below as having announced
  // nothing.
  if (rc != 0) {
    ::close(fds[0]);
    ::close(life[1]);
    return kit::Errorf("start %s: %s", args[0], std::strerror(rc));
  }
  // One deadline spans all reads, so output arriving in pieces does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (d.announced.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    d.announced.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  auto nl = d.announced.find('\n');
  if (nl == std::string::npos) {
    ::close(d.lifeline);
    ::waitpid(d.pid, nullptr, 0);
    return kit::Errorf("%s announced nothing", args[0]);
  }
  d.announced.resize(nl);
  return d;
}

void Stop(const Daemon& d) {
  // The close must come before waitpid, since the watchdog exits only after its input ends.
  if (d.lifeline >= 0) ::close(d.lifeline);
  if (d.pid > 0) ::waitpid(d.pid, nullptr, 0);
}

}  // namespace testing::process
