/*
 * Runs real child processes through the command runner and compares output, exit code and error
 * text, then checks the time limit and the printed form of a command. It relies on "sh" and
 * "sleep" being on the search path. The time-out case also captures the log, as the runner reports
 * the command there and not in its error.
 */
#include "client/command/command.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/logcapture/logcapture.hpp"

namespace client::command {
namespace {

using namespace std::chrono_literals;

TEST(RunCommandTest, OutcomesByExitCode) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string output;
    int64_t exitCode;
    std::string err;
  };
  // The first row writes to both streams, so "ab" shows that they end up in one text in the order
  // written.
  const Case cases[] = {
      {"sh", {"-c", "printf a; printf b >&2; exit 3"}, "ab", 3, "exit code: 3"},
      {"sh", {"-c", "echo fine"}, "fine\n", 0, ""},
      {"/nonexistent/zt-printer-updater", {"exists"}, "", -1, "exit code: -1"},
      {"no-such-program-anywhere", {}, "", -1, "exit code: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + (c.args.empty() ? "" : c.args.back()));
    auto r = RunCommand(c.name, c.args, 10s);
    // A program that cannot be started still gives a result, with -1 as exit code; just a time-out
    // gives none.
    ASSERT_TRUE(r.value.has_value());
    EXPECT_EQ(r.value->Output, c.output);
    EXPECT_EQ(r.value->ExitCode, c.exitCode);
    EXPECT_EQ(r.err.Text(), c.err);
  }
}

TEST(RunCommandTest, TimeOutKillsTheChildAndGivesNoResult) {
  testing_logcapture::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto r = RunCommand("sleep", {"30"}, 100ms);
  // The bound lies far below the 30 seconds of the sleep, so passing it shows that the child was
  // not waited for to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(r.value.has_value());
  EXPECT_TRUE(r.err.Is(ErrCommandTimedOut));
  EXPECT_EQ(r.err.Text(), "command execution timed out");
  auto legacy = logs.LegacyLines();
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_NE(legacy[0].find("RunCommand: command timed out: < \"sleep\" 30 >"), std::string::npos) << legacy[0];

  auto zero = RunCommand("sh", {"-c", "exit 0"}, 0s);
  EXPECT_FALSE(zero.value.has_value()) << "a limit of zero has passed already";
  EXPECT_TRUE(zero.err.Is(ErrCommandTimedOut));
}

TEST(RunCommandTest, TextForm) {
  EXPECT_EQ(prettyPrintCommand("zt-printer-updater", {"installprn", "-n", "Office 2", "-h", ""}),
            "< \"zt-printer-updater\" installprn -n \"Office 2\" -h \"\" >");
  EXPECT_EQ(prettyPrintCommand("x", {}), "< \"x\"  >");
}

}  // namespace
}  // namespace client::command
