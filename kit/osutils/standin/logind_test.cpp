/*
 * Tests the session list read from logind against a fake logind on a bus of its own, and the
 * answers used when no logind replies. The fixture starts the fake, points a Procedures object at
 * its address and wraps that in a WindowsAPI, so a test sets sessions with Set and then queries
 * through the ordinary calls. One test starts a helper program and compares the environment it
 * reports with what logind, the session leader's environment and the runtime folder supply. The
 * last tests cover which source ReadSessions prefers and how the session table stores an
 * environment.
 */
#include "kit/osutils/standin/logind.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "build_paths.hpp"
#include "kit/osutils/osutils.hpp"
#include "kit/osutils/standin/helper_test.hpp"
#include "kit/osutils/standin/procedures.hpp"
#include "kit/osutils/standin/standin.hpp"
#include "testing/login1/login1.hpp"

namespace kit::osutils::standin {
namespace {

// The stand-in on a folder without a session table, asking the fake logind.
struct LogindTest : ::testing::Test {
  std::unique_ptr<testing::login1::FakeLogind> logind;
  TestDir dir;
  std::shared_ptr<Procedures> procs;
  std::unique_ptr<WindowsAPI> api;

  // The bus address exists only once the fake has started, so that comes first. One Procedures
  // object fills all three parts of the API, so a token or block made through one part is known to
  // the others.
  void SetUp() override {
    auto started = testing::login1::FakeLogind::Start();
    ASSERT_FALSE(started.err) << started.err.Text();
    logind = std::move(started.value);
    procs = std::make_shared<Procedures>(dir.path, SessionSource{.logind = true, .logindBus = logind->BusAddress()});
    api = std::make_unique<WindowsAPI>(win::API(procs, procs, procs));
  }
};

// A process that sleeps with exactly the environment given; killed at the end.
struct Sleeper {
  pid_t pid = -1;
  // envp points into the strings of env, which is taken by value and so outlives the spawn. The
  // list must end with a null pointer.
  explicit Sleeper(std::vector<std::string> env) {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char sleep[] = "sleep", secs[] = "60";
    char* argv[] = {sleep, secs, nullptr};
    // posix_spawnp reports failure by returning an error number, so that is turned into the -1 the
    // destructor looks for.
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, envp.data()) != 0) pid = -1;
  }
  ~Sleeper() {
    // Without this guard a failed spawn would call kill with -1, which signals every process this
    // user may signal. The wait after the kill reaps the child, so that no zombie stays behind.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A listening Unix socket at path, as a bus or compositor leaves one.
int ListenAt(const std::string& path) {
  // The caller owns the returned descriptor. Closing it does not remove the socket's file, so the
  // caller must unlink the path as well.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the copy stops one byte short, so sun_path always ends in a null byte.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SessionNumber, DecimalIDsKeepTheirNumberOthersGetAStableOne) {
  EXPECT_EQ(SessionNumber("2"), 2u);
  EXPECT_EQ(SessionNumber("417"), 417u);
  // An ID made of digits is not enough to keep its number: 12345678901 is larger than 4294967295,
  // so it is numbered from its text just as c1 is.
  for (std::string_view id : {"c1", "c2", "", "12345678901"}) {
    SCOPED_TRACE(std::string(id));
    uint32_t n = SessionNumber(id);
    EXPECT_EQ(n, SessionNumber(id));
    EXPECT_NE(n & 0x80000000u, 0u);
    EXPECT_NE(n, 4294967295u);
  }
  EXPECT_NE(SessionNumber("c1"), SessionNumber("c2"));
}

TEST_F(LogindTest, SessionsAsTheSessionTableListsThem) {
  logind->Set(
      {{.id = "c1",
        .uid = 120,
        .user = "gdm",
        .seat = "seat0",
        .klass = "greeter",
        .state = "online",
        .active = false,
        .service = "gdm-launch-environment"},
       {.id = "2", .uid = 1000, .user = "alice", .seat = "seat0", .display = ":1", .service = "gdm-password"},
       {.id = "5",
        .uid = 1001,
        .user = "bob",
        .type = "tty",
        .state = "active",
        .active = false,
        .remote = true,
        .remoteHost = "10.1.2.3",
        .tty = "pts/0",
        .service = "sshd"},
       {.id = "7", .uid = 1002, .user = "carol", .type = "tty", .state = "closing", .active = false, .tty = "tty3"}},
      {});
  auto current = GetCurrentUserSessionID(*api);
  ASSERT_FALSE(current.err) << current.err.Text();
  EXPECT_EQ(current.value, 2u);

  auto sessions = EnumerateSessions(*api);
  ASSERT_FALSE(sessions.err) << sessions.err.Text();
  // The rows follow logind's order. The greeter c1 keeps its seat as its name but loses its user.
  // Session 5 has state "active" but is not the active one of its seat, so it reads as 4. Sessions
  // 5 and 7 set no seat and are named after their tty.
  struct Want {
    uint32_t id;
    std::string name, user;
    uint32_t state;
  } want[] = {
      {SessionNumber("c1"), "seat0", "", 4}, {2, "seat0", "alice", 0}, {5, "pts/0", "bob", 4}, {7, "tty3", "carol", 7}};
  ASSERT_EQ(sessions.value.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].user);
    EXPECT_EQ(sessions.value[i].SessionID, want[i].id);
    EXPECT_EQ(sessions.value[i].SessionName, want[i].name);
    EXPECT_EQ(sessions.value[i].UserName, want[i].user);
    EXPECT_EQ(sessions.value[i].State, want[i].state);
  }
  EXPECT_TRUE(api->IsRemoteSession(LocalServer(), 5).value);
  EXPECT_FALSE(api->IsRemoteSession(LocalServer(), 2).value);
  // The IPv4 address comes back in its IPv6-mapped form: ten zero bytes, two of 255, then 10, 1,
  // 2, 3.
  EXPECT_EQ(api->ClientAddress(LocalServer(), 5).value,
            (win::IP16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 1, 2, 3}));
  EXPECT_EQ(api->QuerySessionClientName(LocalServer(), 5).value, "10.1.2.3");

  // Nobody is logged on at the greeter: nothing can start there.
  EXPECT_NE(StartProcessInSession(SessionNumber("c1"), "/bin/true", "", "", *api)
                .Text()
                .find("An attempt was made to reference a token that does not exist."),
            std::string::npos);

  // The user switches: logind's answer changes, and so does the active session.
  logind->Set({{.id = "2", .uid = 1000, .user = "alice", .seat = "seat0", .state = "online", .active = false},
               {.id = "8", .uid = 1001, .user = "bob", .seat = "seat0"}},
              {});
  // Nothing has to be refreshed after Set, because Procedures reads the sessions anew for each
  // call.
  EXPECT_EQ(GetCurrentUserSessionID(*api).value, 8u);
  logind->Set({}, {});
  EXPECT_EQ(GetCurrentUserSessionID(*api).err, ErrNoActiveSession);
}

TEST_F(LogindTest, ProgramsStartWithTheSessionsDesktop) {
  // The session belongs to the account that runs the test, so SwitchesTo is false for it and the
  // start needs no root.
  const std::string me = CurrentUserName();
  const uid_t uid = getuid();
  struct Case {
    const char* name;
    std::vector<std::string> leaderEnv;
    bool busSocket;
    std::map<std::string, std::string> want;
  };
  TestDir runtime;
  const std::string rt = runtime.path;
  Case cases[] = {
      {"from the session's programs",
       {"DISPLAY=:99", "WAYLAND_DISPLAY=wayland-3", "XAUTHORITY=/tmp/xauth-alice",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/alice-bus", "XDG_CURRENT_DESKTOP=GNOME", "SECRET=leader-only"},
       false,
       {{"DISPLAY", ":7"},  // logind's own fact wins
        {"WAYLAND_DISPLAY", "wayland-3"},
        {"XAUTHORITY", "/tmp/xauth-alice"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/alice-bus"},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"XDG_RUNTIME_DIR", rt},
        {"XDG_SESSION_ID", "9173"},
        {"XDG_SESSION_TYPE", "x11"},
        {"XDG_SEAT", "seat0"}}},
      {"the user's bus in the runtime folder",
       {"TERM=linux"},
       true,
       {{"DISPLAY", ":7"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + rt + "/bus"},
        {"XDG_RUNTIME_DIR", rt},
        {"XDG_SESSION_ID", "9173"},
        {"XDG_SESSION_TYPE", "x11"},
        {"XDG_SEAT", "seat0"}}},
  };
  ::setenv("CUPS_SERVER", "/run/private-cups.sock", 1);
  ::setenv("NIMBRA_PARENT_MARKER", "parent-only", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sleeper leader(c.leaderEnv);
    ASSERT_GT(leader.pid, 0);
    // Both cases share one runtime folder, so the socket may exist only while its own case runs; a
    // leftover one could supply a bus address to a case that should have none.
    int bus = c.busSocket ? ListenAt(rt + "/bus") : -1;
    logind->Set({{.id = "9173",
                  .uid = uid,
                  .user = me,
                  .seat = "seat0",
                  .display = ":7",
                  .leader = static_cast<uint32_t>(leader.pid)}},
                {{.uid = uid, .name = me, .runtimePath = rt}});
    TestDir out;
    Helper helper(out);
    ASSERT_FALSE(StartProcessAsCurrentUser(build_paths::kStandinHelper, helper.CommandLine(), "", *api));
    int releaseFd = helper.Parked();
    ASSERT_GE(releaseFd, 0) << "the helper never started";
    Report r = ReadReport(helper.report);
    ::close(releaseFd);
    if (bus >= 0) {
      ::close(bus);
      ::unlink((rt + "/bus").c_str());
    }

    std::map<std::string, std::string> desktop;
    // Collecting what is present and comparing whole maps makes an unexpected desktop variable
    // fail the test just as a wrong value does.
    for (const char* name : kDesktopVariables) {
      if (r.env.contains(name)) desktop[name] = r.env[name];
    }
    EXPECT_EQ(desktop, c.want);
    EXPECT_EQ(r.env["NIMBRA_STANDIN_SESSION"], "9173");
    EXPECT_EQ(r.env["USER"], me);
    // The machine's print scheduler stays; nothing else of ours, nothing else of the leader's.
    EXPECT_EQ(r.env["CUPS_SERVER"], "/run/private-cups.sock");
    EXPECT_FALSE(r.env.contains("NIMBRA_PARENT_MARKER"));
    EXPECT_FALSE(r.env.contains("SECRET"));
    EXPECT_FALSE(r.env.contains("TERM"));
  }
  ::unsetenv("CUPS_SERVER");
  ::unsetenv("NIMBRA_PARENT_MARKER");
}

TEST(LogindFallback, WithoutLogindTheTableOrThisProcesssUser) {
  // Start(false) gives a bus that can be reached but has no logind on it, unlike the later case
  // whose address leads to no bus at all.
  auto bare = testing::login1::FakeLogind::Start(false);
  ASSERT_FALSE(bare.err) << bare.err.Text();
  auto serving = testing::login1::FakeLogind::Start();
  ASSERT_FALSE(serving.err) << serving.err.Text();
  serving.value->Set({{.id = "4", .uid = 1000, .user = "alice", .seat = "seat0"}}, {});

  // The expected number tells which source answered: 1 is the single session of this process's own
  // user, 4 comes from logind and 9 from the table.
  struct Case {
    const char* name;
    std::string bus;
    bool table;
    uint32_t wantID;
    std::string wantUser;
  } cases[] = {
      {"no logind on the bus", bare.value->BusAddress(), false, 1, CurrentUserName()},
      {"no bus at all", "unix:path=/nonexistent/system_bus_socket", false, 1, CurrentUserName()},
      {"logind answers", serving.value->BusAddress(), false, 4, "alice"},
      {"a table wins over logind", serving.value->BusAddress(), true, 9, "tabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    if (c.table) {
      ASSERT_FALSE(WriteSessions(dir.path, {{9, "Console", "tabled", "", "", "", 0, "", "", 0}}));
    }
    auto sessions = ReadSessions(dir.path, {.logind = true, .logindBus = c.bus});
    ASSERT_FALSE(sessions.err) << sessions.err.Text();
    ASSERT_EQ(sessions.value.size(), 1u);
    EXPECT_EQ(sessions.value[0].id, c.wantID);
    EXPECT_EQ(sessions.value[0].user, c.wantUser);
  }
}

TEST(SessionTable, EnvironmentRoundTripsAndMustBeTexts) {
  TestDir dir;
  // The environment is the last member; comparing the whole entry after the read shows that the
  // other fields survive next to it.
  SessionEntry s{3, "Console", "alice", "", "", "", 0, "", "", 0, {{"DISPLAY", ":5"}, {"GDK_BACKEND", "x11"}}};
  ASSERT_FALSE(WriteSessions(dir.path, {s}));
  auto back = ReadSessions(dir.path);
  ASSERT_FALSE(back.err);
  ASSERT_EQ(back.value.size(), 1u);
  EXPECT_EQ(back.value[0], s);

  // A JSON number is not converted to text: the read fails, and the message names the key that
  // caused it.
  std::ofstream(dir / "sessions.json") << R"([{"id": 3, "environment": {"DISPLAY": 5}}])";
  EXPECT_NE(ReadSessions(dir.path).err.Text().find("key \"environment\""), std::string::npos)
      << ReadSessions(dir.path).err.Text();
}

}  // namespace
}  // namespace kit::osutils::standin
