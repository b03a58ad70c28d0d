#include "kit/osutils/kill.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

extern char** environ;

namespace kit::osutils {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::Return;

// A child process reaped by a task of its own, as the dialog's runner does.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    reaper_ = std::jthread([this] { waitpid(pid_, &status_, 0); });
  }
  uint32_t Pid() const { return static_cast<uint32_t>(pid_); }
  // The signal that ended it, after it has been reaped.
  int EndSignal() {
    reaper_.join();
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  std::jthread reaper_;
};

void WaitForImage(uint32_t pid, const std::string& name) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) return;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "process " << pid << " never became " << name;
}

TEST(ProcessKillGracefullyTest, RealProcesses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int wantSignal;
    bool waitsForTimeout;
  };
  const Case cases[] = {
      {"ends when asked", {"sleep", "30"}, SIGINT, false},
      {"ignores the requests and is terminated", {"sh", "-c", "trap '' INT TERM; exec sleep 30"}, SIGKILL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.args);
    WaitForImage(child.Pid(), "sleep");  // the shell has set its traps and gone on to sleep
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ProcessKillGracefully(child.Pid(), 400ms, DefaultProcessAPI(), 50ms));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(child.EndSignal(), c.wantSignal);
    if (c.waitsForTimeout) {
      EXPECT_GE(took, 400ms);
    } else {
      EXPECT_LT(took, 400ms);
    }
  }
}

// By a handle held from the start: the same steps reach that process alone,
// and one that has ended and been reaped is left alone (its ID may be
// another process's by then).
TEST(ProcessKillGracefullyTest, ByAHeldHandle) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int wantSignal;
  };
  const Case cases[] = {
      {"ends when asked", {"sleep", "30"}, SIGINT},
      {"ignores the requests and is terminated", {"sh", "-c", "trap '' INT TERM; exec sleep 30"}, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.args);
    auto handle = DefaultProcessAPI().OpenProcess(child.Pid());
    ASSERT_FALSE(handle.err) << handle.err.Text();
    WaitForImage(child.Pid(), "sleep");
    EXPECT_FALSE(ProcessKillGracefully(*handle.value, 400ms, 50ms));
    EXPECT_EQ(child.EndSignal(), c.wantSignal);
    // Reaped now: the handle tells it ended, and nothing is sent.
    EXPECT_FALSE(ProcessKillGracefully(*handle.value, 400ms, 50ms));
    auto code = handle.value->ExitCode();
    EXPECT_FALSE(code.err);
    EXPECT_NE(code.value, StillActive);
  }
}

TEST(ProcessKillGracefullyTest, GoneProcessIsNotRunning) {
  pid_t pid;
  char* argv[] = {const_cast<char*>("true"), nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
  waitpid(pid, nullptr, 0);
  auto running = processIsRunning(static_cast<uint32_t>(pid), DefaultProcessAPI());
  EXPECT_FALSE(running.err);
  EXPECT_FALSE(running.value);
  EXPECT_TRUE(processKillHard(static_cast<uint32_t>(pid), DefaultProcessAPI()));
  EXPECT_FALSE(ProcessKillGracefully(static_cast<uint32_t>(pid), 1s, DefaultProcessAPI(), 10ms));
}

class MockHandle : public ProcessHandle {
 public:
  MOCK_METHOD(Result<uint32_t>, ExitCode, (), (override));
  MOCK_METHOD(Error, Terminate, (uint32_t), (override));
};

class MockAPI : public ProcessAPI {
 public:
  MOCK_METHOD(Error, GenerateConsoleCtrlEvent, (uint32_t, uint32_t), (override));
  MOCK_METHOD(Error, PostToWindowsOf, (uint32_t, uint32_t), (override));
  MOCK_METHOD(Result<std::shared_ptr<ProcessHandle>>, OpenProcess, (uint32_t), (override));
};

TEST(ProcessKillGracefullyTest, StepsAndTheirErrors) {
  MockAPI api;
  auto handle = std::make_shared<MockHandle>();
  Error fail = Error::New("access is denied");

  EXPECT_CALL(api, GenerateConsoleCtrlEvent(CtrlBreakEvent, 42u)).WillOnce(Return(fail));
  EXPECT_EQ(sendCtrlBreak(42, api).Text(), "Error calling GenerateConsoleCtrlEvent");
  EXPECT_CALL(api, PostToWindowsOf(42u, WmClose)).WillOnce(Return(fail));
  EXPECT_EQ(sendWMQuit(42, api).Text(), "Error called EnumWindows");

  EXPECT_CALL(api, OpenProcess(42u)).WillOnce(Return(std::shared_ptr<ProcessHandle>(handle)));
  EXPECT_CALL(*handle, ExitCode()).WillOnce(Return(fail));
  EXPECT_EQ(processIsRunning(42, api).err.Text(), "GetExitCodeProcess Error: access is denied");

  EXPECT_CALL(api, OpenProcess(42u)).WillOnce(Return(fail));
  EXPECT_EQ(processKillHard(42, api).Text(), "OpenProcess Error: access is denied");

  // Both requests go out even when the first fails; a failing query ends the
  // polling at once and the process is terminated with exit code 1.
  EXPECT_CALL(api, GenerateConsoleCtrlEvent(_, 42u)).WillOnce(Return(fail));
  EXPECT_CALL(api, PostToWindowsOf(42u, WmClose)).WillOnce(Return(Error{}));
  EXPECT_CALL(api, OpenProcess(42u)).WillRepeatedly(Return(std::shared_ptr<ProcessHandle>(handle)));
  EXPECT_CALL(*handle, ExitCode()).WillOnce(Return(StillActive)).WillOnce(Return(fail));
  EXPECT_CALL(*handle, Terminate(1u)).WillOnce(Return(Error{}));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ProcessKillGracefully(42, 10s, api, 1ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kit::osutils
