// The command line of the real program, for runs that never reach the print system.
#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "printerupdater/testprogram.hpp"

namespace printerupdater::testing {
namespace {

// The server and directory paths do not exist, so a run that got past validation would find no
// print system there to change.
const std::vector<std::string> kEnv{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "CUPS_SERVER=/nonexistent/cups.sock",
                                    "NIMBRA_STANDIN_DIR=/nonexistent/standin"};
// Stops before the commit, which differs from build to build.
const std::string kVersionLine = "zt-printer-updater version 1.0.0.682-";

TEST(CommandLine, ExitCodesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int64_t code;
    std::vector<std::string> shows;
  };
  // The parser stops at the first argument that is not a flag. In the case "default word -n P" the
  // -n is thus never read, and the name is reported as empty.
  const Case cases[] = {
      {{}, 1, {"Invalid command line input. Error: Insufficient number of arguments\n", "\nUsage: zt-printer-updater"}},
      {{"HELP"}, 1, {"Invalid command line input. Error: Unrecognized command\n"}},
      {{"Delete", "-n", "x"}, 1, {"Error: Unrecognized command"}},
      {{"--help"}, 0, {"    help       - Display help message\nTo install a printer: zt-printer-updater installprn"}},
      {{"h"}, 0, {"To set queue as the default print queue: zt-printer-updater default <flags>"}},
      {{"installprn"},
       1,
       {"One or more of the required inputs is/are empty.\n",
        "Command installprn failed. Error: Input argument validation failed.\n"}},
      // Flag errors and help requests inside a command: the parser's code 2.
      {{"exists", "-x"}, 2, {"flag provided but not defined: -x", "Printer name"}},
      {{"exists", "-h"}, 2, {"-n string"}},
      {{"delete", "-n"}, 2, {"flag needs an argument: -n"}},
      {{"installprn", "-a=maybe"}, 2, {"invalid boolean value"}},
      // "-P false" sets the switch and ends the flags: what follows is ignored.
      {{"installprn", "-P", "false", "-n", "p", "-d", "d", "-t", "nimbraprint", "-c", "u"},
       1,
       {"One or more of the required inputs is/are empty."}},
      {{"installprn", "-n", "p", "-D", "", "-d", "d", "-t", "NimbraPrint", "-c", "u"},
       1,
       {"Connection string is incorrect.\n"}},
      {{"installdrv", "-d", "D", "-f", "/nonexistent//x.inf"},
       1,
       {"stat /nonexistent/x.inf: No such file or directory\n"}},
      {{"caps", "-n", "P", "-t", "x", "-f", ""}, 1, {"Caps file name is not specified\n"}},
      {{"delete", "-n", "P", "-t", "local"}, 1, {"connection type string is invalid.\n"}},
      {{"default", "word", "-n", "P"}, 1, {"Printer name is empty.\n", "Command default failed."}},
  };
  for (const auto& c : cases) {
    // Joins the arguments into a label such as "[exists][-x]", so that a failure shows which case
    // it belongs to.
    std::string name;
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    // A child that cannot be run, or overruns the time limit, gives code -1, which no case
    // expects.
    auto r = RunProgram(build_paths::kUpdaterBin, c.args, kEnv);
    EXPECT_EQ(r.code, c.code) << r.out;
    // Searching backwards from position 0 matches only at the start, so the version line must come
    // first, even in runs that fail.
    EXPECT_EQ(r.out.rfind(kVersionLine, 0), 0u) << r.out;
    // The texts may stand anywhere in the output, in any order.
    for (const auto& s : c.shows) EXPECT_TRUE(Contains(r.out, s)) << "missing: " << s << "\nin:\n" << r.out;
  }
}

TEST(CommandLine, VersionPrintsOnlyTheVersionLine) {
  for (const char* word : {"version", "-v", "--version"}) {
    auto r = RunProgram(build_paths::kUpdaterBin, {word}, kEnv);
    EXPECT_EQ(r.code, 0);
    // 41 is the forty characters of the commit plus the line break. The assertion ends the test on
    // a wrong size, so back() is not called on empty output.
    ASSERT_EQ(r.out.size(), kVersionLine.size() + 41) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
  }
}

}  // namespace
}  // namespace printerupdater::testing
