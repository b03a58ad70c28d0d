/*
 * Runs real child processes through RunCommand and checks both the result and the log lines it
 * leaves. The cases cover a normal exit with a failure code, a program that cannot be started, a
 * child ended by a signal and a limit that runs out; only the last gives an error. The captured
 * log matters because -1 stands for two different outcomes, which the "done" line tells apart. The
 * text forms of a command and of its result are checked without starting anything.
 */
#include "usercontextservice/command/command.hpp"

#include <gtest/gtest.h>

#include "testing/logcapture/logcapture.hpp"

namespace {

using namespace usercontextservice::command;
using namespace std::chrono_literals;

TEST(RunCommand, OutputInOrderExitCodeAndNoErrorForAFailingChild) {
  testing_logcapture::LogCapture logs;
  // The child writes "a" to standard output and "b" to standard error, so "ab" shows that both
  // streams end up in one capture in the order written.
  std::vector<std::string> args = {"-c", "printf a; printf b >&2; exit 3"};
  auto run = RunCommand("sh", args, 10s);
  ASSERT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(run.value.Output, "ab");
  EXPECT_EQ(run.value.ExitCode, 3);
  EXPECT_EQ(run.value.Args, (std::vector<std::string>{"sh", "-c", "printf a; printf b >&2; exit 3"}));
  EXPECT_TRUE(run.value.Path.ends_with("/sh")) << run.value.Path;

  // The name is quoted whatever it holds, "-c" has no blank and stays bare, and the script has
  // blanks and is quoted as one argument.
  std::string text = "< \"sh\" -c \"printf a; printf b >&2; exit 3\" >";
  auto running = logs.Find("RunCommand: running");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Field("cmd"), text);
  auto done = logs.Find("RunCommand: done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Field("cmd"), text);
  EXPECT_TRUE(done->Field("elapsed"));
}

TEST(RunCommand, ProgramThatCannotBeStartedIsAResultWithMinusOne) {
  testing_logcapture::LogCapture logs;
  auto run = RunCommand("no-such-program-for-ucs-tests", {"x"});
  ASSERT_FALSE(run.err);
  EXPECT_EQ(run.value.ExitCode, -1);
  EXPECT_EQ(run.value.Output, "");
  // No resolved path exists for a program that was not found, so Path falls back to the name
  // given.
  EXPECT_EQ(run.value.Path, "no-such-program-for-ucs-tests");
  // The log says why.
  auto done = logs.Find("RunCommand: done");
  ASSERT_TRUE(done);
  EXPECT_NE(done->error.find("executable file not found"), std::string::npos) << done->error;
  EXPECT_FALSE(done->Field("signal"));
}

TEST(RunCommand, ChildEndedByASignalIsAResultWithMinusOneAndTheSignalLogged) {
  testing_logcapture::LogCapture logs;
  // $$ is the shell's own process ID, so the shell ends itself after its output has been written.
  auto run = RunCommand("sh", {"-c", "printf started; kill -TERM $$"}, 10s);
  ASSERT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(run.value.ExitCode, -1);
  EXPECT_EQ(run.value.Output, "started");
  auto done = logs.Find("RunCommand: done");
  ASSERT_TRUE(done);
  // 15 is SIGTERM.
  EXPECT_EQ(done->Field("signal"), "15");
  // Death by a signal is no error of the run itself, so the signal field alone explains the -1.
  EXPECT_EQ(done->error, "");
}

TEST(RunCommand, LimitThatRunsOutKillsTheChild) {
  struct Case {
    const char* name;
    kit::Duration limit;
  } cases[] = {{"zero", 0s}, {"negative", -1s}, {"runs out", 50ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_logcapture::LogCapture logs;
    auto start = kit::Clock::now();
    auto run = RunCommand("sleep", {"30"}, c.limit);
    EXPECT_TRUE(run.err.Is(ErrCommandTimedOut));
    EXPECT_EQ(run.err.Text(), "command execution timed out");
    // Far below the 30 seconds of the sleep, so passing means that the child was not waited out,
    // with room for a slow machine.
    EXPECT_LT(kit::Clock::now() - start, 10s);
    auto line = logs.Find("RunCommand: command timed out");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, kit::log::ErrorLevel);
    EXPECT_EQ(line->Field("cmd"), "< \"sleep\" 30 >");
  }
}

TEST(PrettyPrintCommand, QuotesTheNameAndArgumentsWithBlanksOrNothing) {
  // The first case pins the two blanks that remain when no arguments stand between the name and
  // ">".
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{}, "< \"prog\"  >"},
      {{"a", "", "b c"}, "< \"prog\" a \"\" \"b c\" >"},
      {{"/FI", "USERNAME eq ann"}, "< \"prog\" /FI \"USERNAME eq ann\" >"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(prettyPrintCommand("prog", c.args), c.want);
  }
}

TEST(CmdResult, PrintsWithFieldNames) {
  CmdResult r{"/bin/x", {"x", "a"}, "out", 2};
  EXPECT_EQ(kit::Sprintf("%+v", r), "{Path:/bin/x Args:[x a] Output:out ExitCode:2}");
}

}  // namespace
