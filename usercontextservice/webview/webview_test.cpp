#include "usercontextservice/webview/webview.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "build_paths.hpp"
#include "testing/desktop/desktop.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace usercontextservice::webview {
namespace {

namespace fs = std::filesystem;
using testing_logcapture::LogCapture;

extern "C" char** environ;

// Asked once: requests in several tasks read it at the same time.
const std::string& AccountName() {
  static const std::string name = [] {
    passwd* pw = getpwuid(getuid());
    return pw ? std::string(pw->pw_name) : std::to_string(getuid());
  }();
  return name;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(TrimFirstColumnTest, Cases) {
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {"nocolumns", "nocolumns"},
      {"INFO  initWindow [ width=480 ]", "initWindow [ width=480 ]"},
      {"DEBUG ", ""},
      {"WARN  two  blanks", "two  blanks"},
      {"a b", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(trimFirstColumn(c.line, " "), c.want);
  }
}

TEST(DialogArgumentsTest, NormalAndFullSize) {
  EXPECT_EQ(
      DialogArguments("http://127.0.0.1:9166/app", false),
      (std::vector<std::string>{"-url", "http://127.0.0.1:9166/app", "-h", "520", "-w", "480", "-title", "Sign In"}));
  EXPECT_EQ(DialogArguments("u", true),
            (std::vector<std::string>{"-url", "u", "-h", "500", "-w", "950", "-title", "Zentrel Nimbra Print"}));
}

// The private desktop that the real dialog's tests show it on, started
// before any test runs (the process has one thread then).
class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { err = ::testing::desktop::Start().err; }
  static inline kit::Error err;
};
const auto* const desktopEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// An install folder holding the stand-in dialog under an image name of this
// test's own, so that parallel test processes never see each other's dialogs.
class WebviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = "apt" + std::to_string(getpid());
    dir_ = fs::temp_directory_path() / ("webview-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    fs::copy_file(build_paths::kTestDialog, dir_ / image_, fs::copy_options::overwrite_existing);
  }
  void TearDown() override {
    // Whatever a failed test left running: each stand-in that ran left its ID.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() != ".ready") continue;
      pid_t pid = std::stoi(e.path().stem().string());
      ::kill(pid, SIGKILL);
    }
    for (pid_t pid : spawned_) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  Options MakeOptions() {
    Options o;
    o.imageName = image_;
    o.timeLimit = std::chrono::seconds(30);
    // Room for a loaded machine to end a dialog that does close; the stubborn case sets its own.
    o.closeTimeout = std::chrono::seconds(10);
    o.endWait = std::chrono::seconds(30);
    std::string exe = (dir_ / "nimbra-print-user-context-service").string();
    o.executablePath = [exe]() -> kit::Result<std::string> { return exe; };
    o.clientInfo = []() -> kit::Result<clientinfo::ClientInfo> {
      clientinfo::ClientInfo info;
      info.LoggedInUser.Username = AccountName();
      return info;
    };
    return o;
  }

  // Waits until the launcher's dialog runs and, for the stand-in, has its
  // signal handlers in place; its process ID, 0 when it never got there.
  uint32_t WaitRunning(Webview& w, bool standIn = true) {
    for (int i = 0; i < 3000; ++i) {
      DialogState st = w.State();
      if (st.open && st.pid != 0 && (!standIn || Ready(st.pid))) return st.pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  bool Ready(pid_t pid) { return fs::exists(dir_ / (std::to_string(pid) + ".ready")); }

  // The end of dialog n, once the launcher has seen it.
  std::optional<DialogState::Ended> WaitEnded(Webview& w, int64_t n) {
    for (int i = 0; i < 6000; ++i) {
      DialogState st = w.State();
      if (st.ended && st.ended->dialog == n && !(st.open && st.dialog == n)) return st.ended;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // The stand-in dialog started by someone else (another program of the same
  // user), waiting until its handlers are in place.
  pid_t SpawnForeignDialog() {
    std::string program = (dir_ / image_).string();
    std::vector<std::string> args{image_, "-url", "wait"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    spawned_.push_back(pid);
    for (int i = 0; i < 3000 && !Ready(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Ready(pid));
    return pid;
  }
  static bool Alive(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
  }

  std::string image_;
  fs::path dir_;
  std::vector<pid_t> spawned_;
};

TEST_F(WebviewTest, OneAtATimeUntilClosedGracefully) {
  LogCapture logs;
  {
    Webview w(MakeOptions());
    ASSERT_FALSE(w.Open("wait", false));
    uint32_t pid = WaitRunning(w);
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(w.Open("wait", false), ErrAlreadyOpen);

    w.Close();
    // Close returns once the dialog's end is seen: a new one may open at once.
    DialogState st = w.State();
    EXPECT_FALSE(st.open);
    ASSERT_TRUE(st.ended);
    EXPECT_EQ(st.ended->outcome, OutcomeClosed);
    EXPECT_FALSE(Alive(pid));
  }  // the dialog's task has ended here
  EXPECT_EQ(logs.Count("Webview: successfully closed webview window"), 1u);
  // Ended by the close request's signal: not logged as a failure.
  EXPECT_EQ(logs.Count("Webview: failed to display webview window."), 0u);
  EXPECT_EQ(logs.Count("Webview: trying to open window for authentication"), 2u);
  auto terminating = logs.Find("Terminating webview process in current user session...");
  ASSERT_TRUE(terminating);
  EXPECT_EQ(terminating->Field("processName"), image_);

  // The dialog's output reaches the log after it has ended, without the level tags.
  auto legacy = logs.LegacyLines();
  EXPECT_TRUE(Contains(legacy, "4 --- " + image_ + " output: ---"));
  EXPECT_TRUE(Contains(legacy, "4 args -url wait -h 520 -w 480 -title Sign In dialog.cpp:1"));
  EXPECT_TRUE(Contains(legacy, "4 Navigated to URL [ URL=http://127.0.0.1:9166/app?next=%2Fdone ] dialog.cpp:75"));
  EXPECT_TRUE(Contains(legacy, "4 tagged with a warning"));
  EXPECT_EQ(std::count_if(legacy.begin(), legacy.end(), [](const std::string& l) { return l == "4 " || l == "4  "; }),
            0);
}

// The closer ends the dialog its own launcher started, by that process: a
// dialog of the same user and image that another program started (a test,
// another tray program in another session) survives it, and does not keep
// this launcher from opening one of its own.
TEST_F(WebviewTest, CloserEndsOnlyItsOwnDialog) {
  pid_t foreign = SpawnForeignDialog();
  Webview mine(MakeOptions());
  Webview other(MakeOptions());

  // Nothing of ours is open: nothing is ended.
  mine.Close();
  EXPECT_TRUE(Alive(foreign));

  ASSERT_FALSE(mine.Open("wait", false));
  uint32_t minePid = WaitRunning(mine);
  ASSERT_NE(minePid, 0u);
  ASSERT_FALSE(other.Open("wait", false));
  uint32_t otherPid = WaitRunning(other);
  ASSERT_NE(otherPid, 0u);

  mine.Close();
  EXPECT_EQ(mine.State().ended->outcome, OutcomeClosed);
  EXPECT_FALSE(Alive(minePid));
  EXPECT_TRUE(Alive(foreign));
  EXPECT_TRUE(other.State().open);
  EXPECT_EQ(::kill(static_cast<pid_t>(otherPid), 0), 0) << "the other launcher's dialog was ended";

  // A second close has nothing of its own left to end.
  mine.Close();
  EXPECT_TRUE(Alive(foreign));
  EXPECT_TRUE(other.State().open);

  other.Close();
  EXPECT_FALSE(other.State().open);
  EXPECT_TRUE(Alive(foreign));
}

// Requests that come together start one dialog, also before it runs.
TEST_F(WebviewTest, SimultaneousRequestsStartOneDialog) {
  Options o = MakeOptions();
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  o.starter = [&started, released](const std::string&, bool, const StartedFunc&) {
    started++;
    released.wait();  // the dialog stays open until the test lets it end
    return DialogRun{true, 0, {}};
  };
  {
    Webview w(std::move(o));
    std::vector<std::jthread> requests;
    std::atomic<int> refused{0};
    for (int i = 0; i < 4; ++i) {
      requests.emplace_back([&] {
        if (w.Open("wait", false) == ErrAlreadyOpen) refused++;
      });
    }
    requests.clear();
    EXPECT_EQ(refused.load(), 3);
    // Once the dialog has ended, a request starts one again.
    release.set_value();
    kit::Error err = ErrAlreadyOpen;
    for (int i = 0; i < 500 && err; ++i) {
      err = w.Open("wait", false);
      if (err) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(err);
  }
  EXPECT_EQ(started.load(), 2);
}

TEST_F(WebviewTest, StubbornDialogIsTerminated) {
  LogCapture logs;
  {
    Options o = MakeOptions();
    o.closeTimeout = std::chrono::milliseconds(300);
    Webview w(std::move(o));
    ASSERT_FALSE(w.Open("stubborn", true));
    uint32_t pid = WaitRunning(w);
    ASSERT_NE(pid, 0u);
    w.Close();
    EXPECT_FALSE(w.State().open);
    EXPECT_EQ(w.State().ended->outcome, OutcomeClosed);
  }
  EXPECT_EQ(logs.Count("Webview: successfully closed webview window"), 1u);
  auto ended = logs.Find("Webview: the dialog ended on the close request");
  ASSERT_TRUE(ended);
  // Terminated: no exit status of its own.
  EXPECT_EQ(ended->error.rfind("failed to run " + image_ + ", result: code=-1, &{Path:", 0), 0u) << ended->error;
  EXPECT_NE(ended->error.find("-h 500 -w 950 -title Zentrel Nimbra Print"), std::string::npos) << ended->error;
}

TEST_F(WebviewTest, DialogFailuresAreLoggedByItsTask) {
  struct Case {
    const char* name;
    std::string url;
    bool missingProgram;
    kit::Duration limit;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"non-zero exit", "exit:3", false, std::chrono::seconds(30), "failed to run IMAGE, result: code=3, &{Path:"},
      {"time limit", "wait", false, std::chrono::milliseconds(300),
       "could not run IMAGE.: command execution timed out"},
      // Last: it takes the program away.
      {"program missing", "wait", true, std::chrono::seconds(30), "failed to run IMAGE, result: code=-1, &{Path:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.missingProgram) fs::remove(dir_ / image_);
    std::string want = c.wantPrefix;
    want.replace(want.find("IMAGE"), 5, image_);
    LogCapture logs;
    {
      Options o = MakeOptions();
      o.timeLimit = c.limit;
      Webview w(std::move(o));
      // Open has answered before the dialog fails.
      ASSERT_FALSE(w.Open(c.url, false));
    }
    auto failed = logs.Find("Webview: failed to display webview window.");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error.rfind(want, 0), 0u) << failed->error;
  }
}

TEST_F(WebviewTest, WithoutClientInformation) {
  Options o = MakeOptions();
  o.clientInfo = []() -> kit::Result<clientinfo::ClientInfo> { return kit::Error::New("no host name"); };
  Webview w(std::move(o));
  EXPECT_EQ(w.Open("wait", false).Text(), "failed to get client info: no host name");
  EXPECT_FALSE(w.State().open);
  EXPECT_EQ(w.State().dialog, 0);
}

// The state that the client service asks for: each dialog numbered, and how
// it ended. Only a window the person closed is a decline; a dialog that a
// signal or a crash ended, or whose display went away, failed; one that could
// not show a window at all was unavailable.
TEST_F(WebviewTest, StateTellsHowEachDialogEnded) {
  struct Case {
    const char* name;
    std::string url;
    int signal;  // sent to the running dialog by someone else; 0: none
    bool close;  // closed on request
    const char* outcome;
    std::string errorHas;
  };
  const Case cases[] = {
      {"the person closed it", "exit:0", 0, false, OutcomeDeclined, ""},
      {"no window could be made", "exit:1", 0, false, OutcomeUnavailable, "code=1"},
      {"a bad command line", "exit:2", 0, false, OutcomeUnavailable, "code=2"},
      {"its display went away", "exit:4", 0, false, OutcomeFailed, "code=4"},
      {"terminated", "wait", SIGTERM, false, OutcomeFailed, "code=3"},
      {"interrupted", "wait", SIGINT, false, OutcomeFailed, "code=3"},
      {"crashed", "wait", SIGSEGV, false, OutcomeFailed, "code=-1"},
      {"killed", "wait", SIGKILL, false, OutcomeFailed, "code=-1"},
      {"closed on request", "wait", 0, true, OutcomeClosed, ""},
  };
  LogCapture logs;
  Webview w(MakeOptions());
  EXPECT_EQ(w.State().dialog, 0);
  EXPECT_FALSE(w.State().ended);
  int64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(w.Open(c.url, false));
    n++;
    EXPECT_EQ(w.State().dialog, n);
    if (c.signal || c.close) {
      uint32_t pid = WaitRunning(w);
      ASSERT_NE(pid, 0u);
      EXPECT_TRUE(w.State().open);
      if (c.close) w.Close();
      if (c.signal) {
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), c.signal), 0);
      }
    }
    auto ended = WaitEnded(w, n);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(w.State().open);
    EXPECT_EQ(ended->outcome, c.outcome);
    if (c.errorHas.empty()) {
      EXPECT_EQ(ended->error, "");
    } else {
      EXPECT_NE(ended->error.find(c.errorHas), std::string::npos) << ended->error;
    }
  }
  // A program that is not there never ran: nothing could be shown.
  fs::remove(dir_ / image_);
  ASSERT_FALSE(w.Open("wait", false));
  auto missing = WaitEnded(w, ++n);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->outcome, OutcomeUnavailable);
}

// The real dialog on the test desktop, as the person and the desktop end it.
TEST_F(WebviewTest, TheRealDialogIsDeclinedByItsCloseBoxAlone) {
#if defined(__SANITIZE_THREAD__)
  // The real dialog is a WebKitGTK program: TSan takes the threads of its
  // uninstrumented libraries for races. The other passes run it.
  GTEST_SKIP() << "the real dialog is not run under ThreadSanitizer";
#endif
  ASSERT_FALSE(DesktopEnvironment::err) << DesktopEnvironment::err.Text();
  fs::path appData = dir_ / "appdata";
  fs::create_directories(appData / "ZentrelNimbraPrintClient" / "data" / "logs");
  ASSERT_EQ(setenv("LOCALAPPDATA", appData.c_str(), 1), 0);
  Options o = MakeOptions();
  o.imageName = fs::path(build_paths::kAuthprompt).filename().string();
  std::string exe = (fs::path(build_paths::kAuthprompt).parent_path() / "nimbra-print-user-context-service").string();
  o.executablePath = [exe]() -> kit::Result<std::string> { return exe; };
  Webview w(std::move(o));

  struct Case {
    const char* name;
    int signal;  // 0: the close box
    const char* outcome;
  };
  const Case cases[] = {
      {"the close box", 0, OutcomeDeclined},
      {"terminated", SIGTERM, OutcomeFailed},
      {"interrupted", SIGINT, OutcomeFailed},
  };
  int64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An address nothing answers: the window shows an error page, which is all the same here.
    ASSERT_FALSE(w.Open("http://127.0.0.1:1/app", false));
    n++;
    uint32_t pid = WaitRunning(w, false);
    ASSERT_NE(pid, 0u);
    auto window = ::testing::desktop::WaitForWindow(static_cast<pid_t>(pid));
    ASSERT_TRUE(window);
    if (c.signal) {
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), c.signal), 0);
    } else {
      ASSERT_FALSE(::testing::desktop::RequestClose(window->id));
    }
    auto ended = WaitEnded(w, n);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->outcome, c.outcome) << ended->error;
  }
  unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace usercontextservice::webview
