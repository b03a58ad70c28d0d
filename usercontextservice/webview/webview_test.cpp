#include "usercontextservice/webview/webview.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "build_paths.hpp"
#include "kit/osutils/standin/procedures.hpp"
#include "kit/osutils/standin/standin.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "usercontextservice/webview/standin/tasktools.hpp"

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

// An install folder holding the stand-in dialog under an image name of this
// test's own, so that parallel test processes never see each other's dialogs,
// and a session table of its own.
class WebviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = "apt" + std::to_string(getpid());
    dir_ = fs::temp_directory_path() / ("webview-test-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "standin");
    fs::copy_file(build_paths::kTestDialog, dir_ / image_, fs::copy_options::overwrite_existing);
    procs_ = std::make_shared<kit::osutils::standin::Procedures>((dir_ / "standin").string());
  }
  void TearDown() override {
    // Whatever a failed test left running.
    standin::RunTaskTool("taskkill", {"/IM", image_, "/F", "/T"}, std::nullopt);
    fs::remove_all(dir_);
  }

  Options MakeOptions() {
    Options o;
    o.imageName = image_;
    o.timeLimit = std::chrono::seconds(30);
    // Room for a loaded machine to end a dialog that does close; the stubborn case sets its own.
    o.closeTimeout = std::chrono::seconds(10);
    std::string exe = (dir_ / "nimbra-print-user-context-service").string();
    o.executablePath = [exe]() -> kit::Result<std::string> { return exe; };
    o.clientInfo = []() -> kit::Result<clientinfo::ClientInfo> {
      clientinfo::ClientInfo info;
      info.LoggedInUser.Username = AccountName();
      return info;
    };
    o.sessions = std::make_shared<kit::osutils::WindowsAPI>(kit::osutils::win::API(procs_, procs_, procs_));
    return o;
  }

  // Waits until the process list shows the user's dialog (true), and the
  // dialog has its signal handlers in place, or no longer does (false).
  bool WaitListed(Webview& w, bool listed) {
    for (int i = 0; i < 1000; ++i) {
      if (w.userHasWebviewWindowOpen(AccountName()) == listed && (!listed || AnyDialogReady())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool AnyDialogReady() {
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".ready") return true;
    }
    return false;
  }

  std::string image_;
  fs::path dir_;
  std::shared_ptr<kit::osutils::standin::Procedures> procs_;
};

TEST_F(WebviewTest, OnePerUserUntilClosedGracefully) {
  LogCapture logs;
  {
    Webview w(MakeOptions());
    ASSERT_FALSE(w.Open("wait", false));
    ASSERT_TRUE(WaitListed(w, true));
    EXPECT_EQ(w.Open("wait", false), ErrAlreadyOpen);

    w.Close();
    EXPECT_TRUE(WaitListed(w, false));
  }  // the dialog's task has ended here
  EXPECT_EQ(logs.Count("Webview: successfully closed webview window"), 1u);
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

// Requests that come together start one dialog, also before it is listed.
TEST_F(WebviewTest, SimultaneousRequestsStartOneDialog) {
  Options o = MakeOptions();
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  o.starter = [&started, released](const std::string&, bool) {
    started++;
    released.wait();  // the dialog stays open until the test lets it end
    return kit::Error{};
  };
  o.openCheck = [](const std::string&) { return false; };  // not listed yet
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
    ASSERT_TRUE(WaitListed(w, true));
    w.Close();
    EXPECT_TRUE(WaitListed(w, false));
  }
  EXPECT_EQ(logs.Count("Webview: successfully closed webview window"), 1u);
  auto failed = logs.Find("Webview: failed to display webview window.");
  ASSERT_TRUE(failed);
  // Terminated: no exit status of its own.
  EXPECT_EQ(failed->error.rfind("failed to run " + image_ + ", result: code=-1, &{Path:", 0), 0u) << failed->error;
  EXPECT_NE(failed->error.find("-h 500 -w 950 -title Zentrel Nimbra Print"), std::string::npos) << failed->error;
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
  LogCapture logs;
  w.Close();
  auto line = logs.Find("Webview: failed to get client info");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->error, "no host name");
}

TEST_F(WebviewTest, ForcedKillWhenTheGracefulCloseFails) {
  // Nobody is active, so the graceful close finds no dialog in the active session.
  kit::osutils::standin::SessionEntry s;
  s.id = 1;
  s.user = AccountName();
  s.state = 4;
  ASSERT_FALSE(kit::osutils::standin::WriteSessions((dir_ / "standin").string(), {s}));
  LogCapture logs;
  {
    Webview w(MakeOptions());
    ASSERT_FALSE(w.Open("child", false));
    ASSERT_TRUE(WaitListed(w, true));
    EXPECT_EQ(w.closeWebView().Text(), "no active session");
    w.Close();
    EXPECT_TRUE(WaitListed(w, false));
  }
  auto forced = logs.Find("Webview: failed to close webview, forcefully terminating...");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->error, "no active session");
  EXPECT_EQ(logs.Count("Webview: successfully closed webview window"), 1u);
}

// A dialog that has ended but is not collected yet stays in the process
// table as a zombie; the closer must end the live one beside it.
TEST_F(WebviewTest, ZombieDialogIsNotTakenForTheLiveOne) {
  std::string program = (dir_ / image_).string();
  std::vector<std::string> args{image_, "-url", "exit:0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t zombie = 0;
  ASSERT_EQ(posix_spawn(&zombie, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  auto isZombie = [zombie] {
    for (const auto& p : standin::ListProcesses()) {
      if (p.pid == static_cast<uint32_t>(zombie)) return p.state == 'Z';
    }
    return false;
  };
  for (int i = 0; i < 500 && !isZombie(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(isZombie());

  LogCapture logs;
  {
    Options o = MakeOptions();
    // The zombie is in the active session's list, under the dialog's name.
    auto session = kit::osutils::GetCurrentUserSessionID(*o.sessions);
    ASSERT_FALSE(session.err) << session.err.Text();
    auto listed =
        o.sessions->EnumerateSessionProcesses(kit::osutils::LocalServer(), static_cast<uint32_t>(session.value));
    ASSERT_TRUE(std::any_of(listed.value.begin(), listed.value.end(), [&](const auto& p) {
      return p.ProcessID == static_cast<uint32_t>(zombie) && p.ProcessName == image_;
    }));

    Webview w(std::move(o));
    // Not a dialog that is open: one can be started.
    EXPECT_FALSE(w.userHasWebviewWindowOpen(AccountName()));
    EXPECT_EQ(w.getCurrentSessionUserProcessID(image_).value, 0u);
    ASSERT_FALSE(w.Open("wait", false));
    ASSERT_TRUE(WaitListed(w, true));
    w.Close();
    EXPECT_TRUE(WaitListed(w, false));
  }
  auto terminating = logs.Find("Terminating webview process in current user session...");
  ASSERT_TRUE(terminating);
  EXPECT_NE(terminating->Field("processID"), std::to_string(zombie));
  EXPECT_EQ(logs.Count("Webview: successfully closed webview window"), 1u);
  EXPECT_EQ(logs.Count("Webview: failed to close webview, forcefully terminating..."), 0u);
  int status = 0;
  EXPECT_EQ(waitpid(zombie, &status, 0), zombie);
}

TEST_F(WebviewTest, NothingToClose) {
  Webview w(MakeOptions());
  LogCapture logs;
  w.Close();
  EXPECT_EQ(logs.Count("Webview: successfully closed webview window"), 0u);
  EXPECT_EQ(logs.Count("Webview: failed to close webview, forcefully terminating..."), 0u);
  auto check = logs.Find("userHasWebviewWindowOpen: checking if user has webview open");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Field("username"), AccountName());
  EXPECT_EQ(w.closeWebView().Text(), "no process \"" + image_ + "\" found in current user session");
}

TEST_F(WebviewTest, TaskTools) {
  auto none = standin::RunTaskTool("tasklist", {"/FI", "IMAGENAME eq " + image_}, std::nullopt);
  ASSERT_FALSE(none.err);
  EXPECT_EQ(none.value.ExitCode, 0);
  EXPECT_EQ(none.value.Output.find(image_), std::string::npos);
  EXPECT_NE(none.value.Output.find(standin::NoTasksNotice), std::string::npos);

  auto bad = standin::RunTaskTool("tasklist", {"/FI", "WINDOWTITLE eq x"}, std::nullopt);
  EXPECT_NE(bad.value.ExitCode, 0);
  auto missing = standin::RunTaskTool("taskkill", {"/IM", image_, "/F", "/T"}, std::nullopt);
  EXPECT_EQ(missing.value.ExitCode, 128);

  Webview w(MakeOptions());
  ASSERT_FALSE(w.Open("child", false));
  ASSERT_TRUE(WaitListed(w, true));
  // The same dialog, by a domain-qualified user name and another case of its image name.
  std::string upper = image_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto listed = standin::RunTaskTool(
      "tasklist", {"/FI", "USERNAME eq HOST\\" + AccountName(), "/FI", "imagename eq " + upper}, std::nullopt);
  EXPECT_NE(listed.value.Output.find(image_), std::string::npos) << listed.value.Output;
  auto otherUser = standin::RunTaskTool(
      "tasklist", {"/FI", "USERNAME eq someone-else", "/FI", "imagename eq " + image_}, std::nullopt);
  EXPECT_EQ(otherUser.value.Output.find(image_), std::string::npos);

  // The tree goes with it: the dialog's own child as well.
  auto procs = standin::ListProcesses();
  auto dialog = std::find_if(procs.begin(), procs.end(), [&](const auto& p) { return p.image == image_; });
  ASSERT_NE(dialog, procs.end());
  auto child = std::find_if(procs.begin(), procs.end(), [&](const auto& p) { return p.ppid == dialog->pid; });
  ASSERT_NE(child, procs.end());
  auto killed = standin::RunTaskTool("taskkill", {"/IM", image_, "/F", "/T"}, std::nullopt);
  EXPECT_EQ(killed.value.ExitCode, 0);
  EXPECT_TRUE(WaitListed(w, false));
  // Ended: gone, or a zombie until whoever inherited it reaps it.
  auto ended = [pid = child->pid] {
    for (const auto& p : standin::ListProcesses()) {
      if (p.pid == pid) return p.state == 'Z' || p.state == 'X';
    }
    return true;
  };
  for (int i = 0; i < 500 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended());
}

}  // namespace
}  // namespace usercontextservice::webview

namespace usercontextservice::webview {
namespace {

// The state that the client service asks for: each dialog numbered, and how
// it ended, told apart by who ended it.
TEST_F(WebviewTest, StateTellsHowEachDialogEnded) {
  struct Case {
    const char* name;
    std::string url;
    bool close;  // closed on request
    std::string outcome;
    std::string errorHas;
  };
  const Case cases[] = {
      {"the person closed it", "exit:0", false, "declined", ""},
      {"it could not be shown", "exit:3", false, "failed", "code=3"},
      {"closed on request", "wait", true, "closed", ""},
  };
  LogCapture logs;
  Webview w(MakeOptions());
  EXPECT_EQ(w.State().dialog, 0);
  EXPECT_FALSE(w.State().ended);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(w.Open(c.url, false));
    EXPECT_EQ(w.State().dialog, static_cast<int64_t>(i + 1));
    if (c.close) {
      ASSERT_TRUE(WaitListed(w, true));
      EXPECT_TRUE(w.State().open);
      w.Close();
    }
    DialogState st;
    for (int n = 0; n < 3000; ++n) {
      st = w.State();
      if (!st.open && st.ended && st.ended->dialog == static_cast<int64_t>(i + 1)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(st.open);
    ASSERT_TRUE(st.ended);
    EXPECT_EQ(st.ended->dialog, static_cast<int64_t>(i + 1));
    EXPECT_EQ(st.ended->outcome, c.outcome);
    if (c.errorHas.empty()) {
      EXPECT_EQ(st.ended->error, "");
    } else {
      EXPECT_NE(st.ended->error.find(c.errorHas), std::string::npos) << st.ended->error;
    }
  }
}

}  // namespace
}  // namespace usercontextservice::webview
