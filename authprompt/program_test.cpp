// The authprompt program as the user context service runs it: a real child
// process on a private X server, showing a page of a loopback test server.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

#include "build_paths.hpp"
#include "client/server/frontend/staticfs.hpp"
#include "client/server/server.hpp"
#include "testing/desktop/child.hpp"
#include "testing/desktop/desktop.hpp"
#include "testing/desktop/screenshot.hpp"
#include "testing/httptest/server.hpp"
#include "testing/process/process.hpp"

namespace authprompt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace desktop = ::testing::desktop;

// A process's line of /proc/<pid>/stat; empty when it is gone.
std::string StatLine(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return line;
}

// The process and its children.
std::vector<pid_t> Processes(pid_t parent) {
  std::vector<pid_t> out{parent};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = StatLine(std::stoi(name));
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    if (std::atoi(line.c_str() + close + 4) == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// "pid (name) state wchan" of a process.
std::string ProcessLine(pid_t pid) {
  std::string line = StatLine(pid);
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 3 > line.size()) return std::to_string(pid) + " gone\n";
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return line.substr(0, close + 3) + " " + where + "\n";
}

// The sign-in page and a page the server does not have.
class PageServer {
 public:
  PageServer()
      : server_([this](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) {
          if (r.path == "/app") {
            fetched_++;
            w.Headers().Set("Content-Type", "text/html");
            w.Write("<html><head><title>Sign in</title></head><body><form>user</form></body></html>");
            return;
          }
          w.WriteHeader(404);
          w.Write("not here");
        }) {}
  std::string URL(const std::string& path) const { return server_.URL() + path; }
  bool WaitFetched(int times = 1) const {
    for (int i = 0; i < 1500 && fetched_ < times; ++i) std::this_thread::sleep_for(10ms);
    return fetched_ >= times;
  }
  int Fetched() const { return fetched_; }

 private:
  std::atomic<int> fetched_{0};
  ::testing::httptest::TestServer server_;
};

class AuthpromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(desktop::Start().err) << desktop::Start().err.Text();
    appData_ = fs::temp_directory_path() / ("authprompt-program-" + std::to_string(getpid()));
    fs::create_directories(appData_ / "ZentrelNimbraPrintClient" / "data" / "logs");
  }
  void TearDown() override { fs::remove_all(appData_); }

  std::unique_ptr<desktop::Child> Start(const std::vector<std::string>& args, bool withDisplay = true) {
    std::vector<std::string> changes{"LOCALAPPDATA=" + appData_.string()};
    if (!withDisplay) changes.push_back("DISPLAY");
    auto child =
        std::make_unique<desktop::Child>(build_paths::kAuthpromptProgram, args, desktop::Child::Environment(changes));
    EXPECT_FALSE(child->StartError()) << child->StartError().Text();
    return child;
  }

  // What tells why a dialog did not do what was waited for: whether it still
  // runs, its output and log file, its processes and the windows on the screen.
  std::string Explain(desktop::Child& dialog) {
    std::string out;
    auto ended = dialog.Wait(0ms);
    out += ended ? "the dialog ended with " + std::to_string(*ended) + "\n" : "the dialog runs\n";
    out += "--- its output:\n" + dialog.Output();
    std::ifstream log(appData_ / "ZentrelNimbraPrintClient" / "data" / "logs" / "authprompt.log");
    out += "--- its log file:\n" + std::string(std::istreambuf_iterator<char>(log), {});
    out += "--- its processes (pid, name, state, where it waits):\n";
    for (pid_t p : Processes(dialog.Pid())) out += ProcessLine(p);
    out += "--- the top-level windows:\n";
    for (const auto& w : desktop::TopLevelWindows()) {
      out += std::to_string(w.id) + " pid=" + std::to_string(w.pid) + " \"" + w.title + "\" " +
             (w.mapped ? "mapped " : "unmapped ") + std::to_string(w.width) + "x" + std::to_string(w.height) + "\n";
    }
    return out;
  }

  fs::path appData_;
};

TEST_F(AuthpromptTest, AsTheLauncherStartsIt) {
  PageServer pages;
  auto dialog = Start({"-url", pages.URL("/app"), "-h", "520", "-w", "480", "-title", "Sign In launcher"});
  auto window = desktop::WaitForWindow("Sign In launcher");
  ASSERT_TRUE(window) << Explain(*dialog);
  EXPECT_EQ(window->pid, dialog->Pid());
  EXPECT_EQ(window->width, 480);
  EXPECT_EQ(window->height, 520);
  EXPECT_TRUE(window->HasState("_NET_WM_STATE_ABOVE"));
  // Without the sizing border it can neither shrink nor grow.
  EXPECT_EQ(window->minWidth, 480);
  EXPECT_EQ(window->minHeight, 520);
  EXPECT_EQ(window->maxWidth, 480);
  EXPECT_EQ(window->maxHeight, 520);
  EXPECT_TRUE(pages.WaitFetched()) << Explain(*dialog);
  EXPECT_TRUE(dialog->WaitForOutput("DEBUG Navigated to URL [ URL=" + pages.URL("/app") + " ]")) << Explain(*dialog);

  // The user clicks the close box.
  ASSERT_FALSE(desktop::RequestClose(window->id));
  EXPECT_EQ(dialog->Wait(), 0) << dialog->Output();
  std::string out = dialog->Output();
  EXPECT_NE(out.find("INFO  initWindow [ width=480 height=520 resizable=false ]"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO  hWnd [ window=" + std::to_string(window->id) + " ]"), std::string::npos);
  EXPECT_NE(out.find("INFO  SetWindowPos [ b=true ]"), std::string::npos);
  // No icon beside the program here: logged, and the window has none of its own.
  EXPECT_NE(out.find("ERROR Failed setting up window icon"), std::string::npos);
  EXPECT_FALSE(window->hasIcon);
  EXPECT_TRUE(fs::exists(appData_ / "ZentrelNimbraPrintClient" / "data" / "logs" / "authprompt.log"));
}

// The browser's page processes that the dialog started (children whose program is WebKitWebProcess).
std::vector<pid_t> PageProcesses(pid_t dialog) {
  std::vector<pid_t> out;
  for (pid_t p : Processes(dialog)) {
    std::error_code ec;
    if (p != dialog && fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).filename() == "WebKitWebProcess" &&
        !ec) {
      out.push_back(p);
    }
  }
  return out;
}

// A page process that dies (a crash, the machine short of memory) must not
// leave the person a blank window: the page comes back in a new one.
TEST_F(AuthpromptTest, APageProcessThatDiesIsReplaced) {
  PageServer pages;
  auto dialog = Start({"-url", pages.URL("/app"), "-title", "Sign In page process"});
  ASSERT_TRUE(dialog->WaitForOutput("DEBUG Navigated to URL [ URL=" + pages.URL("/app") + " ]")) << dialog->Output();
  auto before = PageProcesses(dialog->Pid());
  ASSERT_FALSE(before.empty()) << "no page process of the dialog\n" << dialog->Output();
  int fetched = pages.Fetched();
  for (pid_t p : before) ::kill(p, SIGKILL);
  EXPECT_TRUE(dialog->WaitForOutput("ERROR Browser process failed [ URL=" + pages.URL("/app") + " reason=crashed ]"))
      << dialog->Output();
  EXPECT_TRUE(pages.WaitFetched(fetched + 1)) << dialog->Output();
  auto window = desktop::WaitForWindow("Sign In page process");
  ASSERT_TRUE(window) << dialog->Output();
  ASSERT_FALSE(desktop::RequestClose(window->id));
  EXPECT_EQ(dialog->Wait(), 0) << dialog->Output();
}

TEST_F(AuthpromptTest, ResizableCannotShrinkBelowItsSize) {
  PageServer pages;
  auto dialog = Start({"-url", pages.URL("/app"), "-h", "520", "-w", "480", "-title", "Sign In resizable", "-resizable",
                       "-icon", build_paths::kDesktopIcon});
  auto window = desktop::WaitForWindow("Sign In resizable");
  ASSERT_TRUE(window) << dialog->Output();
  EXPECT_TRUE(window->hasIcon);
  EXPECT_EQ(window->minWidth, 480);
  EXPECT_EQ(window->minHeight, 520);
  EXPECT_EQ(window->maxWidth, 0);
  EXPECT_EQ(window->maxHeight, 0);
  ::kill(dialog->Pid(), SIGINT);
  EXPECT_EQ(dialog->Wait(), 3) << "a signal is not the person's close";
  EXPECT_NE(dialog->Output().find("DEBUG Signal received [ signal=interrupt ]"), std::string::npos) << dialog->Output();
}

TEST_F(AuthpromptTest, WithoutArgumentsAnEmptyPageUntilTerminated) {
  auto dialog = Start({"-log-timestamps"});
  auto window = desktop::WaitForWindow("Sign In");
  ASSERT_TRUE(window) << dialog->Output();
  EXPECT_EQ(window->width, 440);
  EXPECT_EQ(window->height, 480);
  ::kill(dialog->Pid(), SIGTERM);
  EXPECT_EQ(dialog->Wait(), 3);
  std::string out = dialog->Output();
  EXPECT_TRUE(RE2::PartialMatch(out, R"((?m)^ERROR \d{4}-\d\d-\d\d-\d\d:\d\d:\d\d url cannot be empty)")) << out;
  EXPECT_TRUE(RE2::PartialMatch(out, R"((?m)^DEBUG \S+ Signal received \[ signal=terminated \])")) << out;
}

TEST_F(AuthpromptTest, MissingPageIsANavigationError) {
  PageServer pages;
  auto dialog = Start({"-url", pages.URL("/gone"), "-title", "Sign In missing"});
  // Logged as the page arrives; the window stays open until it is asked to close.
  EXPECT_TRUE(dialog->WaitForOutput("ERROR Navigation error [ URL=" + pages.URL("/gone") + " status=404 ]"))
      << dialog->Output();
  EXPECT_FALSE(dialog->Wait(0ms));
  ::kill(dialog->Pid(), SIGTERM);
  EXPECT_EQ(dialog->Wait(), 3);
}

// The embedded page's files, noting which ones the dialog asked for.
class WatchedFiles final : public client::util::webutil::FileSystem {
 public:
  kit::Result<std::shared_ptr<client::util::webutil::File>> Open(std::string_view name) override {
    {
      std::lock_guard lock(mu_);
      opened_.emplace_back(name);
    }
    return page_->Open(name);
  }
  bool WaitOpened(const std::string& prefix, const std::string& suffix) {
    for (int i = 0; i < 1500; ++i) {
      {
        std::lock_guard lock(mu_);
        for (const auto& n : opened_) {
          if (n.starts_with(prefix) && n.ends_with(suffix)) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::shared_ptr<client::server::frontend::_escStaticFS> page_ = client::server::frontend::FS();
  std::mutex mu_;
  std::vector<std::string> opened_;
};

// The real sign-in page from the client service's web server, at each address
// the dialog may be opened or reloaded at: rendered by the dialog's engine in
// the brand's colours, with the message the address calls for.
TEST_F(AuthpromptTest, ShowsTheSignInPage) {
  auto files = std::make_shared<WatchedFiles>();
  client::server::Options o;
  o.address = "127.0.0.1:0";
  o.publish = [](std::any) {};
  o.files = files;
  client::server::UIServer server(std::move(o));
  ASSERT_FALSE(server.Start());
  fs::create_directories(build_paths::kScreenshotDir);

  constexpr uint32_t kGreen = 0x25aa27, kNoticeBackground = 0xfff4e5, kErrorRed = 0xc62828;
  struct Case {
    const char* name;
    std::string address;
    bool notice, error;
  };
  const Case cases[] = {
      {"signin", "/app", false, false},
      {"reload-login", "/app/login", false, true},
      {"reload-error", "/app/error", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string title = std::string("Sign In ") + c.name;
    std::string url = "http://" + server.Addr() + c.address;
    auto dialog = Start({"-url", url, "-h", "520", "-w", "480", "-title", title});
    auto window = desktop::WaitForWindow(title);
    ASSERT_TRUE(window) << Explain(*dialog);
    // The page's scripts ran: they fetched the locale's table and the typeface.
    EXPECT_TRUE(files->WaitOpened("/static/js/en.", ".js")) << Explain(*dialog);
    EXPECT_TRUE(files->WaitOpened("/static/media/barlow", ".woff2")) << Explain(*dialog);
    // Drawn once the bar's green line and the logo's tile are on the screen.
    kit::Result<desktop::Image> shot;
    for (int i = 0; i < 300; ++i) {
      shot = desktop::Capture(window->id);
      if (!shot.err && shot.value.Count(kGreen, 3) >= 1500 &&
          (!c.notice || shot.value.Count(kNoticeBackground, 2) > 2000) &&
          (!c.error || shot.value.Count(kErrorRed, 40) > 30)) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(shot.err) << shot.err.Text() << "\n" << Explain(*dialog);
    EXPECT_FALSE(desktop::SavePNG(shot.value, std::string(build_paths::kScreenshotDir) + "/dialog-" + c.name + ".png"));
    EXPECT_GE(shot.value.Count(kGreen, 3), 1500u) << Explain(*dialog);
    EXPECT_EQ(shot.value.Count(kNoticeBackground, 2) > 2000, c.notice);
    EXPECT_EQ(shot.value.Count(kErrorRed, 40) > 30, c.error);
    EXPECT_TRUE(dialog->WaitForOutput("DEBUG Navigated to URL [ URL=" + url + " ]")) << dialog->Output();
    EXPECT_EQ(dialog->Output().find("Navigation error"), std::string::npos) << dialog->Output();
    ASSERT_FALSE(desktop::RequestClose(window->id));
    EXPECT_EQ(dialog->Wait(), 0) << dialog->Output();
  }
}

TEST_F(AuthpromptTest, ExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool display;
    int code;
    const char* output;
  };
  const Case cases[] = {
      {"height without a value", {"-h"}, true, 2, "flag needs an argument: -h"},
      {"undefined flag", {"-width", "3"}, true, 2, "flag provided but not defined: -width"},
      {"help", {"-help"}, true, 0, "url to display."},
      {"no display", {"-url", "http://127.0.0.1:1/app"}, false, 1, "ERROR Failed to create new mainWindow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = Start(c.args, c.display);
    EXPECT_EQ(dialog->Wait(), c.code);
    EXPECT_NE(dialog->Output().find(c.output), std::string::npos) << dialog->Output();
  }
}

// A display that goes away under the shown window: the dialog broke, which
// its code tells apart from a window that could not be made (1) and from the
// person's close (0).
TEST_F(AuthpromptTest, LostDisplayHasACodeOfItsOwn) {
  auto x = ::testing::process::SpawnAnnouncing({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-nolisten", "unix",
                                                "-noreset", "-nolock", "-screen", "0", "800x600x24"});
  ASSERT_FALSE(x.err) << x.err.Text();
  // On that display of its own, not the shared one.
  auto child = std::make_unique<desktop::Child>(
      build_paths::kAuthpromptProgram, std::vector<std::string>{"-url", "http://127.0.0.1:1/app"},
      desktop::Child::Environment({"LOCALAPPDATA=" + appData_.string(), "DISPLAY=:" + x.value.announced}));
  ASSERT_FALSE(child->StartError()) << child->StartError().Text();
  EXPECT_TRUE(child->WaitForOutput("INFO  SetWindowPos [ b=true ]")) << child->Output();
  ::testing::process::Stop(x.value);
  EXPECT_EQ(child->Wait(), 4) << child->Output();
  EXPECT_NE(child->Output().find("ERROR Lost the connection to the display"), std::string::npos) << child->Output();
}

}  // namespace
}  // namespace authprompt
