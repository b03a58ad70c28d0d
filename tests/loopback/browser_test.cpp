// A web page that the user opens in a browser on the same machine tries to
// drive the loopback servers: the web and API server (sign-in credentials and
// cloud print links), the IPP listener (print jobs) and the user context API.
// The servers run in this process on free ports; the page and the browser
// (headless Chromium) are driven by hostile_page.mjs.
#include <gtest/gtest.h>

#include <any>
#include <iostream>
#include <filesystem>
#include <mutex>
#include <thread>

#include "build_paths.hpp"
#include "client/auth/repo/logincredentials.hpp"
#include "client/event/event.hpp"
#include "client/server/server.hpp"
#include "kit/base/format.hpp"
#include "kit/osutils/testdir_test.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/process/process.hpp"
#include "tests/ippprinter/fileprintsys.hpp"
#include "usercontextservice/auth/auth.hpp"
#include "usercontextservice/cloudprintlinks/cloudprintlinks.hpp"
#include "usercontextservice/dataprotection/standin/keyfile.hpp"
#include "usercontextservice/printers/printers.hpp"
#include "usercontextservice/zthttp/zthttp.hpp"

namespace {

using namespace std::chrono_literals;
namespace ucs = usercontextservice;

constexpr const char* kToken = "a-master-token-of-44-characters-for-the-test=";

struct Published {
  std::mutex mu;
  std::vector<client::event::PrintJobCredentialsReceived> credentials;
  std::vector<client::event::CloudPrintLinkReceived> links;
  int other = 0;
};

// Runs the page's script to its end; its output is what the browser saw.
testing::process::CommandRun RunScript(const std::vector<std::string>& env) {
  std::string cmd;
  for (const auto& e : env) cmd += e + " ";
  cmd += kit::Sprintf("%s %s %s 2>&1", NODE_PROGRAM, build_paths::kHostileScript, build_paths::kBrowserModule);
  return testing::process::RunCommand(cmd);
}

TEST(HostilePage, CanNeitherSignInNorPrintNorStoreAnything) {
  testing_logcapture::LogCapture logs;
  kit::osutils::TestDir dir;
  client::auth::repo::LoginCredentialsStore().Clear();

  // The web and API server, with the embedded sign-in page.
  Published published;
  client::server::Options so;
  so.address = "127.0.0.1:0";
  so.publish = [&](std::any e) {
    std::lock_guard lock(published.mu);
    if (auto* c = std::any_cast<client::event::PrintJobCredentialsReceived>(&e)) {
      published.credentials.push_back(*c);
    } else if (auto* l = std::any_cast<client::event::CloudPrintLinkReceived>(&e)) {
      published.links.push_back(*l);
    } else {
      published.other++;
    }
  };
  client::server::UIServer web(so);
  ASSERT_FALSE(web.Start());

  // The IPP listener's handler over a back end that keeps every document.
  // The serving task is joined after the printer has closed, whatever fails.
  std::jthread printing;
  std::filesystem::create_directories(dir / "jobs");
  tests::ippprinter::TestPrinter printer(dir / "jobs");
  ASSERT_FALSE(printer.Listen());
  printing = std::jthread([&] { (void)printer.Serve(); });

  // The user context API with real stores.
  auto protector = std::make_shared<ucs::dataprotection::standin::KeyFileProtector>(dir / "key");
  ucs::auth::Store tokens{protector};
  tokens.Initialise(dir.path);
  ucs::printers::Store printerStore;
  printerStore.Initialise(dir.path);
  ucs::cloudprintlinks::Store links{dir / "cloudprintlinks.json", protector};
  std::atomic<int> notified{0}, commands{0};
  ucs::zthttp::Options uo;
  uo.port = 0;
  uo.masterToken = [] { return kit::Result<std::string>(std::string(kToken)); };
  uo.notify = [&](const std::string&, const std::string&) {
    notified++;
    return kit::Error();
  };
  uo.runCommand = [&](const std::string&, const std::vector<std::string>&, kit::Duration) {
    commands++;
    return kit::Result<ucs::command::CmdResult>(ucs::command::CmdResult{});
  };
  uo.updaterPath = dir / "zt-printer-updater";
  uo.tokens = &tokens;
  uo.printers = &printerStore;
  uo.links = &links;
  uo.exitProcess = [](int code) { ADD_FAILURE() << "exit " << code; };
  ucs::zthttp::Server api(uo);
  ASSERT_FALSE(api.Listen());
  api.Start();

  auto run = RunScript({
      kit::Sprintf("WEB_PORT=%d", web.Port()),
      kit::Sprintf("IPP_PORT=%d", printer.Port()),
      kit::Sprintf("UCS_PORT=%d", api.Port()),
      kit::Sprintf("UCS_TOKEN=%s", kToken),
  });
  EXPECT_EQ(run.exitCode, 0);
  std::cout << run.output;

  // Only the real page's sign-in went through, once.
  {
    std::lock_guard lock(published.mu);
    ASSERT_EQ(published.credentials.size(), 1u) << run.output;
    EXPECT_EQ(published.credentials[0].Username, "alice");
    EXPECT_EQ(published.credentials[0].Password, "s3cret");
    EXPECT_EQ(published.credentials[0].JobID, "");
    EXPECT_TRUE(published.links.empty());
    EXPECT_EQ(published.other, 0);
  }
  EXPECT_EQ(client::auth::repo::LoginCredentialsStore().Get().Username, "");
  // Only the local client's job reached the printer.
  EXPECT_EQ(printer.Backend().Documents().size(), 1u) << run.output;
  auto stored = links.GetLinks();
  ASSERT_FALSE(stored.err);
  EXPECT_TRUE(stored.value.empty());
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(commands, 0);
  // The page's requests did arrive, and were refused before anything was read.
  EXPECT_GE(logs.Count("UIServer: request refused: 403 Forbidden: cross-origin request"), 1u);
  EXPECT_GE(logs.Count("UIServer: request refused: 403 Forbidden: not a loopback host"), 1u);
  EXPECT_GE(logs.Count("IPP listener: request refused: 403 Forbidden: cross-origin request"), 1u);
  EXPECT_GE(logs.Count("Server: request refused: 403 Forbidden: cross-origin request"), 1u);
  EXPECT_EQ(logs.AllText().find("attacker-password"), std::string::npos);
}

}  // namespace
