#include "kit/osutils/standin/system.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

#include "kit/osutils/sysinfo.hpp"
#include "kit/osutils/testdir_test.hpp"
#include "kit/osutils/win/errno.hpp"

namespace kit::osutils::standin {
namespace {

// The order of the members matters: sys is built from dir.path, so dir must be constructed first
// and destroyed last.
struct SystemTest : ::testing::Test {
  TestDir dir;
  System sys{dir.path};

  // An ASSERT here ends only this helper, not the calling test. SetStringValue returns an Error,
  // which converts to false on success.
  void SetSetting(const char* name, const std::string& value) {
    ASSERT_FALSE(SetStringValue(sys.registry(), RegistryRoot::CurrentUser, kInternetSettingsKey, name, value));
  }
  void TearDown() override {
    EXPECT_EQ(sys.OpenHandles(), 0u);
    EXPECT_EQ(sys.OpenTexts(), 0u);
  }
};

TEST_F(SystemTest, InterfacesOfThisMachine) {
  auto ifaces = sys.Interfaces();
  ASSERT_FALSE(ifaces.err);
  auto lo = std::find_if(ifaces.value.begin(), ifaces.value.end(), [](const NetInterface& i) { return i.Loopback; });
  ASSERT_NE(lo, ifaces.value.end());
  auto addrs = sys.InterfaceAddrs(*lo);
  ASSERT_FALSE(addrs.err);
  EXPECT_TRUE(
      std::any_of(addrs.value.begin(), addrs.value.end(), [](const IPNet& n) { return n.String() == "127.0.0.1/8"; }));
  // Whatever the machine has, loopback addresses never count as external.
  auto nets = GetExternalInterfaceIPNet(sys);
  // rfind with start 0 can match only at the beginning, so a result of 0 means the text starts
  // with "127.".
  ASSERT_FALSE(nets.err);
  for (const auto& n : nets.value) EXPECT_NE(n.IPString().rfind("127.", 0), 0u);
}

TEST_F(SystemTest, ArchitectureCodes) {
  struct Case {
    const char* machine;
    uint16_t want;
  } cases[] = {{"x86_64", 9}, {"aarch64", 12}, {"armv7l", 5}, {"ia64", 6}, {"i686", 0}, {"riscv64", 0xFFFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(ArchitectureCode(c.machine), c.want);
  }
  // This holds even on a machine with an unlisted architecture, because 0xFFFF maps to the name
  // "unknown" without an error.
  EXPECT_FALSE(GetOSArch(sys).err);
}

TEST_F(SystemTest, VersionFromTheOSReleaseFile) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // written at the paths, in order; "" leaves one missing
    std::string wantName, wantVersion;
  } cases[] = {
      {"the pretty name",
       {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"},
       "Debian GNU/Linux 12 (bookworm)",
       "12"},
      {"name and version when there is no pretty name", {"NAME=Fedora\nVERSION_ID=41\n"}, "Fedora 41", "41"},
      {"the second place when the first is missing",
       {"", "# a comment\nPRETTY_NAME='Arch Linux'\nID=arch\n"},
       "Arch Linux",
       ""},
      {"a file without names", {"ID=minimal\n"}, "Linux", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all cases, so the paths of the previous case have to go first.
    sys.osReleasePaths.clear();
    for (size_t i = 0; i < c.files.size(); ++i) {
      std::string path = dir / ("os-release-" + std::to_string(i));
      // The file names repeat from case to case. Without the removal, a case that leaves its first
      // file missing would read the one an earlier case wrote.
      std::filesystem::remove(path);
      if (!c.files[i].empty()) std::ofstream(path) << c.files[i];
      sys.osReleasePaths.push_back(path);
    }
    auto v = GetOSVersionInfo(sys, sys.registry());
    EXPECT_EQ(v.value.OSName, c.wantName);
    EXPECT_EQ(v.value.OSVersion, c.wantVersion);
    EXPECT_FALSE(v.value.IsServer);
  }

  // Without any file the kernel names the system, never Windows.
  sys.osReleasePaths = {dir / "missing"};
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  auto v = GetOSVersionInfo(sys, sys.registry());
  EXPECT_EQ(v.value.OSName, std::string(u.sysname) + " " + u.release);
  EXPECT_EQ(v.value.OSVersion, u.release);

  // A Windows product name in the registry still wins.
  ASSERT_FALSE(SetStringValue(sys.registry(), RegistryRoot::LocalMachine,
                              "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName", "Windows 10 Pro"));
  // The os-release path still points at a missing file, but the registry is asked first, so that
  // no longer matters.
  EXPECT_EQ(GetOSVersionInfo(sys, sys.registry()).value.OSVersion, "10 Pro");
}

TEST(ParseOSRelease, QuotingAndMalformedLines) {
  auto f = ParseOSRelease(
      "A=plain\nB=\"with \\\"escaped\\\" quote\"\nC='single'\n  D = no\nE=\"unclosed\n#F=comment\nG=\n"
      "H=\"trailing\" junk\nI=\"spaced\"   \r\n");
  std::map<std::string, std::string> want = {
      {"A", "plain"}, {"B", "with \"escaped\" quote"}, {"C", "single"}, {"G", ""}, {"I", "spaced"}};
  EXPECT_EQ(f, want);
}

TEST_F(SystemTest, ProxiesFromTheStandinSettings) {
  EXPECT_EQ(GetHTTPProxies(sys).value, std::vector<std::string>{});

  SetSetting("AutoConfigURL", "http://wpad.corp/proxy.pac");
  auto notLoaded = GetHTTPProxies(sys);
  // The script is configured, but no AutoConfigProxy value exists yet, so the failure has to reach
  // the caller.
  EXPECT_EQ(notLoaded.err, win::Errno(win::ErrorWinHttpUnableToDownloadScript));
  // A direct connection gives one empty entry, unlike the empty list for no configuration at all.
  SetSetting("AutoConfigProxy", "");
  EXPECT_EQ(GetHTTPProxies(sys).value, std::vector<std::string>{""});
  SetSetting("AutoConfigProxy", "pac.corp:8080");
  EXPECT_EQ(GetHTTPProxies(sys).value, std::vector<std::string>{"pac.corp:8080"});

  // The script settings are still present here, so this shows that a fixed proxy list takes
  // precedence over them.
  SetSetting("ProxyServer", "http=p.corp:80;https=p.corp:443");
  SetSetting("ProxyOverride", "<local>");
  EXPECT_EQ(GetHTTPProxies(sys).value, (std::vector<std::string>{"p.corp:80", "p.corp:443"}));
}

}  // namespace
}  // namespace kit::osutils::standin
