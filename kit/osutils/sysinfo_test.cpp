/*
 * Tests the sysinfo functions against a strict mock of SystemAPI, so a system call that a test
 * does not expect fails it. This pins down which calls are made, in which situations, and that
 * texts and sessions are released, besides the returned values. Pure steps such as MapProductName
 * and ParseProxyList are checked with tables of inputs and results. For WinHTTP, Texts owns the
 * strings that the mock hands out, and the tests expect one GlobalFree call for each instead of
 * really freeing them.
 */
#include "kit/osutils/sysinfo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/osutils/standin/registry_store.hpp"
#include "kit/osutils/testdir_test.hpp"
#include "kit/osutils/win/errno.hpp"
#include "kit/osutils/win/utf16.hpp"

namespace kit::osutils {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrictMock;

// OSRelease is not mocked, so the base class version runs and fails. That is what lets the version
// tests get past the os-release step to RtlGetVersion.
class MockSystem : public SystemAPI {
 public:
  MOCK_METHOD(Result<std::vector<NetInterface>>, Interfaces, (), (override));
  MOCK_METHOD(Result<std::vector<IPNet>>, InterfaceAddrs, (const NetInterface&), (override));
  MOCK_METHOD(void, GetNativeSystemInfo, (SystemInfoSafe*), (override));
  MOCK_METHOD(uint32_t, RtlGetVersion, (OSVersionInfoExW*), (override));
  MOCK_METHOD(bool, IsOS, (uint32_t), (override));
  MOCK_METHOD(Error, WinHttpGetIEProxyConfigForCurrentUser, (WinHttpCurrentUserIEProxyConfig*), (override));
  MOCK_METHOD(Error, WinHttpGetProxyForUrl,
              (win::RawHandle, const char16_t*, const WinHttpAutoProxyOptions*, WinHttpProxyInfo*), (override));
  MOCK_METHOD(Result<win::RawHandle>, WinHttpOpen,
              (const char16_t*, uint32_t, const char16_t*, const char16_t*, uint32_t), (override));
  MOCK_METHOD(Error, WinHttpSetTimeouts, (win::RawHandle, int32_t, int32_t, int32_t, int32_t), (override));
  MOCK_METHOD(Error, WinHttpCloseHandle, (win::RawHandle), (override));
  MOCK_METHOD(void, GlobalFree, (void*), (override));
};

// The tests compare returned errors with this one to show that a system failure reaches the caller
// unchanged.
const Error errDenied = win::Errno(win::ErrorAccessDenied);

// Product types 2 and 3 both appear because any type but 1 counts as a server. The last three rows
// have versions without an entry, so only the bare word remains.
TEST(SystemInfo, MapProductName) {
  struct Case {
    uint32_t major, minor;
    uint8_t type;
    uint16_t suite;
    const char* want;
  } cases[] = {
      {10, 0, 1, 0, "Windows 10"},
      {10, 0, 3, 0, "Windows Server 2016/2019"},
      {10, 1, 1, 0, "Windows Server 2016/2019"},
      {6, 3, 1, 0, "Windows 8.1"},
      {6, 3, 2, 0, "Windows Server 2012 R2"},
      {6, 2, 1, 0, "Windows 8"},
      {6, 2, 3, 0, "Windows Server 2012"},
      {6, 1, 1, 0, "Windows 7"},
      {6, 1, 2, 0, "Windows Server 2008 R2"},
      {6, 0, 1, 0, "Windows Vista"},
      {6, 0, 3, 0, "Windows Server 2008"},
      {5, 2, 1, 0, "Windows XP Professional x64 Edition"},
      {5, 2, 3, 0x8000, "Windows Home Server"},
      {5, 2, 3, 0x0010, "Windows Server 2003"},
      {5, 1, 1, 0, "Windows XP"},
      {5, 1, 3, 0, "Windows XP"},
      {5, 0, 2, 0, "Windows 2000"},
      {6, 4, 1, 0, "Windows"},
      {11, 0, 1, 0, "Windows"},
      {4, 0, 1, 0, "Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(MapProductName(c.major, c.minor, c.type, c.suite), c.want);
  }
}

// Codes 65535 and 7 both give the name "unknown", but only 7 is an error, because 65535 has an
// entry of its own.
TEST(SystemInfo, Architecture) {
  struct Case {
    uint16_t code;
    const char* want;
    bool wantErr;
  } cases[] = {{9, "amd64", false}, {5, "arm", false},         {12, "arm64", false}, {6, "ia64", false},
               {0, "intel", false}, {65535, "unknown", false}, {7, "unknown", true}, {13, "unknown", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A new mock for each case means its expectations are verified at the end of that round, under
    // that case's trace.
    StrictMock<MockSystem> sys;
    EXPECT_CALL(sys, GetNativeSystemInfo(_)).WillOnce([&](SystemInfoSafe* info) {
      info->ProcessorArchitecture = c.code;
    });
    auto r = GetOSArch(sys);
    EXPECT_EQ(r.value, c.want);
    EXPECT_EQ(r.err.Text(), c.wantErr ? "could not match processor architecture" : "");
  }
}

// Walks through the order of the sources: a usable registry name, then RtlGetVersion, then the
// bare word when both fail. The "Ubuntu" row shows that a stored name without "windows" is passed
// over as if it were missing.
TEST(SystemInfo, OSVersionSources) {
  struct Case {
    const char* name;
    std::optional<std::string> productName;  // in the registry
    std::optional<uint32_t> rtlStatus;       // called only when the registry name fails
    uint8_t productType;
    bool server;
    std::string wantName, wantVersion;
  } cases[] = {
      {"registry name", "Windows 10 Pro", {}, 0, false, "Windows 10 Pro", "10 Pro"},
      {"registry name in any case",
       "Microsoft WINDOWS Server 2019",
       {},
       0,
       true,
       "Microsoft WINDOWS Server 2019",
       "Microsoft  Server 2019"},
      {"registry name without the word", "Ubuntu", 0u, 1, false, "Windows 10", "10"},
      {"no registry value, workstation", {}, 0u, 1, false, "Windows 10", "10"},
      {"no registry value, server", {}, 0u, 3, true, "Windows Server 2016/2019", "Server 2016/2019"},
      {"both sources fail", {}, 0xC0000001u, 1, false, "Windows", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    // The registry is a real one on an empty directory, so a case without a product name finds no
    // key at all.
    standin::FileRegistry registry(dir.path, "tester");
    if (c.productName) {
      ASSERT_FALSE(SetStringValue(registry, RegistryRoot::LocalMachine,
                                  "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName", *c.productName));
    }
    StrictMock<MockSystem> sys;
    // Cases without a status set no expectation, so the strict mock fails the test if
    // RtlGetVersion is called although the registry already gave a name.
    if (c.rtlStatus) {
      EXPECT_CALL(sys, RtlGetVersion(_)).WillOnce([&](OSVersionInfoExW* info) {
        // The caller must have filled in the size before the call; 284 is the size the header
        // asserts for this layout.
        EXPECT_EQ(info->OSVersionInfoSize, 284u);
        info->MajorVersion = 10;
        info->MinorVersion = 0;
        info->ProductType = c.productType;
        // The fields are filled in even when the status is a failure, so the last case also proves
        // that they are then ignored.
        return *c.rtlStatus;
      });
    }
    // The server flag comes from IsOS whichever source supplied the name, so one call is expected
    // in each case.
    EXPECT_CALL(sys, IsOS(29)).WillOnce(Return(c.server));
    auto r = GetOSVersionInfo(sys, registry);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value.OSName, c.wantName);
    EXPECT_EQ(r.value.OSVersion, c.wantVersion);
    EXPECT_EQ(r.value.IsServer, c.server);
  }
}

TEST(SystemInfo, OSVersionFromName) {
  EXPECT_EQ(OSVersionFromName("Windows 10 Pro"), "10 Pro");
  // Removing the three words leaves blanks around "11 Home", and the final trim takes those away.
  EXPECT_EQ(OSVersionFromName("  windowsWINDOWS 11 Home windows "), "11 Home");
  EXPECT_EQ(OSVersionFromName("Windows"), "");
}

IPNet Net(std::vector<uint8_t> ip, std::vector<uint8_t> mask) { return IPNet{std::move(ip), std::move(mask)}; }
const std::vector<uint8_t> m24 = {255, 255, 255, 0};
const std::vector<uint8_t> m8 = {255, 0, 0, 0};

// Covers each reason for leaving out an address: an interface that is down or loopback, an IPv6
// address, a loopback address on an ordinary interface, and an empty address.
TEST(SystemInfo, ExternalIPv4Addresses) {
  StrictMock<MockSystem> sys;
  std::vector<NetInterface> ifaces = {{1, "lo", true, true},
                                      {2, "eth0", true, false},
                                      {3, "eth1", true, false},
                                      {4, "down0", false, false},
                                      {5, "v6only", true, false}};
  // Both functions under test list the interfaces, so the mock must answer more than once.
  EXPECT_CALL(sys, Interfaces()).WillRepeatedly(Return(Result<std::vector<NetInterface>>(ifaces)));
  EXPECT_CALL(sys, InterfaceAddrs(_)).WillRepeatedly([&](const NetInterface& i) -> Result<std::vector<IPNet>> {
    if (i.Name == "eth0") {
      // The link-local IPv6 address is dropped, leaving one result from eth0.
      return std::vector<IPNet>{Net({192, 168, 1, 20}, m24),
                                Net({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {})};
    }
    if (i.Name == "eth1") {
      return std::vector<IPNet>{Net({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 0, 0, 5}, m8), Net({127, 0, 0, 2}, m8),
                                Net({}, {})};
    }
    if (i.Name == "v6only")
      return std::vector<IPNet>{Net({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, {})};
    // Only lo and down0 can get here, and both should be skipped before their addresses are
    // requested.
    ADD_FAILURE() << "addresses asked for " << i.Name;
    return std::vector<IPNet>{};
  });
  auto nets = GetExternalInterfaceIPNet(sys);
  ASSERT_FALSE(nets.err);
  ASSERT_EQ(nets.value.size(), 2u);
  EXPECT_EQ(nets.value[0].String(), "192.168.1.20/24");  // interface order
  EXPECT_EQ(nets.value[1].String(), "10.0.0.5/8");
  // GetIPAddresses sorts its texts, so eth1's address now comes before eth0's.
  EXPECT_EQ(GetIPAddresses(sys).value, (std::vector<std::string>{"10.0.0.5", "192.168.1.20"}));
}

// Shows which situations are errors: no external address left, no interface list, or one
// unreadable interface.
TEST(SystemInfo, IPAddressFailures) {
  {
    SCOPED_TRACE("only loopback");
    StrictMock<MockSystem> sys;
    // No InterfaceAddrs call is expected, since the only interface is loopback.
    EXPECT_CALL(sys, Interfaces())
        .WillOnce(Return(Result<std::vector<NetInterface>>(std::vector<NetInterface>{{1, "lo", true, true}})));
    auto r = GetIPAddresses(sys);
    EXPECT_EQ(r.err.Text(), "did not find any external IP addresses");
    EXPECT_TRUE(r.value.empty());
  }
  {
    SCOPED_TRACE("interfaces cannot be listed");
    StrictMock<MockSystem> sys;
    EXPECT_CALL(sys, Interfaces()).WillOnce(Return(Result<std::vector<NetInterface>>(errDenied)));
    EXPECT_EQ(GetIPAddresses(sys).err, errDenied);
  }
  {
    SCOPED_TRACE("one interface's addresses fail the whole call");
    StrictMock<MockSystem> sys;
    EXPECT_CALL(sys, Interfaces())
        .WillOnce(Return(Result<std::vector<NetInterface>>(
            std::vector<NetInterface>{{2, "eth0", true, false}, {3, "eth1", true, false}})));
    // The first interface yields a usable address and the second fails. The empty value checked
    // below shows that the first result is discarded rather than returned beside the error.
    EXPECT_CALL(sys, InterfaceAddrs(_))
        .WillOnce(Return(Result<std::vector<IPNet>>(std::vector<IPNet>{Net({10, 0, 0, 1}, m8)})))
        .WillOnce(Return(Result<std::vector<IPNet>>(errDenied)));
    auto r = GetExternalInterfaceIPNet(sys);
    EXPECT_EQ(r.err, errDenied);
    EXPECT_TRUE(r.value.empty());
  }
}

// The rows fix the handling of empty pieces and prefixes. ";;" has two separators and so gives
// three empty entries, and the empty text still gives one.
TEST(SystemInfo, ProxySplitting) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"http=proxy.corp:80;https=proxy.corp:443", {"proxy.corp:80", "proxy.corp:443"}},
      {" proxy.corp:8080 ; backup:3128", {"proxy.corp:8080", "backup:3128"}},
      {"proxy:1;", {"proxy:1", ""}},
      {"", {""}},
      {";;", {"", "", ""}},
      {"ftp=f:21;socks=s:1080", {"f:21", "s:1080"}},
      {"https=http=x", {"http=x"}},     // one prefix only
      {" http= spaced ", {" spaced"}},  // not trimmed again after the prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseProxyList(c.text), c.want);
  }
}

// A Windows-owned text for the fake's results; freed through GlobalFree.
struct Texts {
  // Each string is held through a pointer because Make returns the address of its characters. A
  // short string may keep them inside the object itself, so growing a vector of plain strings
  // could move them and leave earlier pointers dangling.
  std::vector<std::unique_ptr<std::u16string>> owned;
  char16_t* Make(const std::string& s) {
    owned.push_back(std::make_unique<std::u16string>(win::ToUTF16(s)));
    // data() is zero-terminated, as the readers of these texts require.
    return owned.back()->data();
  }
};

// Any non-null value will do, since the mock only compares it.
constexpr win::RawHandle kSession = 0x77;

// The three answers of the mock belong to the three calls below, in order: a fixed proxy list,
// nothing but AutoDetect, and a failure.
TEST(SystemInfo, ProxiesFromSettings) {
  Texts t;
  StrictMock<MockSystem> sys;
  char16_t* proxy = t.Make("http=proxy.corp:80;https=proxy.corp:443");
  char16_t* bypass = t.Make("<local>");
  EXPECT_CALL(sys, WinHttpGetIEProxyConfigForCurrentUser(_))
      .WillOnce([&](WinHttpCurrentUserIEProxyConfig* c) {
        *c = {0, nullptr, proxy, bypass};
        return Error{};
      })
      .WillOnce([&](WinHttpCurrentUserIEProxyConfig* c) {
        *c = {1, nullptr, nullptr, nullptr};
        return Error{};
      })
      .WillOnce(Return(errDenied));
  // The bypass text must be freed too, although its content is never used. With no expectation for
  // a null pointer, freeing an absent text would fail the test.
  EXPECT_CALL(sys, GlobalFree(proxy)).Times(1);
  EXPECT_CALL(sys, GlobalFree(bypass)).Times(1);

  EXPECT_EQ(GetHTTPProxies(sys).value, (std::vector<std::string>{"proxy.corp:80", "proxy.corp:443"}));
  auto none = GetHTTPProxies(sys);
  // AutoDetect alone leads to no session and no error, just an empty list.
  EXPECT_TRUE(none.value.empty());
  EXPECT_FALSE(none.err);
  auto failed = GetHTTPProxies(sys);
  EXPECT_TRUE(failed.value.empty());
  EXPECT_EQ(failed.err, errDenied);
}

// Each row stops the script evaluation at a different step, to show which later calls are then
// left out and what is still released.
TEST(SystemInfo, ProxiesFromAutoConfigScript) {
  struct Case {
    const char* name;
    Result<win::RawHandle> open;
    Error timeoutsErr, proxyErr;
    std::optional<std::string> chosen;  // the script's proxy text; nullopt: direct
    std::vector<std::string> want;
    Error wantErr;
  } cases[] = {
      {"script names proxies", kSession, {}, {}, "PROXY-A:1; http=b:2", {"PROXY-A:1", "b:2"}, {}},
      {"script chooses direct", kSession, {}, {}, std::nullopt, {""}, {}},
      {"session cannot open", Result<win::RawHandle>(errDenied), {}, {}, {}, {}, errDenied},
      {"time-outs fail", kSession, errDenied, {}, {}, {}, errDenied},
      {"evaluation fails", kSession, {}, win::Errno(12167), {}, {}, win::Errno(12167)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Texts t;
    char16_t* autoURL = t.Make("http://wpad.corp/proxy.pac");
    // A null proxy is how the mock reports a direct connection; the result is then one empty
    // entry.
    char16_t* chosen = c.chosen ? t.Make(*c.chosen) : nullptr;
    StrictMock<MockSystem> sys;
    EXPECT_CALL(sys, WinHttpGetIEProxyConfigForCurrentUser(_)).WillOnce([&](WinHttpCurrentUserIEProxyConfig* cfg) {
      *cfg = {0, autoURL, nullptr, nullptr};
      return Error{};
    });
    // Expected in each case, even when the session cannot be opened, because the settings' texts
    // are released before the evaluation starts.
    EXPECT_CALL(sys, GlobalFree(autoURL)).Times(1);
    // Access type 1 means that the session itself uses no proxy.
    EXPECT_CALL(sys, WinHttpOpen(nullptr, 1, nullptr, nullptr, 0)).WillOnce(Return(c.open));
    // Without a session there is nothing to configure or close, so neither call may happen.
    if (!c.open.err) {
      EXPECT_CALL(sys, WinHttpSetTimeouts(kSession, 10000, 10000, 10000, 10000)).WillOnce(Return(c.timeoutsErr));
      EXPECT_CALL(sys, WinHttpCloseHandle(kSession)).WillOnce(Return(Error{}));  // on every path
    }
    // The evaluation may run only after the time-outs were set successfully; in the other rows the
    // strict mock rejects it.
    if (!c.open.err && !c.timeoutsErr) {
      EXPECT_CALL(sys, WinHttpGetProxyForUrl(kSession, _, _, _))
          .WillOnce([&](win::RawHandle, const char16_t* url, const WinHttpAutoProxyOptions* o, WinHttpProxyInfo* info) {
            // GetHTTPProxies is called without a check URL below, so its default must arrive here.
            EXPECT_EQ(win::UTF16PtrToString(url), kProxyCheckURL);
            EXPECT_EQ(o->Flags, 2u);
            EXPECT_EQ(o->AutoDetectFlags, 0u);
            EXPECT_EQ(win::UTF16PtrToString(o->AutoConfigURL), "http://wpad.corp/proxy.pac");
            EXPECT_EQ(o->Reserved1, nullptr);
            EXPECT_EQ(o->Reserved2, 0u);
            EXPECT_EQ(o->AutoLogonIfChallenged, 0);
            // A failed evaluation returns no text, so no GlobalFree call is expected for that row.
            if (c.proxyErr) return c.proxyErr;
            *info = {chosen ? 3u : 1u, chosen, nullptr};
            return Error{};
          });
      if (chosen) EXPECT_CALL(sys, GlobalFree(chosen)).Times(1);
    }
    auto r = GetHTTPProxies(sys);
    // On failure the list must be empty, which tells it apart from the single empty entry of a
    // direct connection.
    EXPECT_EQ(r.value, c.want);
    EXPECT_EQ(r.err, c.wantErr);
  }
}

// Covers the two limits on the script path: the check URL must be well formed, and the chosen text
// is read only up to a fixed length.
TEST(SystemInfo, ProxyCheckURLAndLimit) {
  Texts t;
  char16_t* autoURL = t.Make("http://wpad/p.pac");
  {
    SCOPED_TRACE("invalid check URL: nothing evaluated");
    StrictMock<MockSystem> sys;
    EXPECT_CALL(sys, WinHttpGetIEProxyConfigForCurrentUser(_)).WillOnce([&](WinHttpCurrentUserIEProxyConfig* cfg) {
      *cfg = {0, autoURL, nullptr, nullptr};
      return Error{};
    });
    // The settings' text is released even though the check URL is then rejected.
    EXPECT_CALL(sys, GlobalFree(autoURL)).Times(1);
    // This text has no scheme and no "//". With no WinHttpOpen expectation, opening a session for
    // it would fail the test.
    auto r = GetHTTPProxies(sys, "not a url");
    EXPECT_EQ(r.err.Text(), "The supplied check URL is invalid: parse \"not a url\": invalid URL");
    EXPECT_TRUE(r.value.empty());
  }
  {
    SCOPED_TRACE("a chosen text is read up to 1024 units");
    StrictMock<MockSystem> sys;
    // Each 'p' is one UTF-16 unit, so the 2000 characters exceed the limit of 1024 by 976.
    std::string longText(2000, 'p');
    char16_t* chosen = t.Make(longText);
    EXPECT_CALL(sys, WinHttpOpen(_, _, _, _, _)).WillOnce(Return(Result<win::RawHandle>(kSession)));
    EXPECT_CALL(sys, WinHttpSetTimeouts(_, _, _, _, _)).WillOnce(Return(Error{}));
    // DoAll runs the filling step first and takes the return value from its last action.
    EXPECT_CALL(sys, WinHttpGetProxyForUrl(_, _, _, _))
        .WillOnce(DoAll(Invoke([&](auto, auto, auto, WinHttpProxyInfo* i) {
                          *i = {3, chosen, nullptr};
                        }),
                        Return(Error{})));
    // The text is freed through its original pointer although only part of it was read.
    EXPECT_CALL(sys, GlobalFree(chosen)).Times(1);
    EXPECT_CALL(sys, WinHttpCloseHandle(kSession)).WillOnce(Return(Error{}));
    // The text is cut without an error: the result is exactly the first 1024 characters.
    EXPECT_EQ(GetProxyConfigFromURL(sys, "http://wpad/p.pac", kProxyCheckURL).value, longText.substr(0, 1024));
  }
}

}  // namespace
}  // namespace kit::osutils
