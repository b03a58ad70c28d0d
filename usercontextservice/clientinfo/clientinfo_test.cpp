/*
 * Checks how the client record is put together, using a fake system for the interfaces, a
 * file-backed registry for the OS name and fixed functions for host and user. The fixture's
 * Sources method bundles these, and each test then changes only the input it is about. Covered are
 * the wire and printed forms, the cutting of the user name, the address fallback and the two
 * errors that make Get fail. The last test uses the real machine and the package's replaceable
 * functions instead of the fake.
 */
#include "usercontextservice/clientinfo/clientinfo.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/osutils/standin/registry_store.hpp"
#include "kit/osutils/testdir_test.hpp"
#include "usercontextservice/storeutil/storeutil.hpp"

namespace {

using namespace usercontextservice;
using kit::osutils::IPNet;
using kit::osutils::NetInterface;

// A machine with the interfaces and addresses a test gives it; nothing else works.
struct FakeSystem final : kit::osutils::SystemAPI {
  // Kept in the order the system would report, because the address fallback preserves that order.
  std::vector<std::pair<NetInterface, std::vector<IPNet>>> interfaces;
  // Makes Interfaces fail, which takes away both the external addresses and the fallback.
  bool listFails = false;

  kit::Result<std::vector<NetInterface>> Interfaces() override {
    if (listFails) return kit::Error::New("no interface list");
    std::vector<NetInterface> out;
    for (const auto& [i, _] : interfaces) out.push_back(i);
    return out;
  }
  kit::Result<std::vector<IPNet>> InterfaceAddrs(const NetInterface& iface) override {
    for (const auto& [i, addrs] : interfaces) {
      // Interfaces are matched by Index alone, so a test must give each one its own number; with a
      // duplicate the first would answer for both.
      if (i.Index == iface.Index) return addrs;
    }
    return kit::Error::New("no such interface");
  }
  void GetNativeSystemInfo(kit::osutils::SystemInfoSafe* info) override { *info = {}; }
  // RtlGetVersion signals success with 0, so 1 means that no version is available. The OS name
  // expected in the first test therefore has to come from the registry.
  uint32_t RtlGetVersion(kit::osutils::OSVersionInfoExW*) override { return 1; }
  bool IsOS(uint32_t) override { return false; }
  kit::Error WinHttpGetIEProxyConfigForCurrentUser(kit::osutils::WinHttpCurrentUserIEProxyConfig*) override {
    return kit::Error::New("none");
  }
  kit::Error WinHttpGetProxyForUrl(kit::osutils::win::RawHandle, const char16_t*,
                                   const kit::osutils::WinHttpAutoProxyOptions*,
                                   kit::osutils::WinHttpProxyInfo*) override {
    return kit::Error::New("none");
  }
  kit::Result<kit::osutils::win::RawHandle> WinHttpOpen(const char16_t*, uint32_t, const char16_t*, const char16_t*,
                                                        uint32_t) override {
    return kit::Error::New("none");
  }
  kit::Error WinHttpSetTimeouts(kit::osutils::win::RawHandle, int32_t, int32_t, int32_t, int32_t) override {
    return kit::Error::New("none");
  }
  kit::Error WinHttpCloseHandle(kit::osutils::win::RawHandle) override { return kit::Error::New("none"); }
  void GlobalFree(void*) override {}
};

IPNet V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {{a, b, c, d}, {255, 255, 255, 0}}; }
// The same address in its 16-byte IPv6-mapped form, which must be recognised as IPv4 and printed
// in dotted decimal.
IPNet Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}, std::vector<uint8_t>(16, 0xFF)};
}
// The address ::1, a true IPv6 address that must not show up in any list.
IPNet V6Loopback() { return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::vector<uint8_t>(16, 0xFF)}; }

struct ClientInfoTest : testing::Test {
  kit::osutils::TestDir dir;
  // Built from dir.path, so it has to be declared after dir.
  kit::osutils::standin::FileRegistry registry{dir.path};
  FakeSystem sys;

  clientinfo::Sources Sources(std::string host, std::string user) {
    clientinfo::Sources s;
    // The lambdas capture by value because host and user are gone once this method returns. The
    // two pointers below refer to the fixture, which outlives the test body.
    s.hostname = [host] { return kit::Result<std::string>(host); };
    s.currentUser = [user] { return kit::Result<std::string>(user); };
    s.system = &sys;
    s.registry = &registry;
    return s;
  }
};

TEST_F(ClientInfoTest, RecordFromTheMachineInTheWireForm) {
  ASSERT_FALSE(kit::osutils::SetStringValue(registry, kit::osutils::RegistryRoot::LocalMachine,
                                            "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName",
                                            "Windows 11 Pro"));
  sys.interfaces = {{{1, "lo", true, true}, {V4(127, 0, 0, 1)}},
                    {{2, "eth0", true, false}, {V4(192, 168, 1, 7), V6Loopback()}},
                    {{3, "wlan0", true, false}, {V4(10, 0, 0, 5)}},
                    {{4, "eth1", false, false}, {V4(172, 16, 0, 1)}}};
  auto info = clientinfo::Get(Sources("DESK-1", "CORP\\Alice"));
  ASSERT_FALSE(info.err) << info.err.Text();
  // Comparing the encoded text rather than the JSON values also fixes the order of the members.
  EXPECT_EQ(storeutil::EncodeLine(clientinfo::ToJSON(info.value)),
            R"({"loggedInUser":{"username":"alice"},"machine":{"hostname":"desk-1","os":{"name":"Windows 11 Pro",)"
            R"("version":"","arch":"amd64"},"ipAddresses":["10.0.0.5","192.168.1.7"]}})"
            "\n");
  EXPECT_EQ(kit::Sprintf("%+v", info.value),
            "{LoggedInUser:{Username:alice} Machine:{Hostname:desk-1 OS:{Name:Windows 11 Pro Version: Arch:amd64} "
            "IPAddresses:[10.0.0.5 192.168.1.7]}}");
}

TEST_F(ClientInfoTest, UserNameIsThePartAfterTheLastBackslashInLowerCase) {
  struct Case {
    const char* account;
    const char* want;
  } cases[] = {{"CORP\\Alice", "alice"}, {"Bob", "bob"}, {"A\\B\\Carol", "carol"}, {"HOST\\", ""}};
  // Covers a plain domain, no domain, several backslashes and nothing after the backslash. The
  // last gives an empty name, not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    auto info = clientinfo::Get(Sources("h", c.account));
    ASSERT_FALSE(info.err);
    EXPECT_EQ(info.value.LoggedInUser.Username, c.want);
  }
}

// With no external address, every IPv4 address but 0.0.0.0 in the system's
// order, loopback included; with no interface list, none at all (JSON null).
TEST_F(ClientInfoTest, AddressesFallBackToAnyAddress) {
  sys.interfaces = {{{1, "lo", true, true}, {V4(127, 0, 0, 1), V6Loopback()}},
                    {{2, "eth0", false, false}, {V4(192, 168, 1, 9), V4(0, 0, 0, 0), Mapped(10, 1, 2, 3)}}};
  auto info = clientinfo::Get(Sources("h", "u"));
  ASSERT_FALSE(info.err);
  EXPECT_EQ(info.value.Machine.IPAddresses, (std::vector<std::string>{"127.0.0.1", "192.168.1.9", "10.1.2.3"}));

  sys.listFails = true;
  info = clientinfo::Get(Sources("h", "u"));
  // A missing interface list is not an error of Get; the record just carries no addresses.
  ASSERT_FALSE(info.err);
  EXPECT_FALSE(info.value.Machine.IPAddresses);
  EXPECT_TRUE(clientinfo::ToJSON(info.value)["machine"]["ipAddresses"].is_null());
}

TEST_F(ClientInfoTest, HostNameOrUserThatCannotBeHadFails) {
  auto boom = [] { return kit::Result<std::string>(kit::Error::New("boom")); };
  auto s = Sources("h", "u");
  s.hostname = boom;
  EXPECT_EQ(clientinfo::Get(s).err.Text(), "failed to get hostname of current machine: boom");
  // The sources are built afresh so that the host name works again. It is asked first, and its
  // error would hide the user's.
  s = Sources("h", "u");
  s.currentUser = boom;
  EXPECT_EQ(clientinfo::Get(s).err.Text(), "failed to get current user: boom");
}

TEST(ClientInfoDefaults, ReplaceableFunctionsAndTheMachinesOwnAnswers) {
  auto host = clientinfo::OSHostname();
  ASSERT_FALSE(host.err);
  EXPECT_FALSE(host.value.empty());
  auto user = clientinfo::OSCurrentUser();
  ASSERT_FALSE(user.err);
  // OSCurrentUser puts the backslash in itself, so this holds on a machine with any login name.
  EXPECT_NE(user.value.find('\\'), std::string::npos);

  clientinfo::SetHostnameFunc([] { return kit::Result<std::string>("PC-9"); });
  clientinfo::SetCurrentUserFunc([] { return kit::Result<std::string>("PC-9\\Dave"); });
  auto info = clientinfo::Get();
  // The defaults are restored before the assertions, since a failing ASSERT leaves the test at
  // once and would leave the fakes in place for later tests.
  clientinfo::SetHostnameFunc(clientinfo::OSHostname);
  clientinfo::SetCurrentUserFunc(clientinfo::OSCurrentUser);
  ASSERT_FALSE(info.err);
  // Lower case is applied by Get, so replaced functions may answer in any case.
  EXPECT_EQ(info.value.Machine.Hostname, "pc-9");
  EXPECT_EQ(info.value.LoggedInUser.Username, "dave");
}

}  // namespace
