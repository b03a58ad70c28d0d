/*
 * Runs real child programs, mostly short sh scripts, through RunProcess and checks the output,
 * exit code, signal and error that come back. The cases go from ordinary exits through programs
 * that cannot start, the started hook, a start held up by a process limit, and time-outs, to the
 * environment, the folder and discarded output. NoChildLeft asks about children of the whole test
 * process, so a child left behind by one test can also show up in the check of a later one.
 */
#include "kit/osutils/process.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "kit/osutils/testdir_test.hpp"

namespace kit::osutils {
namespace {

using namespace std::chrono_literals;

ProcessSpec Shell(std::string script) { return ProcessSpec{"sh", {"-c", std::move(script)}}; }

// WNOHANG makes the call return at once: 0 while a child still runs, a process ID when it has just
// reaped one, and -1 with ECHILD when there is no child at all. So true rules out zombies as well
// as running children.
bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(CommandTextTest, QuotesEmptyAndBlankArguments) {
  EXPECT_EQ(CommandText("zt-printer-updater.exe", {"exists", "", "-name", "Office 2"}),
            "< \"zt-printer-updater.exe\" exists \"\" -name \"Office 2\" >");
  // The blanks on both sides of the empty argument list stay, hence two before the closing
  // bracket.
  EXPECT_EQ(CommandText("x", {}), "< \"x\"  >");
}

TEST(RunProcess, ExitCodesAndOutput) {
  // In the signal case $$ is the shell's own process ID, so the kill ends the very child being
  // waited for. In the last case the background sleep still holds its inherited output handle
  // after sh has exited.
  struct Case {
    const char* name;
    std::string script;
    std::string wantOutput;
    int64_t wantExit;
    int wantSignal;
  } cases[] = {
      {"both streams in order", "printf a; printf b >&2; printf c; exit 3", "abc", 3, 0},
      {"success", "echo hello", "hello\n", 0, 0},
      {"highest status", "exit 255", "", 255, 0},
      {"ended by a signal", "printf x; kill -9 $$", "x", -1, 9},
      {"no wait for its own children", "sleep 2 & echo done", "done\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProcess(Context(), Shell(c.script), 10s);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.output, c.wantOutput);
    EXPECT_EQ(r.value.exitCode, c.wantExit);
    EXPECT_EQ(r.value.signal, c.wantSignal);
    // The folder of sh depends on PATH, so only the part from the last slash on is compared.
    EXPECT_EQ(r.value.path.substr(r.value.path.rfind('/')), "/sh");
    EXPECT_TRUE(NoChildLeft());
  }
}

TEST(RunProcess, NotStarted) {
  auto missing = RunProcess(Context(), ProcessSpec{"no-such-program-here"}, 10s);
  EXPECT_EQ(missing.err.Text(), "exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_TRUE(missing.err.Is(ErrExecutableNotFound));
  EXPECT_EQ(missing.value.exitCode, -1);

  TestDir dir;
  auto folder = RunProcess(Context(), ProcessSpec{dir.path}, 10s);
  EXPECT_EQ(folder.err.Text(), "exec: \"" + dir.path + "\": is a directory");

  // The prefix tells the stages apart: "exec:" for a program refused at lookup, "fork/exec" for a
  // start that failed. Here the program exists and the missing working folder stops the start.
  auto badDir = RunProcess(Context(), ProcessSpec{"/bin/true", {}, std::nullopt, dir / "missing"}, 10s);
  EXPECT_EQ(badDir.err.Text(), "fork/exec /bin/true: no such file or directory");
  EXPECT_EQ(badDir.value.exitCode, -1);
}

// The hook sees the running child, not yet reaped, once; a child that never
// ran is not reported.
TEST(RunProcess, StartedSeesTheRunningChild) {
  std::vector<int> pids;
  std::string state;
  ProcessSpec spec{"sh", {"-c", "echo $$"}};
  spec.started = [&](int pid) {
    pids.push_back(pid);
    // A process keeps its /proc entry until it is reaped, even after it has exited, so a line read
    // here holds even if echo has already finished.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::getline(stat, state);
  };
  auto run = RunProcess(Context(), spec, 10s);
  ASSERT_FALSE(run.err) << run.err.Text();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(run.value.output, std::to_string(pids[0]) + "\n");
  EXPECT_FALSE(state.empty()) << "the child was gone before the hook ran";

  pids.clear();
  ProcessSpec missing{"/bin/true", {}, std::nullopt, "/no/such/folder"};
  missing.started = [&](int pid) { pids.push_back(pid); };
  EXPECT_TRUE(RunProcess(Context(), missing, 10s).err);
  EXPECT_TRUE(pids.empty());
}

// An account at its limit of processes: a start waits for one of its
// processes to end instead of failing. In a child process of its own, as
// an account that nothing else on the machine runs as.
TEST(RunProcess, StartWaitsForAFreeProcess) {
  // Root is also exempt from the process limit, so the test would show nothing without the change
  // of account.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another account";
  constexpr uid_t kAccount = 4242431;
  pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // The order matters: after setuid has given up root, the groups can no longer be changed.
    if (setgroups(0, nullptr) != 0 || setgid(kAccount) != 0 || setuid(kAccount) != 0) _exit(10);
    // The account's tasks: this one, the blocker and the thread that reaps it.
    rlimit limit{3, 3};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(11);
    pid_t blocker = -1;
    char sleep[] = "/bin/sleep", half[] = "0.5";
    char* argv[] = {sleep, half, nullptr};
    if (posix_spawn(&blocker, sleep, nullptr, nullptr, argv, environ) != 0) _exit(12);
    // An ended process counts against the limit until it is waited for, so this thread frees the
    // slot after about half a second.
    std::jthread reaper([blocker] { waitpid(blocker, nullptr, 0); });
    // At the limit now: a start fails with EAGAIN until the blocker is reaped.
    pid_t probe = -1;
    char truth[] = "/bin/true";
    char* probeArgv[] = {truth, nullptr};
    // posix_spawn returns the error number instead of setting errno. Without EAGAIN here the limit
    // would not be reached and the run below would not have to wait.
    if (posix_spawn(&probe, truth, nullptr, nullptr, probeArgv, environ) != EAGAIN) _exit(13);
    auto run = RunProcess(Context(), ProcessSpec{"/bin/true"}, 20s);
    reaper.join();
    _exit(run.err ? 14 : static_cast<int>(run.value.exitCode));
  }
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-13: the account could not be set up at its limit; 14: the start failed";
}

TEST(RunProcess, TimeLimitAndCancellation) {
  auto start = std::chrono::steady_clock::now();
  // exec puts sleep in the shell's place, so the kill hits the sleeper itself and not just a shell
  // that leaves it running.
  auto timedOut = RunProcess(Context(), Shell("printf early; exec sleep 30"), 100ms);
  EXPECT_EQ(timedOut.err, ErrProcessTimedOut);
  EXPECT_EQ(timedOut.value.exitCode, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(NoChildLeft());  // killed and reaped

  auto zero = RunProcess(Context(), ProcessSpec{"/bin/true"}, 0s);
  EXPECT_EQ(zero.err, ErrProcessTimedOut);

  // The context ends long before the 30 s limit, so the error must be the context's and not
  // ErrProcessTimedOut.
  auto [ctx, cancel] = Context().WithTimeout(100ms);
  auto cancelled = RunProcess(ctx, Shell("exec sleep 30"), 30s);
  EXPECT_EQ(cancelled.err, ErrDeadlineExceeded);
  EXPECT_TRUE(NoChildLeft());
  cancel();
}

TEST(RunProcess, EnvironmentFolderAndDiscard) {
  TestDir dir;
  // HOME expands to nothing because the given list replaces the environment instead of adding to
  // it.
  ProcessSpec spec = Shell("echo \"$ONLY|$HOME|$(pwd)\"");
  spec.env = std::vector<std::string>{"ONLY=1"};
  spec.dir = dir.path;
  auto r = RunProcess(Context(), spec, 10s);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.output, "1||" + std::filesystem::canonical(dir.path).string() + "\n");

  ProcessSpec quiet = Shell("echo lost; exit 4");
  quiet.output = ProcessSpec::Output::Discard;
  auto q = RunProcess(Context(), quiet, 10s);
  EXPECT_EQ(q.value.output, "");
  EXPECT_EQ(q.value.exitCode, 4);
}

}  // namespace
}  // namespace kit::osutils
