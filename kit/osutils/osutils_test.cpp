/*
 * Checks the session lookup and the process start against a strict mock of API, so no real session
 * is needed. The tables name the errors to inject and the error text to expect, and the resources
 * the mock hands out carry callbacks that count their release. An unexpected call on a strict mock
 * fails the test, so a missing expectation is the proof that a step was skipped. Each table row
 * gets a fresh mock.
 */
#include "kit/osutils/osutils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/base/format.hpp"
#include "kit/osutils/win/errno.hpp"

namespace kit::osutils {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StrictMock;

class MockAPI : public API {
 public:
  MOCK_METHOD(Result<win::IP16>, ClientAddress, (const win::Handle&, uint32_t), (override));
  MOCK_METHOD(Result<win::EnvironmentBlock>, CreateEnvironmentBlock, (const win::Token&, bool), (override));
  MOCK_METHOD(Result<win::ProcessInformation>, CreateProcessAsUser,
              (const win::Token&, std::string_view, std::string_view, const win::SecurityAttributes*,
               const win::SecurityAttributes*, bool, win::CreationFlags, const win::EnvironmentBlock&, std::string_view,
               const win::StartupInfo&),
              (override));
  MOCK_METHOD(Result<std::vector<WTSProcessInfo>>, EnumerateSessionProcesses, (const win::Handle&, uint32_t),
              (override));
  MOCK_METHOD(Result<std::vector<SessionInfo>>, EnumerateSessions, (const win::Handle&), (override));
  MOCK_METHOD(Result<std::vector<SessionInfo>>, EnumerateSessionsEx, (const win::Handle&), (override));
  MOCK_METHOD(Error, ImpersonateSessionUser, (uint32_t), (override));
  MOCK_METHOD(Result<bool>, IsRemoteSession, (const win::Handle&, uint32_t), (override));
  MOCK_METHOD(Result<std::string>, QuerySessionClientName, (const win::Handle&, uint32_t), (override));
  MOCK_METHOD(Error, RevertToSelf, (), (override));
  MOCK_METHOD(Result<win::Token>, UserTokenFromSessionID, (uint32_t), (override));
};

// The texts of these two errors end the expected messages below, because wrapping with %w puts the
// inner text after the prefix.
const Error errDenied = win::Errno(win::ErrorAccessDenied);
const Error errHandle = win::Errno(win::ErrorInvalidHandle);

// Only the ID and the state steer the code under test; the other fields are filler.
SessionInfo Session(uint32_t id, uint32_t state) { return SessionInfo{0, id, "s", "", "", "", "", state}; }

TEST(GetCurrentUserSessionID, FirstActiveInWindowsOrder) {
  struct Case {
    const char* name;
    std::vector<SessionInfo> sessions;
    Error listErr;
    // Checked beside an error as well: 4294967295 when nobody is active, 18446744073709551615 when
    // the list could not be read.
    uint64_t want;
    std::string wantErr;
  } cases[] = {
      {"services then active", {Session(0, 4), Session(1, 0)}, {}, 1, ""},
      {"first of two active", {Session(3, 0), Session(2, 0)}, {}, 3, ""},
      {"none active", {Session(0, 4), Session(1, 1)}, {}, 4294967295ull, "no active session"},
      {"empty list", {}, {}, 4294967295ull, "no active session"},
      {"list fails", {}, errDenied, 18446744073709551615ull, "get list of sessions: Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<MockAPI> api;
    // WillOnce also demands that one lookup reads the list exactly once. Capturing c by reference
    // is fine because the call happens within this iteration.
    EXPECT_CALL(api, EnumerateSessions(_)).WillOnce(Invoke([&](const win::Handle& server) {
      EXPECT_EQ(server.Raw(), 0u);  // the local server
      return Result<std::vector<SessionInfo>>(c.sessions, c.listErr);
    }));
    auto r = GetCurrentUserSessionID(api);
    EXPECT_EQ(r.value, c.want);
    EXPECT_EQ(r.err.Text(), c.wantErr);
    if (c.wantErr == "no active session") {
      // Compares the error itself and not just its text: it must arrive unwrapped.
      EXPECT_EQ(r.err, ErrNoActiveSession);
    }
  }
}

TEST(EnumerateSessions, DetailedListOfLocalServer) {
  StrictMock<MockAPI> api;
  std::vector<SessionInfo> detailed = {{7, 1, "Console", "h", "alice", "CORP", "", 0}};
  // The answers are used in order: the first call below gets the list, the second the error.
  // Falling back to the basic EnumerateSessions would fail, as it has no expectation.
  EXPECT_CALL(api, EnumerateSessionsEx(_))
      .WillOnce(Return(Result<std::vector<SessionInfo>>(detailed)))
      .WillOnce(Return(Result<std::vector<SessionInfo>>(errDenied)));
  EXPECT_EQ(EnumerateSessions(api).value, detailed);
  EXPECT_EQ(EnumerateSessions(api).err.Text(), "get list of sessions: Access is denied.");
}

// Counts how often each resource the fake hands out is released.
struct Released {
  int token = 0, block = 0, process = 0, thread = 0;
};

// A recognisable value, by which the mock can tell that the token it handed out is the one passed
// to the later steps.
constexpr win::RawHandle kToken = 0x20;
// Only its address is used, to recognise the environment block when it reaches
// CreateProcessAsUser.
int blockStorage = 0;

TEST(StartProcessInSession, ErrorChainsAndReleases) {
  struct Case {
    const char* name;
    // Injected in the order the code reaches the four points; an empty error lets that step
    // succeed.
    Error tokenErr, blockErr, createErr, closeErr;
    std::string wantErr;
    // Whether the call is expected at all, not whether it succeeds. In the "no block" row
    // wantBlock is true, because CreateEnvironmentBlock is called and fails, and wantProcess is
    // false, because the start stops there.
    bool wantBlock, wantProcess;
  } cases[] = {
      {"no token", errDenied, {}, {}, {}, "duplicate user token for session ID 2: Access is denied.", false, false},
      {"no block",
       {},
       errDenied,
       {},
       {},
       "create environment block for user process associated with session ID 2: Access is denied.",
       true,
       false},
      {"creation fails", {}, {}, errDenied, {}, "create process as user: Access is denied.", true, true},
      {"creation and close fail",
       {},
       {},
       errDenied,
       errHandle,
       "create process as user: Access is denied.",
       true,
       true},
      {"close fails after start",
       {},
       {},
       {},
       errHandle,
       "close duplicated user token for session ID 2: The handle is invalid.",
       true,
       true},
      {"success", {}, {}, {}, {}, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<MockAPI> api;
    // Declared per row so that the counts start at 0, and outside the call so that it outlives the
    // callbacks writing to it.
    Released released;
    EXPECT_CALL(api, UserTokenFromSessionID(2)).WillOnce([&](uint32_t) {
      // No callback is attached on this path, so the token count has to stay 0.
      if (c.tokenErr) return Result<win::Token>(win::Token::Invalid(), c.tokenErr);
      return Result<win::Token>(win::Token(kToken, [&](win::RawHandle) {
        ++released.token;
        return c.closeErr;
      }));
    });
    if (c.wantBlock) {
      EXPECT_CALL(api, CreateEnvironmentBlock(_, false)).WillOnce([&](const win::Token& t, bool) {
        EXPECT_EQ(t.Handle(), kToken);
        if (c.blockErr) return Result<win::EnvironmentBlock>(c.blockErr);
        // This release fails on purpose: the success row still expects an empty error, which shows
        // that the failure does not surface.
        return Result<win::EnvironmentBlock>(win::EnvironmentBlock(&blockStorage, [&](void*) {
          ++released.block;
          return errHandle;  // ignored
        }));
      });
    }
    if (c.wantProcess) {
      EXPECT_CALL(api, CreateProcessAsUser(_, _, _, _, _, _, _, _, _, _))
          .WillOnce([&](const win::Token& t, std::string_view app, std::string_view cmd,
                        const win::SecurityAttributes* pa, const win::SecurityAttributes* ta, bool inherit,
                        win::CreationFlags flags, const win::EnvironmentBlock& env, std::string_view dir,
                        const win::StartupInfo& si) {
            EXPECT_EQ(t.Handle(), kToken);
            EXPECT_EQ(app, "C:\\Program Files\\Nimbra\\ucs.exe");
            EXPECT_EQ(cmd, "");
            EXPECT_EQ(dir, "");
            EXPECT_EQ(pa, nullptr);
            EXPECT_EQ(ta, nullptr);
            EXPECT_FALSE(inherit);
            // 0x400 for the Unicode environment combined with 0x10 for the new console.
            EXPECT_EQ(flags, 0x410u);
            EXPECT_EQ(env.Pointer(), &blockStorage);
            EXPECT_EQ(si.Desktop, std::optional<std::string>("winsta0\\default"));
            EXPECT_EQ(si.Title, std::nullopt);
            EXPECT_EQ(si.ShowWindow, 5);
            EXPECT_EQ(si.Flags, 0u);
            // The OR is zero only if each of the fields is zero, so one check covers all seven.
            EXPECT_EQ(si.X | si.Y | si.XSize | si.YSize | si.XCountChars | si.YCountChars | si.FillAttribute, 0u);
            EXPECT_EQ(si.StdInput | si.StdOutput | si.StdErr, 0u);
            if (c.createErr) {
              return Result<win::ProcessInformation>(Errorf("create process as user: %w", c.createErr));
            }
            // Process and thread carry separate callbacks, so a start that forgets to close one of
            // the two shows up in the counts.
            return Result<win::ProcessInformation>(win::ProcessInformation{win::Handle(0x30,
                                                                                       [&](win::RawHandle) {
                                                                                         ++released.process;
                                                                                         return errHandle;  // ignored
                                                                                       }),
                                                                           win::Handle(0x34,
                                                                                       [&](win::RawHandle) {
                                                                                         ++released.thread;
                                                                                         return Error{};
                                                                                       }),
                                                                           100, 101});
          });
    }
    Error err = StartProcessInSession(2, "C:\\Program Files\\Nimbra\\ucs.exe", "", "", api);
    // The mock adds the facade's prefix to a creation error, so the full text is "create process
    // as user: create process as user: Access is denied." The row where closing fails too expects
    // the same text: the creation error wins.
    if (c.createErr) {
      // The facade's own prefix stands behind ours.
      EXPECT_EQ(err.Text(), "create process as user: " + c.wantErr);
    } else {
      EXPECT_EQ(err.Text(), c.wantErr);
    }
    // Exact counts catch a second release as well as a missing one. For "creation fails" they are
    // token 1, block 1, process 0 and thread 0.
    EXPECT_EQ(released.token, c.tokenErr ? 0 : 1);
    EXPECT_EQ(released.block, c.wantBlock && !c.blockErr ? 1 : 0);
    const int started = c.wantProcess && !c.createErr ? 1 : 0;
    EXPECT_EQ(released.process, started);
    EXPECT_EQ(released.thread, started);
  }
}

TEST(StartProcessAsCurrentUser, ActiveSessionOrNothing) {
  {
    SCOPED_TRACE("nobody logged on: nothing starts");
    // There is no expectation for a token, so asking for one would fail the test.
    StrictMock<MockAPI> api;
    EXPECT_CALL(api, EnumerateSessions(_))
        .WillOnce(Return(Result<std::vector<SessionInfo>>(std::vector<SessionInfo>{Session(0, 4)})));
    Error err = StartProcessAsCurrentUser("app.exe", "", "", api);
    EXPECT_EQ(err.Text(), "get active session ID to create user process: no active session");
    // The error carries a prefix by now, so it has to be recognised through the wrapping.
    EXPECT_TRUE(err.Is(ErrNoActiveSession));
  }
  {
    SCOPED_TRACE("list fails");
    StrictMock<MockAPI> api;
    EXPECT_CALL(api, EnumerateSessions(_)).WillOnce(Return(Result<std::vector<SessionInfo>>(errDenied)));
    EXPECT_EQ(StartProcessAsCurrentUser("app.exe", "", "", api).Text(),
              "get active session ID to create user process: get list of sessions: Access is denied.");
  }
  {
    SCOPED_TRACE("the active session's result unchanged");
    StrictMock<MockAPI> api;
    // Session 0 comes first but has State 4, so the token must be requested for session 5.
    EXPECT_CALL(api, EnumerateSessions(_))
        .WillOnce(Return(Result<std::vector<SessionInfo>>(std::vector<SessionInfo>{Session(0, 4), Session(5, 0)})));
    EXPECT_CALL(api, UserTokenFromSessionID(5)).WillOnce([](uint32_t) {
      // Failing at the token ends the start early, which spares this test the expectations for the
      // later steps.
      return Result<win::Token>(win::Token::Invalid(), errDenied);
    });
    // No "get active session ID" prefix here: errors from StartProcessInSession are passed on as
    // they are.
    EXPECT_EQ(StartProcessAsCurrentUser("app.exe", "", "", api).Text(),
              "duplicate user token for session ID 5: Access is denied.");
  }
}

}  // namespace
}  // namespace kit::osutils
