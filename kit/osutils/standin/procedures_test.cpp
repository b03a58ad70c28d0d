#include "kit/osutils/standin/procedures.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "build_paths.hpp"
#include "kit/osutils/osutils.hpp"
#include "kit/osutils/standin/helper_test.hpp"
#include "kit/osutils/standin/logind.hpp"
#include "kit/osutils/standin/standin.hpp"
#include "kit/osutils/testdir_test.hpp"
#include "kit/osutils/win/cmdline.hpp"

namespace kit::osutils::standin {
namespace {

using namespace std::chrono_literals;

// The stand-in procedures on a folder of their own, behind the real facade.
struct StandinTest : ::testing::Test {
  // Declared first because procs takes its path; members are destroyed in reverse order, so the
  // folder outlives the procedures that work on it.
  TestDir dir;
  std::shared_ptr<Procedures> procs = std::make_shared<Procedures>(dir.path);
  // One object serves all three interfaces, so a token made by a WTS call is found in the same
  // handle table when CloseHandle gets it.
  WindowsAPI api{win::API(procs, procs, procs)};

  // Runs once the test body's locals are destroyed, so handles owned by wrappers there have been
  // given back by now, also when an ASSERT ended the body early.
  void TearDown() override {
    // Every token, handle, block and WTS buffer was released.
    EXPECT_EQ(procs->OpenHandles(), 0u);
    EXPECT_EQ(procs->OpenBlocks(), 0u);
    EXPECT_EQ(procs->OpenAllocations(), 0u);
  }
};

TEST_F(StandinTest, WithoutTableOneActiveSessionForThisUser) {
  EXPECT_EQ(GetCurrentUserSessionID(api).value, 1u);
  auto sessions = EnumerateSessions(api);
  ASSERT_FALSE(sessions.err);
  ASSERT_EQ(sessions.value.size(), 1u);
  EXPECT_EQ(sessions.value[0].UserName, CurrentUserName());
  EXPECT_EQ(sessions.value[0].SessionName, "Console");
  EXPECT_EQ(sessions.value[0].State, 0u);
}

TEST_F(StandinTest, SessionTableInFileOrder) {
  // The columns are session ID, session name, user, domain, host, farm, state, client name, client
  // address and ExecEnvID, as the String() check below shows for session 2.
  ASSERT_FALSE(WriteSessions(dir.path, {{0, "Services", "", "", "", "", 4, "", "", 0},
                                        {2, "RDP-Tcp#1", "alice", "CORP", "srv", "", 0, "LAPTOP-7", "10.1.2.3", 5},
                                        {3, "Console", "bob", "CORP", "", "", 0, "", "", 6}}));
  // Sessions 2 and 3 both have state 0, which counts as active; the first in file order wins.
  // Session 0 comes earlier but has state 4.
  EXPECT_EQ(GetCurrentUserSessionID(api).value, 2u);
  auto detailed = EnumerateSessions(api);
  ASSERT_EQ(detailed.value.size(), 3u);
  EXPECT_EQ(detailed.value[1].String(),
            "ExecEnvID: 5, SessionID: 2, SessionName: RDP-Tcp#1, HostName: srv, State: 0, UserName: alice, "
            "DomainName: CORP, FarmName: ");

  const win::Handle& server = LocalServer();
  // An IPv4 address comes back in its 16-byte mapped form: ten zero bytes, two of 255, then 10, 1,
  // 2, 3.
  EXPECT_EQ(api.ClientAddress(server, 2).value, (win::IP16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 1, 2, 3}));
  // Session 3 exists but has no client address, which gives address family 0. That is a different
  // error from the one for session 9, which is not in the table.
  EXPECT_EQ(api.ClientAddress(server, 3).err.Text(), "unknown address family: 0");
  EXPECT_EQ(api.QuerySessionClientName(server, 2).value, "LAPTOP-7");
  EXPECT_TRUE(api.IsRemoteSession(server, 2).value);
  EXPECT_FALSE(api.IsRemoteSession(server, 3).value);
  EXPECT_EQ(api.ClientAddress(server, 9).err.Text(),
            "retrieve client address of session 9: The specified session cannot be found.");

  // Session 0 is listed without a user, so there is nobody a token could stand for.
  EXPECT_EQ(api.UserTokenFromSessionID(0).err.Text(),
            "query user token for session ID 0: An attempt was made to reference a token that does not exist.");
  EXPECT_EQ(StartProcessInSession(0, "/bin/true", "", "", api).Text(),
            "duplicate user token for session ID 0: query user token for session ID 0: An attempt was made to "
            "reference a token that does not exist.");

  // A user switch: only the table changes.
  ASSERT_FALSE(WriteSessions(dir.path, {{2, "RDP-Tcp#1", "alice", "", "", "", 4, "", "", 0},
                                        {3, "Console", "bob", "", "", "", 0, "", "", 1}}));
  // Session 2 now has state 4, so the choice moves on to 3. The same api object sees the change,
  // so the table must be read anew and not kept from the first call.
  EXPECT_EQ(GetCurrentUserSessionID(api).value, 3u);
  ASSERT_FALSE(WriteSessions(dir.path, {{3, "Console", "bob", "", "", "", 4, "", "", 1}}));
  auto none = GetCurrentUserSessionID(api);
  EXPECT_EQ(none.err, ErrNoActiveSession);
  EXPECT_EQ(StartProcessAsCurrentUser("/bin/true", "", "", api).Text(),
            "get active session ID to create user process: no active session");
}

TEST_F(StandinTest, BrokenTable) {
  // The text is well-formed JSON, so the error must come from what the entry holds and not from
  // its syntax.
  std::ofstream(dir / "sessions.json") << "[{\"id\": 1, \"state\": \"active\"}]";
  auto r = GetCurrentUserSessionID(api);
  // This is 2^64 - 1, all bits set, returned beside the error; it is no session ID, so err has to
  // be checked first.
  EXPECT_EQ(r.value, 18446744073709551615ull);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(r.err.Text().rfind("get list of sessions: retrieve list of sessions: read session table ", 0), 0u)
      << r.err.Text();
}

TEST_F(StandinTest, ClosingTwiceFailsLikeWindows) {
  auto token = api.UserTokenFromSessionID(1);
  ASSERT_FALSE(token.err);
  // Kept before Close(), so that the same number can be handed to the procedures again without the
  // wrapper.
  win::RawHandle raw = token.value.Handle();
  EXPECT_FALSE(token.value.Close());
  EXPECT_EQ(procs->CloseHandle(raw).Text(), "The handle is invalid.");
  // The address is a valid pointer but was never handed out as an environment block, so it must be
  // refused and not freed.
  EXPECT_EQ(procs->DestroyEnvironmentBlock(&raw).Text(), "The parameter is incorrect.");
}

TEST_F(StandinTest, ImpersonationIsPerThread) {
  ASSERT_FALSE(api.ImpersonateSessionUser(1));
  EXPECT_EQ(procs->ImpersonatedUser(), CurrentUserName());
  // Joined at once, while this thread still impersonates, so the empty name shows that the record
  // belongs to the thread and not to the process.
  std::jthread([&] { EXPECT_EQ(procs->ImpersonatedUser(), ""); }).join();
  EXPECT_FALSE(api.RevertToSelf());
  EXPECT_EQ(procs->ImpersonatedUser(), "");
}

TEST_F(StandinTest, ExecFailureReportedAtOnce) {
  Error err = StartProcessAsCurrentUser("/nonexistent/program", "", "", api);
  EXPECT_EQ(err.Text(),
            "create process as user: create process as user: start /nonexistent/program: execve: no such file or "
            "directory");
  // The program exists this time, so only the change to the missing folder can fail, and the text
  // names that step instead of execve.
  err = StartProcessAsCurrentUser("/bin/true", "", dir / "missing", api);
  EXPECT_EQ(err.Text(), "create process as user: create process as user: start /bin/true: chdir " + (dir / "missing") +
                            ": no such file or directory");
}

TEST_F(StandinTest, StartsInNewSessionWithTheUsersEnvironmentOnly) {
  ::setenv("NIMBRA_PARENT_MARKER", "parent-only", 1);
  Helper helper(dir);
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the program
  ASSERT_FALSE(
      StartProcessAsCurrentUser(build_paths::kStandinHelper, helper.CommandLine({"two words", ""}), dir.path, api));
  ::close(leaked);
  // Returned before the helper can end: it is parked until released below.
  int releaseFd = helper.Parked();
  ASSERT_GE(releaseFd, 0) << "the helper never started";
  Report r = ReadReport(helper.report);
  const pid_t pid = std::stoi(r.fields["pid"]);

  EXPECT_EQ(::kill(pid, 0), 0);                           // still running
  EXPECT_EQ(r.fields["sid"], r.fields["pid"]);            // a session of its own
  EXPECT_NE(r.fields["ppid"], std::to_string(getpid()));  // not our child
  // With WNOHANG a running child would give 0; -1 with ECHILD means there is no child at all,
  // running or ended.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);           // we have no child to wait for
  EXPECT_EQ(errno, ECHILD);

  // The arguments travel as one command line, where a blank inside an argument and an empty
  // argument are lost unless quoting and splitting agree.
  EXPECT_EQ(r.args, (std::vector<std::string>{"two words", ""}));
  // The kernel reports a working directory with symbolic links resolved, so the expected path is
  // resolved too.
  EXPECT_EQ(r.fields["cwd"], std::filesystem::canonical(dir.path).string());
  EXPECT_TRUE(r.fds.empty()) << r.fds.size() << " descriptors leaked";
  EXPECT_EQ(r.env.count("NIMBRA_PARENT_MARKER"), 0u);
  const std::string user = CurrentUserName();
  struct passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  // Lies in the state folder even for a real user, while HOME stays the home of the passwd
  // database.
  const std::string localAppData = UserFolder(dir.path, user) + "/AppData/Local";
  std::map<std::string, std::string> want = {{"HOME", pw->pw_dir},
                                             {"USER", user},
                                             {"LOGNAME", user},
                                             {"SHELL", pw->pw_shell},
                                             {"LOCALAPPDATA", localAppData},
                                             {"NIMBRA_STANDIN_DIR", dir.path},
                                             {"NIMBRA_STANDIN_SESSION", "1"}};
  // Copied from the report so that the comparison of the whole map does not judge it; its content
  // is checked separately below.
  want["PATH"] = r.env["PATH"];
  // Without a table the one session is this process's, and so is its desktop;
  // the machine's settings stay.
  want.merge(OwnDesktopEnvironment());
  // Assignment replaces a value already in want, whereas the merge above keeps existing keys.
  for (const char* name : kMachineVariables) {
    if (const char* v = std::getenv(name)) want[name] = v;
  }
  // Compares whole maps, so a variable too many fails just like a missing one.
  EXPECT_EQ(r.env, want);
  EXPECT_NE(r.env["PATH"].find("/usr/bin"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(localAppData));

  // The process list of its session names it.
  auto listed = api.EnumerateSessionProcesses(LocalServer(), 1);
  ASSERT_FALSE(listed.err);
  auto it = std::find_if(listed.value.begin(), listed.value.end(),
                         [&](const WTSProcessInfo& p) { return p.ProcessID == static_cast<uint32_t>(pid); });
  ASSERT_NE(it, listed.value.end());
  // At 26 characters the name is longer than the 15 that the kernel keeps as a command name, so a
  // listing built on that alone would show it cut off.
  EXPECT_EQ(it->ProcessName, "kit_osutils_standin_helper");
  // The uid is the last part of the SID: uid 1000 gives S-1-22-1-1000.
  EXPECT_EQ(it->UserSID.String(), "S-1-22-1-" + std::to_string(getuid()));
  EXPECT_EQ(it->SessionID, 1u);

  ::close(releaseFd);  // lets it exit; its reaping is not ours
  ::unsetenv("NIMBRA_PARENT_MARKER");
}

// The groups a login of user gets, as the helper reports them.
std::string GroupsOf(const char* user, gid_t gid) {
  std::vector<gid_t> groups(256);
  // Holds the capacity on the way in and the number of groups on the way out. If 256 places are
  // too few the call fails, and "?" matches no list of numbers.
  int n = static_cast<int>(groups.size());
  if (getgrouplist(user, gid, groups.data(), &n) < 0) return "?";
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(groups[i]);
  return out;
}

// The supplementary groups of this process, which a simulated user's program is expected to keep.
// The text has the form "0,4,27", so the order of the groups counts in the comparison.
std::string OwnGroups() {
  gid_t groups[256];
  int n = getgroups(256, groups);
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(groups[i]);
  return out;
}

TEST_F(StandinTest, SwitchesToTheSessionUserAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // Copied because getpwnam may reuse its storage on a later call.
  const uid_t uid = nobody->pw_uid;
  // Lets nobody pass through the state folder to its own folder below, without the right to write
  // in the state folder itself.
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  ASSERT_FALSE(WriteSessions(dir.path, {{4, "Console", "nobody", "", "", "", 0, "", "", 0},
                                        {5, "Console", "ghost", "", "", "", 0, "", "", 0}}));
  struct Case {
    const char* name;
    uint32_t session;
    std::string user, wantUid, wantHome, wantGroups;
  } cases[] = {
      {"a user of the machine", 4, "nobody", std::to_string(uid), nobody->pw_dir, GroupsOf("nobody", nobody->pw_gid)},
      {"a simulated user", 5, "ghost", std::to_string(getuid()), UserFolder(dir.path, "ghost"), OwnGroups()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The helper must be able to write where it reports.
    TestDir out;
    ASSERT_EQ(::chmod(out.path.c_str(), 0777), 0);
    Helper helper(out);
    ASSERT_FALSE(StartProcessInSession(c.session, build_paths::kStandinHelper, helper.CommandLine(), "", api));
    int releaseFd = helper.Parked();
    ASSERT_GE(releaseFd, 0);
    Report r = ReadReport(helper.report);
    EXPECT_EQ(r.fields["uid"], c.wantUid);
    EXPECT_EQ(r.fields["groups"], c.wantGroups);
    EXPECT_EQ(r.env["USER"], c.user);
    EXPECT_EQ(r.env["HOME"], c.wantHome);
    EXPECT_EQ(r.env["NIMBRA_STANDIN_SESSION"], std::to_string(c.session));
    struct stat st;
    ASSERT_EQ(::stat(r.env["LOCALAPPDATA"].c_str(), &st), 0);
    EXPECT_EQ(std::to_string(st.st_uid), c.wantUid);  // the user's own folder
    ::close(releaseFd);
  }
}

// The user context service is started with the group that may read the
// service's master token; the session's user has no such group of its own.
TEST_F(StandinTest, ExtraGroupsReachOnlyTheProcessStartedWithThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  ASSERT_FALSE(WriteSessions(dir.path, {{4, "Console", "nobody", "", "", "", 0, "", "", 0}}));
  const uint32_t extra = 4242420;  // no group of the machine: nothing else has it
  struct Case {
    const char* name;
    StartExtras extras;
    bool want;
  } cases[] = {{"with the group", {{extra}}, true}, {"without", {}, false}};
  // The order matters: the run without extras comes second on the same thread and session, so it
  // would also catch a group left over from the first start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir out;
    ASSERT_EQ(::chmod(out.path.c_str(), 0777), 0);
    Helper helper(out);
    ASSERT_FALSE(StartProcessInSession(4, build_paths::kStandinHelper, helper.CommandLine(), "", api, c.extras));
    int releaseFd = helper.Parked();
    ASSERT_GE(releaseFd, 0);
    Report r = ReadReport(helper.report);
    // The extra group must not change the account: the program still runs as nobody.
    EXPECT_EQ(r.fields["uid"], std::to_string(nobody->pw_uid));
    bool has = std::find(r.groups.begin(), r.groups.end(), std::to_string(extra)) != r.groups.end();
    EXPECT_EQ(has, c.want);
    ::close(releaseFd);
  }
}

}  // namespace
}  // namespace kit::osutils::standin
