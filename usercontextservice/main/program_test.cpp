// The program as the client service starts it, on a private desktop and in a
// private network namespace (it listens on its fixed port), answering the
// client service's own client of its API, with the real sign-in dialog.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/usercontextservice/usercontextservice.hpp"
#include "kit/osutils/registry.hpp"
#include "kit/osutils/standin/registry_store.hpp"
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
    std::string tmpl = (fs::path(TEST_WORK_DIR) / "ucs-program-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    root_ = tmpl;
    install_ = root_ / "install";
    fs::create_directories(install_);
    Install(UCS_PROGRAM, install_);
    Install(AUTHPROMPT_PROGRAM, install_);
    fs::copy_file(DESKTOP_ICON, install_ / "desktop.ico");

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
    auto child = std::make_unique<desktop::Child>((install_ / fs::path(UCS_PROGRAM).filename()).string(),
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
  ASSERT_TRUE(window) << Read(LogFile());
  EXPECT_EQ(window->width, 480);
  EXPECT_EQ(window->height, 520);
  EXPECT_TRUE(window->HasState("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(window->hasIcon);  // desktop.ico beside the programs
  for (int i = 0; i < 1000 && pageFetches == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(pageFetches.load(), 0);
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

}  // namespace
}  // namespace usercontextservice::main
