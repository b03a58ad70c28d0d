/*
 * Runs FlagSet on whole argument lists and compares the flag values, the leftover arguments, the
 * error texts and the printed usage. The in-process tests use a ContinueOnError set whose output
 * is captured in a string, so a failed parse comes back as an Error. The exit tests build an
 * ExitOnError set instead and watch the process end.
 */
#include "kit/base/flag.hpp"

#include <gtest/gtest.h>

namespace {

// A fresh set with one flag of each kind the cases need, plus a second bool whose default is true.
// The pointers and the output callback refer into this object, so it must stay where it was built.
struct Flags {
  kit::flag::FlagSet set{"prog"};
  bool* dev = set.Bool("dev", false, "development mode");
  bool* cloud = set.Bool("cloudPrintEnabled", true, "cloud printing");
  std::string* level = set.String("ztlog.level", "", "Flag level (error, support, dev, none)");
  int* port = set.Int("serverPort", 9164, "port");
  std::string output;
  Flags() {
    set.SetOutput([this](const std::string& s) { output += s; });
  }
};

TEST(Flag, GoSemantics) {
  // An empty err means the parse should succeed. When err is set, the value columns and rest are
  // not compared.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
    bool dev, cloud;
    std::string level;
    int port;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"empty", {}, "", false, true, "", 9164, {}},
      {"single and double dash", {"-dev", "--ztlog.level=dev"}, "", true, true, "dev", 9164, {}},
      {"bool with value", {"-cloudPrintEnabled=false"}, "", false, false, "", 9164, {}},
      {"bool takes no separate value", {"-dev", "false"}, "", true, true, "", 9164, {"false"}},
      {"separate value for non-bool", {"-serverPort", "10", "x"}, "", false, true, "", 10, {"x"}},
      {"stops at non-flag", {"a", "-dev"}, "", false, true, "", 9164, {"a", "-dev"}},
      {"stops at --", {"--", "-dev"}, "", false, true, "", 9164, {"-dev"}},
      {"unknown", {"-nope"}, "flag provided but not defined: -nope", false, true, "", 9164, {}},
      {"missing value", {"-serverPort"}, "flag needs an argument: -serverPort", false, true, "", 9164, {}},
      {"bad int", {"-serverPort=x"}, "invalid value \"x\" for flag -serverPort: parse error", false, true, "", 9164, {}},
      {"bad bool", {"-dev=yes"}, "invalid boolean value \"yes\" for -dev: parse error", false, true, "", 9164, {}},
      {"bad syntax", {"---x"}, "bad flag syntax: ---x", false, true, "", 9164, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so values set by one case do not leak into the next.
    Flags f;
    auto err = f.set.Parse(c.args);
    EXPECT_EQ(err.Text(), c.err);
    if (!c.err.empty()) {
      // Fail puts the error text on its own line before the usage, and this looks for the two
      // joined.
      EXPECT_NE(f.output.find(c.err + "\nUsage of prog:\n"), std::string::npos) << f.output;
      continue;
    }
    EXPECT_EQ(*f.dev, c.dev);
    EXPECT_EQ(*f.cloud, c.cloud);
    EXPECT_EQ(*f.level, c.level);
    EXPECT_EQ(*f.port, c.port);
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

TEST(Flag, HelpAndUsage) {
  Flags f;
  // No h flag is registered, so the name falls through to ErrHelp.
  EXPECT_TRUE(f.set.Parse({"-h"}).Is(kit::flag::ErrHelp));
  EXPECT_EQ(f.output,
            "Usage of prog:\n"
            "  -cloudPrintEnabled\n    \tcloud printing (default true)\n"
            "  -dev\n    \tdevelopment mode\n"
            "  -serverPort int\n    \tport (default 9164)\n"
            "  -ztlog.level string\n    \tFlag level (error, support, dev, none)\n");
  // Registering again hands back the same storage.
  EXPECT_EQ(f.set.Bool("dev", false, "again"), f.dev);
}

TEST(Flag, ExitCodes) {
  // Parse calls std::exit here, so the statement runs in a child process and its status and stderr
  // are matched.
  EXPECT_EXIT(
      {
        kit::flag::FlagSet s("p", kit::flag::ErrorHandling::ExitOnError);
        (void)s.Parse({"-bogus"});
      },
      testing::ExitedWithCode(2), "flag provided but not defined: -bogus");
  EXPECT_EXIT(
      {
        kit::flag::FlagSet s("p", kit::flag::ErrorHandling::ExitOnError);
        (void)s.Parse({"-help"});
      },
      testing::ExitedWithCode(0), "Usage of p:");
}

}  // namespace
