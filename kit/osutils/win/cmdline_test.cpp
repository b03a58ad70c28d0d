/*
 * Checks the quoting and splitting of Windows command lines from both ends. Fixed tables pin the
 * exact text or argument list for single cases, and a round trip shows that splitting a composed
 * line returns the listed arguments.
 */
#include "kit/osutils/win/cmdline.hpp"

#include <gtest/gtest.h>

namespace kit::osutils::win {
namespace {

TEST(CommandLine, EscapeArg) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(EscapeArg(c.arg), c.want);
  }
}

// The comparison covers count and order too, so the empty argument in the first list must survive
// as its own element.
TEST(CommandLine, SplitInvertsCompose) {
  std::vector<std::vector<std::string>> lists = {
      {"C:\\Program Files\\app.exe", "--url=nimbraprint://x?a=1&b=2", "", "two words"},
      {"/usr/bin/helper", "a\\\"b", "C:\\my dir\\", "tab\there", "\"quoted\""},
      {"prog"},
  };
  for (const auto& args : lists) {
    SCOPED_TRACE(ComposeCommandLine(args));
    EXPECT_EQ(SplitCommandLine(ComposeCommandLine(args)), args);
  }
}

// An empty line still gives one empty program name. Quotes may open or close within an argument,
// so "c d"e becomes c de.
TEST(CommandLine, SplitProgramNameAndBlanks) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"\"C:\\a b\\x.exe\"  one   two ", {"C:\\a b\\x.exe", "one", "two"}},
      {"C:\\dir\\x.exe a\\\\b \"c d\"e", {"C:\\dir\\x.exe", "a\\\\b", "c de"}},
      {"x \"a \"\"b\"\" c\"", {"x", "a \"b\" c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitCommandLine(c.line), c.want);
  }
}

}  // namespace
}  // namespace kit::osutils::win
