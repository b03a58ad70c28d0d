/*
 * Tests Tools on the Linux launcher with real child programs such as sh and sleep, and with the
 * Windows commands that the launcher carries out itself. Messages go to a string stream that the
 * tests read back. An Error is true when something failed, so EXPECT_FALSE on one expects success.
 */
#include "printerupdater/utils/utils.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "kit/print/winprint/winprint.hpp"
#include "printerupdater/utils/standin/launcher.hpp"

namespace printerupdater::utils {
namespace {

// tools keeps the addresses of out and launcher, so it is declared after them and destroyed before
// them.
struct Fixture : ::testing::Test {
  std::ostringstream out;
  standin::CupsToolLauncher launcher{"/nonexistent-spooler-state"};
  Tools tools{launcher, kit::print::winprint::DefaultSpooler(), out};
};

TEST_F(Fixture, RunReportsExitStatusCaptureAndMissingPrograms) {
  EXPECT_FALSE(tools.Run("true", {}));
  EXPECT_EQ(tools.RunSilently("sh", {"-c", "echo hidden; exit 3"}).Text(), "exit status 3");
  auto captured = tools.RunWithOutput(false, "sh", {"-c", "echo out; echo err >&2"});
  EXPECT_FALSE(captured.err);
  // The output of a command that succeeds holds both streams in the order they were written.
  EXPECT_EQ(captured.value, "out\nerr\n");
  auto locale = tools.RunWithOutput(true, "sh", {"-c", "echo $LC_ALL"});
  EXPECT_EQ(locale.value, "C\n");
  // One argument with blanks and quotes stays one argument.
  auto args = tools.RunWithOutput(false, "sh", {"-c", "printf '%s|' \"$@\"", "x", "Floor 2 \"a\"", ""});
  // "x" becomes the shell's $0, so "$@" holds two arguments. Each is printed with a "|" after it,
  // and the empty one leaves just its "|".
  EXPECT_EQ(args.value, "Floor 2 \"a\"||");
  EXPECT_TRUE(tools.Run("no-such-program-here", {}).Is(ErrCommandNotFound));
  EXPECT_EQ(tools.Run("/no/such/dir/prog", {}).Text(), "Failed to find command.");
}

TEST_F(Fixture, RunKillsAChildPastTheLimit) {
  tools.limit = std::chrono::milliseconds(100);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(tools.Run("sleep", {"30"}));
  // Far above the 100 ms limit and far below the 30 s sleep, so a slow machine passes but waiting
  // for the child does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(Fixture, NetSessionIsTheAdministratorProbe) {
  launcher.isAdmin = [] { return true; };
  EXPECT_TRUE(tools.IsRoot());
  launcher.isAdmin = [] { return false; };
  EXPECT_FALSE(tools.IsRoot());
  // The refusal's text has to arrive together with the error.
  auto refused = tools.RunWithOutput(false, "net", {"session"});
  EXPECT_EQ(refused.err.Text(), "exit status 2");
  EXPECT_NE(refused.value.find("Access is denied."), std::string::npos);
}

TEST_F(Fixture, CheckAccessOnlyOpensServerPrinters) {
  // No server, a single backslash, and a server without a queue: each misses the pattern, so the
  // spooler is not asked.
  for (const char* name : {"Office", "one\\backslash", "\\\\server"}) {
    SCOPED_TRACE(name);
    // Drops the message of the previous name, since the comparison below takes the whole text.
    out.str("");
    EXPECT_FALSE(tools.CheckAccess(name));
    EXPECT_EQ(out.str(), std::string("not a server printer '") + name + "'\n");
  }
}

TEST_F(Fixture, PrintUIRefusesWhatItCannotCarryOut) {
  // "/ga" stands for a PrintUIEntry option that the launcher does not carry out; it has to fail
  // instead of passing unnoticed.
  auto r = tools.RunWithOutput(false, "rundll32.exe", {"printui.dll,PrintUIEntry", "/ga", "/n", "x"});
  EXPECT_EQ(r.err.Text(), "exit status 1");
  auto script = tools.RunWithOutput(false, "cscript.exe", {"/nonexistent/prncnfg.vbs", "-t", "-p", "x", "+rawonly"});
  EXPECT_NE(script.value.find("Can not find script file"), std::string::npos);
}

}  // namespace
}  // namespace printerupdater::utils
