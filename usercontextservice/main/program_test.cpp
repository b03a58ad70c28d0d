// The program as the client service starts it, on a private desktop and in a
// private network namespace (it listens on its fixed port), answering the
// client service's own client of its API, with the real sign-in dialog.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "build_paths.hpp"
#include "client/internalapikey/apikey.hpp"
#include "client/usercontextservice/usercontextservice.hpp"
#include "kit/osutils/registry.hpp"
#include "kit/osutils/standin/registry_store.hpp"
#include "kit/osutils/standin/standin.hpp"
#include "testing/desktop/child.hpp"
#include "testing/desktop/desktop.hpp"
#include "testing/desktop/notifications.hpp"
#include "testing/httptest/server.hpp"

namespace usercontextservice::main {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace desktop = ::testing::desktop;
namespace ucs = client::usercontextservice;

constexpr const char* kToken = "master-token-for-the-test";

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies a program into the install folder; the programs find each other and
// desktop.ico beside their own executable.
void Install(const fs::path& from, const fs::path& dir) {
  fs::copy_file(from, dir / from.filename(), fs::copy_options::overwrite_existing);
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(desktop::Start().err) << desktop::Start().err.Text();
    // A folder of its own: in its process namespace every run is process 1.
    std::string tmpl = (fs::path(build_paths::kTestWorkDir) / "ucs-program-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    root_ = tmpl;
    install_ = root_ / "install";
    fs::create_directories(install_);
    Install(build_paths::kUcsProgram, install_);
    Install(build_paths::kAuthpromptProgram, install_);
    fs::copy_file(build_paths::kDesktopIcon, install_ / "desktop.ico");

    // The client service's install folder, named in the registry, holds the master token.
    fs::path client = root_ / "client";
    fs::create_directories(client / "data");
    std::ofstream(client / "data" / ".key.dat") << kToken;
    kit::osutils::standin::FileRegistry registry((root_ / "standin").string());
    ASSERT_FALSE(kit::osutils::SetStringValue(registry, kit::osutils::RegistryRoot::LocalMachine,
                                              "SOFTWARE\\Zentrel Nimbra Print Client", "InstallPath", client.string()));
    appData_ = root_ / "appdata";
    fs::create_directories(appData_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<desktop::Child> StartProgram() {
    auto env = desktop::Child::Environment(
        {"LOCALAPPDATA=" + appData_.string(), "NIMBRA_STANDIN_DIR=" + (root_ / "standin").string()});
    auto child = std::make_unique<desktop::Child>((install_ / fs::path(build_paths::kUcsProgram).filename()).string(),
                                                  std::vector<std::string>{}, env);
    EXPECT_FALSE(child->StartError()) << child->StartError().Text();
    return child;
  }

  std::shared_ptr<ucs::DefaultUserContextService> Client() {
    ucs::Options o;
    o.budget = 20s;
    o.exchangeTimeout = 20s;
    o.stopLimit = 10s;
    o.backoff = [](int) { return kit::Duration(50ms); };
    o.masterToken = [] { return std::string(kToken); };
    return ucs::InitialiseCustom(o);
  }

  fs::path LogFile() const {
    return appData_ / "ZentrelNimbraPrintClient" / "data" / "logs" / "usercontextservice.log";
  }

  fs::path root_, install_, appData_;
};

TEST_F(ProgramTest, AnswersTheClientService) {
  desktop::NotificationServer notifications;
  ASSERT_FALSE(notifications.Error()) << notifications.Error().Text();
  std::atomic<int> pageFetches{0};
  ::testing::httptest::TestServer pages([&](kit::httpserver::ResponseWriter& w, kit::httpserver::Request&) {
    pageFetches++;
    w.Headers().Set("Content-Type", "text/html");
    w.Write("<html><body><form>sign in</form></body></html>");
  });

  auto program = StartProgram();
  auto client = Client();

  auto info = client->GetClientInfo();
  ASSERT_FALSE(info.err) << info.err.Text() << "\n" << program->Output();
  EXPECT_FALSE(info.value.LoggedInUser.Username.empty());
  EXPECT_EQ(info.value.Machine.OS.Arch, "amd64");

  // A balloon with the icon beside the program.
  ASSERT_FALSE(client->Notify("Printers installed", "2 printers are ready"));
  ASSERT_TRUE(notifications.WaitFor(1));
  EXPECT_EQ(notifications.Received()[0].summary, "Printers installed");
  EXPECT_EQ(notifications.Received()[0].body, "2 printers are ready");
  EXPECT_EQ(notifications.Received()[0].imageWidth, 32);

  // The real dialog, once per user, closed on request.
  ASSERT_FALSE(client->OpenAuthPrompt(pages.URL() + "/app"));
  auto window = desktop::WaitForWindow("Sign In");
  ASSERT_TRUE(window) << "--- the log:\n" << Read(LogFile()) << "--- the program's output:\n" << program->Output();
  EXPECT_EQ(window->width, 480);
  EXPECT_EQ(window->height, 520);
  EXPECT_TRUE(window->HasState("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(window->hasIcon);  // desktop.ico beside the programs
  for (int i = 0; i < 1000 && pageFetches == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(pageFetches.load(), 0) << Read(LogFile());
  kit::Error again = client->OpenAuthPrompt(pages.URL() + "/app");
  ASSERT_TRUE(again);
  EXPECT_NE(again.Text().find("the dialog window is already open"), std::string::npos) << again.Text();

  ASSERT_FALSE(client->CloseAuthPrompt());
  // The dialog's lines reach the log once it has ended.
  std::string log;
  for (int i = 0; i < 1000; ++i) {
    log = Read(LogFile());
    if (log.find("initWindow [ width=480 height=520 resizable=false ]") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(log.find("--- authprompt output: ---"), std::string::npos) << log;
  // Relayed as our own DEBUG lines, without the dialog's level tag.
  EXPECT_TRUE(RE2::PartialMatch(log, R"((?m)^DEBUG \S+ initWindow \[ width=480 height=520 resizable=false \])")) << log;
  EXPECT_NE(log.find("Webview: successfully closed webview window"), std::string::npos) << log;
  EXPECT_EQ(log.find("Webview: failed to display webview window."), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed setting up window icon"), std::string::npos) << log;
  EXPECT_NE(log.find("Zentrel Nimbra Print User Context Service running."), std::string::npos);

  // POST "/exit": the program is gone about two seconds later, with code 0.
  ASSERT_FALSE(client->Stop());
  EXPECT_EQ(program->Wait(), 0) << program->Output();
}

TEST_F(ProgramTest, SecondInstanceCannotListenAndEnds) {
  auto first = StartProgram();
  auto client = Client();
  ASSERT_FALSE(client->GetClientInfo().err) << first->Output();
  auto second = StartProgram();
  EXPECT_EQ(second->Wait(), 1);
  ASSERT_FALSE(client->Stop());
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_NE(Read(LogFile()).find("Server: the user context server exit with error. Exit the application"),
            std::string::npos);
}

// The client service starts the program as the session's user, another
// account than its own, with the token's reader group: the program reads the
// master token through that group and answers.
TEST_F(ProgramTest, ServesAsTheSessionUserThroughTheTokenGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const gid_t readers = 4242422;  // no group of the machine: only the program gets it

  // The client service's own token, made as it makes it (the start below
  // gives the program the group the token was given); every folder on the
  // way is passable, the data folder only by the reader group.
  fs::path data = root_ / "client" / "data";
  fs::remove(data / ".key.dat");
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  for (const fs::path& p : {root_, root_ / "client", install_}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  ASSERT_FALSE(client::internalapikey::GenerateAPIKeyCustom(data.string(), readers).err);
  ASSERT_FALSE(client::internalapikey::InitialiseCustom(data.string()));
  const std::string token = client::internalapikey::Get();

  // The stand-in's active session belongs to nobody.
  fs::path standin = root_ / "standin";
  ASSERT_FALSE(kit::osutils::standin::WriteSessions(standin.string(), {{1, "Console", nobody->pw_name}}));
  // The machine's state is readable by every account, as the registry is.
  fs::permissions(standin, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  for (auto& entry : fs::recursive_directory_iterator(standin)) {
    auto add = entry.is_directory() ? fs::perms::others_read | fs::perms::others_exec : fs::perms::others_read;
    fs::permissions(entry.path(), add, fs::perm_options::add);
  }
  ASSERT_EQ(setenv(kit::osutils::standin::kDirVariable, standin.c_str(), 1), 0);

  ucs::Options o;
  o.budget = 20s;
  o.exchangeTimeout = 20s;
  o.waitSleep = 100ms;
  o.stopLimit = 10s;
  o.backoff = [](int) { return kit::Duration(50ms); };
  o.masterToken = [token] { return token; };
  o.launcher.executablePath = [this] { return kit::Result<std::string>((install_ / "nimbra-print-client").string()); };
  auto client = ucs::InitialiseCustom(o);

  auto info = client->Start();
  ASSERT_FALSE(info.err) << info.err.Text() << "\n" << Read(standin / "consoles" / "session-1.log");
  EXPECT_EQ(info.value.LoggedInUser.Username, nobody->pw_name);
  auto links = client->GetCloudPrintLinks();
  EXPECT_FALSE(links.err) << links.err.Text();
  auto printers = client->GetInstalledPrinters();
  EXPECT_FALSE(printers.err) << printers.err.Text();
  EXPECT_FALSE(client->SaveToken("https://srv.example:9164", "remember"));
  EXPECT_EQ(client->GetToken("https://srv.example:9164").token, "remember");
  ASSERT_FALSE(client->Stop());
}

}  // namespace
}  // namespace usercontextservice::main
