/*
 * Runs the session facade against mocked Windows procedures, checking the arguments it passes, the
 * error texts it builds and how often it releases what it was given. A test makes a fresh Procs,
 * sets its expectations, calls through api and compares results; expectations are verified when
 * the mocks are destroyed, after the results declared later in the same scope. Many tests are
 * tables of cases in which an empty wantErr means success. The last two tests check the error-code
 * and UTF-16 helpers without mocks.
 */
#include "kit/osutils/win/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kit/osutils/win/errno.hpp"
#include "kit/osutils/win/utf16.hpp"

namespace kit::osutils::win {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Eq;
using ::testing::Invoke;
using ::testing::IsNull;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrictMock;

class MockWindows : public WindowsAPI {
 public:
  MOCK_METHOD(Error, CloseHandle, (RawHandle), (override));
  MOCK_METHOD(Error, CreateEnvironmentBlock, (void**, RawHandle, bool), (override));
  // The signature must match the interface exactly, or override fails to compile. The command line
  // is the one writable text among the parameters.
  MOCK_METHOD(Error, CreateProcessAsUser,
              (RawHandle, const char16_t*, char16_t*, const SecurityAttributes*, const SecurityAttributes*, bool,
               CreationFlags, void*, const char16_t*, StartupInfoW*, ProcessInformationW*),
              (override));
  MOCK_METHOD(Error, DestroyEnvironmentBlock, (void*), (override));
  MOCK_METHOD(Error, DuplicateTokenEx,
              (RawHandle, uint32_t, const SecurityAttributes*, SecurityImpersonationLevel, TokenType, RawHandle*),
              (override));
};

class MockWTS : public WTSAPI {
 public:
  MOCK_METHOD(Error, WTSEnumerateProcessesExW, (RawHandle, uint32_t, WTSProcessInfoW**, uint32_t*), (override));
  MOCK_METHOD(Error, WTSEnumerateSessionsExW, (RawHandle, WTSSessionInfo1W**, uint32_t*), (override));
  MOCK_METHOD(Error, WTSEnumerateSessionsW, (RawHandle, uint32_t, uint32_t, WTSSessionInfoW**, uint32_t*), (override));
  // Returns nothing, so its expectations give a count with Times and need no Return action.
  MOCK_METHOD(void, WTSFreeMemory, (void*), (override));
  MOCK_METHOD(Error, WTSFreeMemoryExW, (uint32_t, void*, uint32_t), (override));
  MOCK_METHOD(Error, WTSQuerySessionInformationW, (RawHandle, uint32_t, uint32_t, void**, uint32_t*), (override));
  MOCK_METHOD(Error, WTSQueryUserToken, (uint32_t, RawHandle*), (override));
};

class MockAdvApi32 : public AdvApi32API {
 public:
  MOCK_METHOD(Error, ImpersonateLoggedOnUser, (RawHandle), (override));
  MOCK_METHOD(Error, RevertToSelf, (), (override));
};

// Strict mocks: any procedure call a test does not expect fails it, so every
// release below is checked to happen exactly as often as expected.
struct Procs {
  // Held by shared_ptr because the API and the handles it creates share ownership. An owner kept
  // beyond the test would delay the mock's verification.
  std::shared_ptr<StrictMock<MockWindows>> windows = std::make_shared<StrictMock<MockWindows>>();
  std::shared_ptr<StrictMock<MockWTS>> wts = std::make_shared<StrictMock<MockWTS>>();
  std::shared_ptr<StrictMock<MockAdvApi32>> advapi32 = std::make_shared<StrictMock<MockAdvApi32>>();
  // Must stay the last member: members are initialised in declaration order, and this one copies
  // the three pointers above.
  API api{windows, wts, advapi32};
};

const Handle server;  // the local server: raw 0
// Built from real error codes, so the expected messages below end in the system text for each
// code.
const Error errSession = Errno(ErrorSessionNotFound);
const Error errDenied = Errno(ErrorAccessDenied);
const Error errHandle = Errno(ErrorInvalidHandle);

// Two different values, so that closing or passing on the wrong token does not match the
// expectation and fails the test.
constexpr RawHandle kUserToken = 0x10;
constexpr RawHandle kPrimary = 0x20;

TEST(API, UserTokenFromSessionIDReleasesOnEveryPath) {
  struct Case {
    const char* name;
    Error queryErr, duplicateErr, closeErr;
    std::string wantErr;
  } cases[] = {
      {"query fails", errSession, {}, {}, "query user token for session ID 3: The specified session cannot be found."},
      {"duplicate fails",
       {},
       errDenied,
       {},
       "create duplicated primary access token for session ID 3: duplicate token: Access is denied."},
      {"close fails", {}, {}, errHandle, "close user token associated with session ID 3: The handle is invalid."},
      {"success", {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Procs p;
    // The output handle is set even when the call reports an error. With no CloseHandle expected
    // in that case, this proves that the output of a failed query is ignored.
    EXPECT_CALL(*p.wts, WTSQueryUserToken(3, _)).WillOnce(DoAll(SetArgPointee<1>(kUserToken), Return(c.queryErr)));
    if (!c.queryErr) {
      // The exact arguments matter: access 0, no attributes, then 2 for SecurityImpersonation and
      // 1 for TokenPrimary. As above, the output is set on failure too and must not be closed.
      EXPECT_CALL(*p.windows, DuplicateTokenEx(kUserToken, 0, IsNull(), 2, 1, _))
          .WillOnce(DoAll(SetArgPointee<5>(kPrimary), Return(c.duplicateErr)));
      // Expected whether or not the duplication worked, since the queried token has to be released
      // either way.
      EXPECT_CALL(*p.windows, CloseHandle(kUserToken)).WillOnce(Return(c.closeErr));
      // The primary token is released once: by us when the close failed,
      // otherwise by the caller below.
      if (!c.duplicateErr) EXPECT_CALL(*p.windows, CloseHandle(kPrimary)).WillOnce(Return(Error{}));
    }
    auto r = p.api.UserTokenFromSessionID(3);
    EXPECT_EQ(r.err.Text(), c.wantErr);
    // A token comes back valid exactly when there is no error, even if a duplicate existed for a
    // while.
    EXPECT_EQ(r.value.Valid(), c.wantErr.empty());
    if (c.queryErr) {
      // The cause must stay recognisable through the wrapped message, so callers can test for a
      // code instead of comparing text.
      EXPECT_TRUE(r.err.Is(c.queryErr));
    }
    // On success the first Close reaches the mock and the second must not, as
    // CloseHandle(kPrimary) is expected once. On failure the token is invalid, and both calls must
    // do nothing and report no error.
    EXPECT_FALSE(r.value.Close());
    EXPECT_FALSE(r.value.Close());
  }
}

TEST(API, ImpersonateSessionUserClosesToken) {
  struct Case {
    const char* name;
    Error queryErr, impersonateErr;
    std::string wantErr;
  } cases[] = {
      {"no token",
       errSession,
       {},
       "get user token for session: query user token for session ID 2: The specified session cannot be found."},
      {"impersonation fails", {}, errDenied, "impersonate user: Access is denied."},
      {"success", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Procs p;
    // With a failed query no further procedure is expected, so an attempt to impersonate without a
    // token would fail the case.
    EXPECT_CALL(*p.wts, WTSQueryUserToken(2, _)).WillOnce(DoAll(SetArgPointee<1>(kUserToken), Return(c.queryErr)));
    if (!c.queryErr) {
      EXPECT_CALL(*p.windows, DuplicateTokenEx(kUserToken, _, _, _, _, _))
          .WillOnce(DoAll(SetArgPointee<5>(kPrimary), Return(Error{})));
      EXPECT_CALL(*p.windows, CloseHandle(kUserToken)).WillOnce(Return(Error{}));
      // Takes the duplicated token, not the queried one, which has been closed by then.
      EXPECT_CALL(*p.advapi32, ImpersonateLoggedOnUser(kPrimary)).WillOnce(Return(c.impersonateErr));
      EXPECT_CALL(*p.windows, CloseHandle(kPrimary)).WillOnce(Return(errHandle));  // ignored
    }
    // The close error set above must not show up in any case, including the successful one, where
    // the text stays empty.
    EXPECT_EQ(p.api.ImpersonateSessionUser(2).Text(), c.wantErr);
  }
  // Reverting needs no token: it goes straight to the procedure.
  Procs p;
  EXPECT_CALL(*p.advapi32, RevertToSelf()).WillOnce(Return(Error{}));
  EXPECT_FALSE(p.api.RevertToSelf());
}

// The record is the first thing in the buffer, so a pointer to the buffer can be read as a
// WTSClientAddress. It starts zeroed, and a case fills just the bytes it needs.
struct AddressBuffer {
  WTSClientAddress address{};
};

// The filler bytes around the addresses (AA, BB, CC and EE) would appear in the result if decoding
// started at the wrong offset or copied too much.
TEST(API, ClientAddressDecodesFamilies) {
  struct Case {
    const char* name;
    uint32_t family;
    std::vector<uint8_t> bytes;
    IP16 want;
    std::string wantErr;
  } cases[] = {
      {"ipv4 at bytes 2 to 5",
       AddressFamilyInet,
       {0xAA, 0xBB, 10, 1, 2, 3, 0xCC},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 1, 2, 3},
       ""},
      {"ipv6 first 16 bytes",
       AddressFamilyInet6,
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xEE},
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
       ""},
      {"other family", 17, {1, 2, 3, 4}, {}, "unknown address family: 17"},
      {"unspecified family", 0, {}, {}, "unknown address family: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Procs p;
    AddressBuffer buf;
    buf.address.AddressFamily = c.family;
    std::copy(c.bytes.begin(), c.bytes.end(), buf.address.Address);
    EXPECT_CALL(*p.wts, WTSQuerySessionInformationW(0, 4, WTSClientAddressClass, _, _))
        .WillOnce(DoAll(SetArgPointee<3>(&buf), SetArgPointee<4>(sizeof buf), Return(Error{})));
    // Expected for the unknown families too: the buffer has to be freed before the family is
    // judged.
    EXPECT_CALL(*p.wts, WTSFreeMemory(&buf)).Times(1);
    auto r = p.api.ClientAddress(server, 4);
    EXPECT_EQ(r.err.Text(), c.wantErr);
    // The address has no meaning next to an error, so it is compared on success alone.
    if (c.wantErr.empty()) {
      EXPECT_EQ(r.value, c.want);
    }
  }
  // When the query itself fails there is no buffer, and the strict mock would reject a call to
  // WTSFreeMemory.
  Procs p;
  EXPECT_CALL(*p.wts, WTSQuerySessionInformationW(0, 4, WTSClientAddressClass, _, _)).WillOnce(Return(errDenied));
  EXPECT_EQ(p.api.ClientAddress(server, 4).err.Text(), "retrieve client address of session 4: Access is denied.");
}

TEST(API, ClientNameAndRemoteFlag) {
  Procs p;
  std::u16string name = u"LAPTOP-7";
  // Four bytes are supplied, but the answer comes from the first.
  uint8_t remote[4] = {1, 0, 0, 0};
  // The actions are used up in order: the first call gets the name, the second an error. The size
  // is in bytes with the terminator, 2 * (8 + 1) = 18, and the terminator must not end up in the
  // result.
  EXPECT_CALL(*p.wts, WTSQuerySessionInformationW(0, 5, WTSClientNameClass, _, _))
      .WillOnce(
          DoAll(SetArgPointee<3>(name.data()), SetArgPointee<4>(uint32_t(2 * (name.size() + 1))), Return(Error{})))
      .WillOnce(Return(errDenied));
  EXPECT_CALL(*p.wts, WTSQuerySessionInformationW(0, 5, WTSIsRemoteSessionClass, _, _))
      .WillOnce(DoAll(SetArgPointee<3>(remote), SetArgPointee<4>(4u), Return(Error{})))
      .WillOnce(Return(errDenied));
  // Each query runs twice but its buffer is freed once, because the failing call yields none.
  EXPECT_CALL(*p.wts, WTSFreeMemory(name.data())).Times(1);
  EXPECT_CALL(*p.wts, WTSFreeMemory(remote)).Times(1);

  EXPECT_EQ(p.api.QuerySessionClientName(server, 5).value, "LAPTOP-7");
  EXPECT_EQ(p.api.QuerySessionClientName(server, 5).err.Text(), "retrieve clientname of session 5: Access is denied.");
  auto r = p.api.IsRemoteSession(server, 5);
  EXPECT_TRUE(r.value);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(p.api.IsRemoteSession(server, 5).err.Text(), "check if session 5 is a remote session: Access is denied.");
}

TEST(API, EnumerationsCopyThenFreeOnce) {
  Procs p;
  std::u16string console = u"Console", services = u"Services", alice = u"alice", corp = u"CORP";
  // The fields are session number, name and state, so "Services" is session 0 with state 4.
  WTSSessionInfoW basic[2] = {{0, services.data(), 4}, {1, console.data(), 0}};
  // The raw order is 9 for ExecEnvID, 0 for State, 1 for SessionID, then the names. The null host
  // and farm names check that null is turned into an empty string.
  WTSSessionInfo1W detailed[1] = {{9, 0, 1, console.data(), nullptr, alice.data(), corp.data(), nullptr}};
  // Byte 1 gives two sub-authorities, so the length is 8 + 2 * 4 = 16. Bytes 2 to 7 hold the
  // authority 22, high byte first; the sub-authorities are stored low byte first, 1 and 0x03E8 =
  // 1000. Together they read S-1-22-1-1000.
  uint8_t sid[16] = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 0x03, 0, 0};
  std::u16string image = u"authprompt.exe";
  WTSProcessInfoW procs[1] = {{1, 4242, image.data(), sid}};

  EXPECT_CALL(*p.wts, WTSEnumerateSessionsW(0, 0, 1, _, _))
      .WillOnce(DoAll(SetArgPointee<3>(basic), SetArgPointee<4>(2u), Return(Error{})))
      .WillOnce(Return(errDenied));
  EXPECT_CALL(*p.wts, WTSFreeMemory(basic)).Times(1);
  EXPECT_CALL(*p.wts, WTSEnumerateSessionsExW(0, _, _))
      .WillOnce(DoAll(SetArgPointee<1>(detailed), SetArgPointee<2>(1u), Return(Error{})))
      .WillOnce(Return(errDenied));
  // The count has to be the one the enumeration reported, as it is part of the release call.
  EXPECT_CALL(*p.wts, WTSFreeMemoryExW(WTSTypeSessionInfoLevel1, detailed, 1)).WillOnce(Return(Error{}));
  EXPECT_CALL(*p.wts, WTSEnumerateProcessesExW(0, 1, _, _))
      .WillOnce(DoAll(SetArgPointee<2>(procs), SetArgPointee<3>(1u), Return(Error{})))
      .WillOnce(Return(errDenied));
  // Changing byte 14 turns the last number from 1000 into 0x00FF03E8 = 16712680, so a result that
  // still pointed at this array would fail the SID comparison below.
  EXPECT_CALL(*p.wts, WTSFreeMemoryExW(WTSTypeProcessInfoLevel0, procs, 1)).WillOnce(Invoke([&](auto, auto, auto) {
    sid[14] = 0xFF;  // the copy must not alias the freed memory
    return Error{};
  }));

  auto basicList = p.api.EnumerateSessions(server);
  ASSERT_FALSE(basicList.err);
  // The basic list fills in three fields; the others must keep their zero or empty defaults.
  EXPECT_EQ(basicList.value,
            (std::vector<SessionInfo>{{0, 0, "Services", "", "", "", "", 4}, {0, 1, "Console", "", "", "", "", 0}}));
  EXPECT_EQ(p.api.EnumerateSessions(server).err.Text(), "retrieve list of sessions: Access is denied.");

  auto detailedList = p.api.EnumerateSessionsEx(server);
  ASSERT_FALSE(detailedList.err);
  // State has moved from second place in the raw record to last place here.
  EXPECT_EQ(detailedList.value, (std::vector<SessionInfo>{{9, 1, "Console", "", "alice", "CORP", "", 0}}));
  EXPECT_EQ(p.api.EnumerateSessionsEx(server).err.Text(), "retrieve list of sessions: Access is denied.");

  auto processes = p.api.EnumerateSessionProcesses(server, 1);
  ASSERT_FALSE(processes.err);
  ASSERT_EQ(processes.value.size(), 1u);
  EXPECT_EQ(processes.value[0].ProcessID, 4242u);
  EXPECT_EQ(processes.value[0].ProcessName, "authprompt.exe");
  EXPECT_EQ(processes.value[0].UserSID.String(), "S-1-22-1-1000");
  EXPECT_EQ(p.api.EnumerateSessionProcesses(server, 1).err.Text(), "enumerate processes: Access is denied.");
}

TEST(API, EnvironmentBlockDestroyedByItsProcedure) {
  Procs p;
  // This token has no closer, so its end causes no CloseHandle call, which the strict mock would
  // reject.
  Token token(kPrimary, nullptr);
  int storage = 0;
  EXPECT_CALL(*p.windows, CreateEnvironmentBlock(_, kPrimary, false))
      .WillOnce(DoAll(SetArgPointee<0>(&storage), Return(Error{})))
      .WillOnce(Return(errDenied));
  // Expected once although Destroy is called twice below, so the second call must be a harmless
  // no-op that returns no error.
  EXPECT_CALL(*p.windows, DestroyEnvironmentBlock(&storage)).WillOnce(Return(Error{}));
  auto block = p.api.CreateEnvironmentBlock(token, false);
  ASSERT_FALSE(block.err);
  EXPECT_FALSE(block.value.Destroy());
  EXPECT_FALSE(block.value.Destroy());
  EXPECT_EQ(p.api.CreateEnvironmentBlock(token, false).err.Text(), "create environment block: Access is denied.");
}

// What CreateProcessAsUserW received, copied while the call ran.
struct SeenCreate {
  // Recorded apart from the texts, because UTF16PtrToString gives an empty string for null and the
  // two could not be told apart afterwards.
  bool appNull = false, cmdNull = false, dirNull = false;
  std::string app, cmd, dir, desktop;
  bool titleNull = false;
  uint32_t cb = 0, flags = 0, startFlags = 0;
  uint16_t show = 0;
  void* env = nullptr;
  // Starts as true so that the later check for false proves that the argument arrived.
  bool inherit = true;
  const SecurityAttributes *procAttrs = nullptr, *threadAttrs = nullptr;
};

TEST(API, CreateProcessAsUserArguments) {
  struct Case {
    const char* name;
    std::string app, cmd, dir;
  } cases[] = {
      {"empty texts are null", "C:\\app\\svc.exe", "", ""},
      {"all given", "C:\\app\\svc.exe", "svc.exe --x", "C:\\work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Procs p;
    Token token(kPrimary, nullptr);
    int envStorage = 0;
    // Without a destroyer the block merely lends its pointer, and no DestroyEnvironmentBlock call
    // is expected.
    EnvironmentBlock env(&envStorage, nullptr);
    StartupInfo si;
    si.Desktop = "winsta0\\default";
    si.ShowWindow = SwShow;
    SecurityAttributes attrs{sizeof(SecurityAttributes), nullptr, 0};
    SeenCreate seen;
    EXPECT_CALL(*p.windows, CreateProcessAsUser(kPrimary, _, _, _, _, _, _, _, _, _, _))
        .WillOnce(Invoke([&](RawHandle, const char16_t* app, char16_t* cmd, const SecurityAttributes* pa,
                             const SecurityAttributes* ta, bool inherit, CreationFlags flags, void* e,
                             const char16_t* dir, StartupInfoW* s, ProcessInformationW* out) {
          // The texts and the startup record belong to locals of CreateProcessAsUser and are gone
          // once it returns, so they are copied inside the call.
          seen.appNull = app == nullptr, seen.cmdNull = cmd == nullptr, seen.dirNull = dir == nullptr;
          seen.app = UTF16PtrToString(app), seen.cmd = UTF16PtrToString(cmd), seen.dir = UTF16PtrToString(dir);
          seen.desktop = UTF16PtrToString(s->Desktop);
          seen.titleNull = s->Title == nullptr;
          seen.cb = s->Cb, seen.startFlags = s->Flags, seen.show = s->ShowWindow;
          seen.flags = flags, seen.env = e, seen.inherit = inherit;
          seen.procAttrs = pa, seen.threadAttrs = ta;
          *out = ProcessInformationW{0x30, 0x34, 100, 101};
          return Error{};
        }));
    // Process and thread have different handle values, so the test shows that each is closed
    // exactly once.
    EXPECT_CALL(*p.windows, CloseHandle(0x30)).WillOnce(Return(Error{}));
    EXPECT_CALL(*p.windows, CloseHandle(0x34)).WillOnce(Return(Error{}));

    auto r = p.api.CreateProcessAsUser(token, c.app, c.cmd, &attrs, nullptr, false, 0x410, env, c.dir, si);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(seen.appNull, c.app.empty());
    EXPECT_EQ(seen.cmdNull, c.cmd.empty());
    EXPECT_EQ(seen.dirNull, c.dir.empty());
    EXPECT_EQ(seen.app, c.app);
    EXPECT_EQ(seen.cmd, c.cmd);
    EXPECT_EQ(seen.dir, c.dir);
    // The size of StartupInfoW with 8-byte pointers and handles. A changed field or padding would
    // show up here.
    EXPECT_EQ(seen.cb, 104u);
    EXPECT_EQ(seen.desktop, "winsta0\\default");
    // Title was not set in si and must arrive as null, whereas the desktop, which was set, arrives
    // as text.
    EXPECT_TRUE(seen.titleNull);
    EXPECT_EQ(seen.show, SwShow);
    EXPECT_EQ(seen.flags, 0x410u);
    // The block is passed by its own address, not copied.
    EXPECT_EQ(seen.env, &envStorage);
    EXPECT_FALSE(seen.inherit);
    EXPECT_EQ(seen.procAttrs, &attrs);
    EXPECT_EQ(seen.threadAttrs, nullptr);
    EXPECT_EQ(r.value.ProcessID, 100u);
    EXPECT_EQ(r.value.ThreadID, 101u);
    EXPECT_FALSE(r.value.Process.Close());
    EXPECT_FALSE(r.value.Thread.Close());
    // A second Close on the same owner must succeed without reaching the mock, which expects one
    // call for 0x30.
    EXPECT_FALSE(r.value.Process.Close());
  }
}

TEST(API, CreateProcessAsUserConversionAndCallErrors) {
  using namespace std::string_literals;
  // The s suffix keeps all three characters. A string built from the plain literal would end at
  // the zero and hold a valid "a". The expected messages need the suffix for the same reason.
  const std::string bad = "a\0b"s;
  // A case has one bad text and leaves the others valid, so the message shows which conversion
  // failed.
  struct Case {
    const char* name;
    std::string app, cmd, dir;
    std::optional<std::string> desktop, title;
    std::string wantErr;
  } cases[] = {
      {"application name", bad, "", "", {}, {}, "convert application name 'a\0b' to UTF-16: invalid argument"s},
      {"command line", "x", bad, "", {}, {}, "convert command-line 'a\0b' to UTF-16: invalid argument"s},
      {"folder",
       "x",
       "",
       bad,
       {},
       {},
       "convert current directory 'a\0b' for user process to UTF-16: invalid argument"s},
      {"desktop", "x", "", "", bad, {}, "convert desktop name a\0b to UTF-16: invalid argument"s},
      {"title", "x", "", "", {}, bad, "convert title a\0b to UTF-16: invalid argument"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Procs p;  // strict: no procedure may be called
    StartupInfo si;
    si.Desktop = c.desktop;
    si.Title = c.title;
    auto r =
        p.api.CreateProcessAsUser(Token(), c.app, c.cmd, nullptr, nullptr, false, 0, EnvironmentBlock(), c.dir, si);
    EXPECT_EQ(r.err.Text(), c.wantErr);
    // The category has to survive the wrapping as well as the text.
    EXPECT_TRUE(r.err.Is(ErrInvalidArgument));
  }
  // Valid texts this time, so the call is reached and fails. No handles exist then, and no
  // CloseHandle is expected.
  Procs p;
  EXPECT_CALL(*p.windows, CreateProcessAsUser(_, _, _, _, _, _, _, _, _, _, _)).WillOnce(Return(errDenied));
  auto r =
      p.api.CreateProcessAsUser(Token(), "x", "", nullptr, nullptr, false, 0, EnvironmentBlock(), "", StartupInfo{});
  EXPECT_EQ(r.err.Text(), "create process as user: Access is denied.");
}

TEST(Errno, FixedValues) {
  // Code 0 still has to give an error: a call that failed without setting a code must not look
  // like a success.
  EXPECT_EQ(ErrorFromCode(0), ErrInvalidArgument);
  // 997 is ERROR_IO_PENDING and maps to a fixed error of its own, while an ordinary code such as 5
  // becomes a plain Errno.
  EXPECT_EQ(ErrorFromCode(997), ErrIOPending);
  EXPECT_EQ(ErrorFromCode(5), Errno(5));
  EXPECT_EQ(Errno(5).Text(), "Access is denied.");
  // A code with no known message falls back to its number.
  EXPECT_EQ(Errno(424242).Text(), "winapi error #424242");
}

TEST(UTF16, RoundTripAndLimits) {
  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, \x9F and e would be read as one escape, \x9Fe.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x96\xA8";
  EXPECT_EQ(FromUTF16(ToUTF16(text)), text);
  // The four bytes encode U+1F5A8, which lies above U+FFFF and so needs a surrogate pair, two
  // units for one character.
  EXPECT_EQ(ToUTF16("\xF0\x9F\x96\xA8").size(), 2u);
  std::u16string s = u"abcdef";
  // The limit ends the text before its terminator is reached.
  EXPECT_EQ(UTF16PtrToString(s.c_str(), 3), "abc");
  EXPECT_EQ(UTF16PtrToString(nullptr), "");
  // The explicit length of 3 carries the zero into the string, and the conversion must refuse it
  // instead of returning "x".
  EXPECT_TRUE(UTF16FromString(std::string("x\0y", 3)).err.Is(ErrInvalidArgument));
}

}  // namespace
}  // namespace kit::osutils::win
