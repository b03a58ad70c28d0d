/*
 * Runs whole starts in temporary folders and checks the outcome, the files left behind and the
 * log. The helpers give default flags and an existing reader group, so a test changes just the
 * options it is about. Failures are provoked by putting plain files where folders are needed, and
 * runOperations is tested apart with tasks that record their order.
 */
#include "client/freshinstalltasks/freshinstalltasks.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/config/config.hpp"
#include "testing/deploytest/deploytest.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace client::freshinstalltasks {
namespace {

namespace fs = std::filesystem;
using testing_deploytest::TempDir;

// A file that cannot be opened reads as "", so a missing file shows up as a wrong size or value,
// not as an error.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

Flags serving() { return Flags{}; }

// The token's reader group as a group the machine has (this process's own),
// so that running as root makes none on the machine.
internalapikey::ReaderGroupOptions OwnGroup() {
  const struct group* g = ::getgrgid(::getegid());
  return {.name = g ? g->gr_name : "root", .program = "/nonexistent/groupadd"};
}

TEST(FreshInstallTest, FlagsOnTheCommandLine) {
  // Expects the registered defaults, so it holds only when the test program is started without
  // these options.
  Flags f = CurrentFlags();
  EXPECT_EQ(f.serverHost, "");
  EXPECT_EQ(f.serverPort, 9164);
  EXPECT_TRUE(f.genToken);
  EXPECT_TRUE(f.runService);
  EXPECT_FALSE(f.strictSSL);
  for (const char* name : {"serverHost", "serverPort", "genToken", "runService", "strictSSL"}) {
    EXPECT_NE(kit::flag::CommandLine().Lookup(name), nullptr) << name;
  }
}

TEST(FreshInstallTest, MasterTokenIsCreatedOnceAndServingGoesOn) {
  TempDir data;
  auto out = InitialiseCustom(data.Path(), serving(), OwnGroup());
  EXPECT_FALSE(out.exit);
  std::string token = readFile(data.Join(".key.dat"));
  // 32 random bytes in padded base64 take 4 * ((32 + 2) / 3) = 4 * 11 = 44 characters.
  EXPECT_EQ(token.size(), 44u);

  // The file is now there and not empty, so this run touches at most its group and mode.
  out = InitialiseCustom(data.Path(), serving(), OwnGroup());
  EXPECT_FALSE(out.exit);
  EXPECT_EQ(readFile(data.Join(".key.dat")), token) << "an existing token file is never replaced";
}

TEST(FreshInstallTest, NoTokenWithoutGenToken) {
  TempDir data;
  Flags f = serving();
  f.genToken = false;
  EXPECT_FALSE(InitialiseCustom(data.Path(), f, OwnGroup()).exit);
  EXPECT_FALSE(fs::exists(data.Join(".key.dat")));
}

TEST(FreshInstallTest, NotServingWritesTheKnownServerAndExitsWithZero) {
  struct Case {
    std::string name;
    std::string host;
    int port;
    bool strict;
    std::string baseURL;
  };
  const Case cases[] = {
      {"host", "print.example", 9164, true, "https://print.example:9164"},
      {"port is always 9164", "print.example", 631, false, "https://print.example:9164"},
      {"empty host clears the known server", "", 9164, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    // The configuration task rewrites the loaded configuration, so one has to be loaded first.
    ASSERT_FALSE(config::InitialiseCustom(data.Path()));
    auto cfg = config::Current();
    // An old address is saved so that the empty host case can show it being cleared; the other key
    // shows whether a rewrite drops what it does not set.
    cfg.KnownHostBaseURL = "https://old.example:9164";
    cfg.ForceCloudPrintLink = "kept";
    ASSERT_FALSE(config::SaveConfig(cfg));

    testing_logcapture::LogCapture logs;
    Flags f = serving();
    f.runService = false;
    f.serverHost = c.host;
    f.serverPort = c.port;
    f.strictSSL = c.strict;
    auto out = InitialiseCustom(data.Path(), f, OwnGroup());
    EXPECT_TRUE(out.exit);
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(logs.Count("exiting as runService is set to false"), 1u);
    EXPECT_TRUE(fs::exists(data.Join(".key.dat")));

    // Decodes the file from the disk, so a change made in memory alone would not pass.
    auto saved = config::Decode(readFile(config::ConfigFilePath()), config::ConfigFilePath());
    ASSERT_FALSE(saved.err);
    EXPECT_EQ(saved.value.KnownHostBaseURL, c.baseURL);
    EXPECT_EQ(saved.value.StrictSSLCheckingEnabled, c.strict);
    EXPECT_EQ(saved.value.ForceCloudPrintLink, "kept") << "every other key is kept";
  }
}

TEST(FreshInstallTest, FailuresGiveTheirExitCodes) {
  // The token cannot be written below a plain file.
  TempDir work;
  std::ofstream(work.Join("plain")) << "x";
  Flags f = serving();
  testing_logcapture::LogCapture logs;
  // lstat fails with ENOTDIR here, not ENOENT, so the token code logs that and still tries to
  // write, which fails even for root.
  auto out = InitialiseCustom(work.Join("plain/data"), f, OwnGroup());
  EXPECT_TRUE(out.exit);
  EXPECT_EQ(out.exitCode, ExitTokenFailed);
  EXPECT_EQ(logs.Count("failed to generate master token."), 1u);

  // The token task fails first, so the configuration task never runs.
  f.runService = false;
  logs.Clear();
  out = InitialiseCustom(work.Join("plain/data"), f, OwnGroup());
  EXPECT_EQ(out.exitCode, ExitTokenFailed);
  EXPECT_EQ(logs.Count("Updating config file"), 0u);

  // The configuration file cannot be rewritten once its folder is a plain file.
  TempDir data;
  ASSERT_FALSE(config::InitialiseCustom(data.Path()));
  // The token sits in the data folder itself, so the token task still succeeds and the start gets
  // as far as the configuration task.
  fs::remove_all(data.Join("config"));
  std::ofstream(data.Join("config")) << "not a folder";
  logs.Clear();
  out = InitialiseCustom(data.Path(), f, OwnGroup());
  EXPECT_TRUE(out.exit);
  EXPECT_EQ(out.exitCode, ExitConfigUpdateFailed);
  EXPECT_EQ(logs.Count("failed to update config file"), 1u);
}

TEST(FreshInstallTest, RunOperationsStopsAtTheFirstFailure) {
  std::vector<int> ran;
  auto task = [&](int id, int code) -> Task {
    // id and code are copied because they end with the call to task; ran outlives the returned
    // tasks.
    return [&ran, id, code] {
      ran.push_back(id);
      return code;
    };
  };
  auto out = runOperations(true, {task(1, 0), task(2, 7), task(3, 0)});
  EXPECT_TRUE(out.exit);
  EXPECT_EQ(out.exitCode, 7);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  ran.clear();
  out = runOperations(true, {task(1, 0), task(2, 0)});
  EXPECT_FALSE(out.exit);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace client::freshinstalltasks
