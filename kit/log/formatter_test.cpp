/*
 * Compares formatted lines byte for byte with expected text and checks when colour is switched on.
 * MakeEntry builds entries with a fixed local time and caller from a short EntrySpec, so each
 * table row states only what differs. Tests that depend on the process environment change it
 * through ScopedEnv, which puts the old value back at the end of the scope. The colour tests
 * attach loggers to a pseudo-terminal, a plain file and a memory buffer.
 */
#include "kit/log/formatter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

namespace {

using namespace kit::log;

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  // A variable that was unset before is unset again, not left as an empty text.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Works in the process's current zone, as AppendTime does, so the expected wall-clock text is the
// same in whatever zone the tests run.
std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Leaves it to mktime to find out whether summer time applies; 0 would claim that it does not.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// The defaults make an empty initializer a complete entry with level, message and caller but no
// fields or error.
struct EntrySpec {
  Level level = InfoLevel;
  std::string message = "Main: started";
  // Keys and values alternate, as Fields::FromList reads them.
  std::vector<kit::Arg> fields;
  std::string error;
  bool caller = true;
};

Entry MakeEntry(const EntrySpec& s) {
  Entry e;
  e.level = s.level;
  e.time = LocalTime(2024, 3, 9, 7, 5, 2);
  // The directories are there to show that only the last part, "S", is printed.
  if (s.caller) e.caller = Caller{"fn", "src/dir/S", 42};
  e.message = s.message;
  e.fields = Fields::FromList(s.fields);
  // An empty text means no error at all, so the "err=" part is left out.
  if (!s.error.empty()) e.error = kit::Error::New(s.error);
  return e;
}

struct Case {
  const char* name;
  EntrySpec entry;
  std::string want;
};

TEST(ZTLogFormatter, GoldenLines) {
  // A lambda, so each case gets a formatter of its own; colour is forced off to keep the result
  // independent of the environment.
  auto standard = [] { return NewZtLogFormatter()->WithStandardLevels()->WithTimeStampFormat(std::string(CompactTimestamp))->Color(false); };
  const Case cases[] = {
      {"worked example", {InfoLevel, "Main: started", {"port", 9167}, "boom"},
       "INFO  2024-03-09-07:05:02 Main: started [ port=9167 err=boom ] S:42 \n"},
      {"no fields, no error", {}, "INFO  2024-03-09-07:05:02 Main: started S:42 \n"},
      {"error alone", {ErrorLevel, "x", {}, "bad"}, "ERROR 2024-03-09-07:05:02 x [ err=bad ] S:42 \n"},
      {"field err renamed, error last", {WarnLevel, "x", {"err", "f", "b", true}, "e"},
       "WARN  2024-03-09-07:05:02 x [ f.err=f b=true err=e ] S:42 \n"},
      {"no caller", {DebugLevel, "x", {"d", std::chrono::milliseconds(1500)}, "", false},
       "DEBUG 2024-03-09-07:05:02 x [ d=1.5s ]\n"},
      {"unnamed level", {300, "x"}, " 2024-03-09-07:05:02 x S:42 \n"},
      {"values in default form", {InfoLevel, "x", {"list", std::vector<std::string>{"a", "b"}, "nil", nullptr}},
       "INFO  2024-03-09-07:05:02 x [ list=[a b] nil=<nil> ] S:42 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(standard()->Format(MakeEntry(c.entry)), c.want);
  }
  // With an empty layout the blank after the timestamp goes too, leaving the two blanks of "INFO "
  // and the tag's separator.
  EXPECT_EQ(standard()->WithTimeStampFormat("")->Format(MakeEntry({})), "INFO  Main: started S:42 \n");
}

TEST(ZTLogFormatter, LegacyTagsAreTheDefault) {
  // The standard tags are not asked for here, which is what brings up the legacy ones.
  auto f = NewZtLogFormatter()->WithTimeStampFormat("")->Color(false);
  struct {
    Level level;
    std::string want;
  } cases[] = {{ErrorLevel, "ERROR m\n"}, {WarnLevel, "ERROR m\n"}, {InfoLevel, "SUPPORT m\n"}, {DebugLevel, "DEV m\n"}, {1, " m\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(f->Format(MakeEntry({c.level, "m", {}, "", false})), c.want);
  }
}

TEST(TextFormatter, GoldenLines) {
  auto text = [] { return NewTextFormatter()->TimestampFormat(std::string(CompactTimestamp))->Color(false); };
  // "S:42 Main: started" has 18 bytes, so 62 blanks fill it up to the default width of 80.
  std::string pad80 = "S:42 Main: started" + std::string(80 - 18, ' ');
  std::string longMsg(100, 'm');
  const Case cases[] = {
      {"padded before fields", {InfoLevel, "Main: started", {"port", 9167}, "boom"},
       "INFO  2024-03-09-07:05:02 " + pad80 + " [ port=9167 err=boom ]\n"},
      {"no padding without fields", {}, "INFO  2024-03-09-07:05:02 S:42 Main: started\n"},
      {"long message not cut", {ErrorLevel, longMsg, {"err", 1}}, "ERROR 2024-03-09-07:05:02 S:42 " + longMsg + " [ f.err=1 ]\n"},
      {"no caller", {DebugLevel, "x", {}, "", false}, "DEBUG 2024-03-09-07:05:02 x\n"},
      {"unnamed level", {300, "x", {}, "", false}, " 2024-03-09-07:05:02 x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text()->Format(MakeEntry(c.entry)), c.want);
  }
  // The setters change the same object and may be chained on after the first ones. Width 10 leaves
  // 4 blanks after "S:42 m", and the bracket adds the fifth.
  EXPECT_EQ(text()->TimestampFormat("")->MessageWidth(10)->Format(MakeEntry({InfoLevel, "m", {"a", 1}})),
            "INFO  S:42 m     [ a=1 ]\n");
}

TEST(Formatters, ColourMarksTheTagAndEveryKeyOnly) {
  // The entry has both a field named "err" and an error, so both "f.err" and "err" appear as
  // coloured keys.
  Entry e = MakeEntry({WarnLevel, "msg", {"err", "v", "k", 2}, "boom"});
  EXPECT_EQ(NewZtLogFormatter()->WithStandardLevels()->WithTimeStampFormat("")->Color(true)->Format(e),
            "\x1b[33mWARN \x1b[0m msg [ \x1b[33mf.err\x1b[0m=v \x1b[33mk\x1b[0m=2 \x1b[33merr\x1b[0m=boom ] S:42 \n");
  EXPECT_EQ(NewTextFormatter()->TimestampFormat("")->MessageWidth(0)->Color(true)->Format(MakeEntry({ErrorLevel, "m", {"a", 1}})),
            "\x1b[31mERROR\x1b[0m S:42 m [ \x1b[31ma\x1b[0m=1 ]\n");
  // An unnamed level has colour code 0, so even forced colour writes no escape bytes, neither for
  // the tag nor for the keys.
  EXPECT_EQ(NewZtLogFormatter()->WithTimeStampFormat("")->Color(true)->Format(MakeEntry({300, "m", {"a", 1}, "", false})),
            " m [ a=1 ]\n");
  struct {
    Level level;
    int code;
  } codes[] = {{ErrorLevel, 31}, {WarnLevel, 33}, {InfoLevel, 36}, {DebugLevel, 37}, {300, 0}};
  for (const auto& c : codes) EXPECT_EQ(LevelColorCode(c.level), c.code);
}

TEST(TimeLayouts, MillisecondISOAndCompact) {
  // In these TZ strings a positive number means west of Greenwich: "-1:30" is the zone printed as
  // +01:30, and "5" the one printed as -05:00.
  struct {
    const char* tz;
    std::string iso;
  } cases[] = {
      {"UTC0", "2024-03-09T07:05:02.045Z"},
      {"<+0130>-1:30", "2024-03-09T07:05:02.045+01:30"},
      {"<-05>5", "2024-03-09T07:05:02.045-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv tz("TZ", c.tz);
    // The C library keeps the zone it read earlier, and localtime_r need not look at TZ again, so
    // each change is followed by tzset.
    tzset();
    // 45 milliseconds have to appear as ".045", which shows that the leading zero of the fraction
    // is kept.
    auto t = LocalTime(2024, 3, 9, 7, 5, 2, 45);
    EXPECT_EQ(FormatTime(t, ISO8601Millis), c.iso);
    EXPECT_EQ(FormatTime(t, CompactTimestamp), "2024-03-09-07:05:02");
  }
  // The last ScopedEnv has restored TZ by now; this makes the library take up the restored zone
  // for the tests that follow.
  tzset();
}

// A logger whose writer is w, for the colour decision.
std::shared_ptr<Logger> LoggerOn(std::shared_ptr<kit::Writer> w) {
  auto l = Logger::New();
  l->SetWriter(std::move(w));
  return l;
}

// Formats one entry as if it came from the given logger and looks for an escape byte. If f is
// still undecided, this call makes its colour decision.
bool Coloured(const std::shared_ptr<ZTLogFormatter>& f, const Logger& logger) {
  Entry e = MakeEntry({});
  e.logger = &logger;
  return f->Format(e).find('\x1b') != std::string::npos;
}

// Opens both ends of a pseudo-terminal and closes them with the object. The slave end is a real
// terminal to isatty.
struct Pty {
  int master = -1, slave = -1;
  Pty() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    close(master);
    close(slave);
  }
};

TEST(Formatters, ColourIsDecidedOnceFromEnvironmentAndTerminal) {
  // Declared before the loggers, so the descriptors are closed only after these are gone.
  Pty pty;
  auto terminal = LoggerOn(std::make_shared<kit::FdWriter>(pty.slave));
  std::string path = (std::filesystem::temp_directory_path() / "logcolourXXXXXX").string();
  // mkstemp writes the chosen name over the XXXXXX, hence the writable data pointer.
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  // The open descriptor stays usable without a name, and nothing is left in the directory even if
  // a later check fails.
  unlink(path.c_str());
  auto file = LoggerOn(std::make_shared<kit::File>(fd, path));
  auto buffer = LoggerOn(std::make_shared<kit::StringWriter>());

  struct {
    const char* name;
    std::optional<std::string> force, clicolor;
    const Logger* logger;
    bool want;
  } cases[] = {
      {"terminal", std::nullopt, std::nullopt, terminal.get(), true},
      {"plain file", std::nullopt, std::nullopt, file.get(), false},
      {"buffer", std::nullopt, std::nullopt, buffer.get(), false},
      {"forced on a plain file", "1", std::nullopt, file.get(), true},
      {"forced on a buffer", "1", std::nullopt, buffer.get(), true},
      {"CLICOLOR=0 keeps a terminal plain", std::nullopt, "0", terminal.get(), false},
      {"force beats CLICOLOR=0", "1", "0", file.get(), true},
      {"force true has no effect", "true", std::nullopt, file.get(), false},
      {"force 01 has no effect", "01", std::nullopt, file.get(), false},
      {"CLICOLOR=1 on a file", std::nullopt, "1", file.get(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or unset in each case, so values from the surrounding shell cannot
    // leak in.
    ScopedEnv force("CLICOLOR_FORCE", c.force), clicolor("CLICOLOR", c.clicolor);
    // A new formatter for each case, since one that has decided would repeat its first answer.
    EXPECT_EQ(Coloured(NewZtLogFormatter(), *c.logger), c.want);
  }

  // From here one formatter is used several times with both variables unset at the start, to
  // follow the decision from one entry to the next.
  ScopedEnv noForce("CLICOLOR_FORCE", std::nullopt), noClicolor("CLICOLOR", std::nullopt);
  auto f = NewZtLogFormatter();
  EXPECT_TRUE(Coloured(f, *terminal));
  {
    ScopedEnv off("CLICOLOR", "0");
    // CLICOLOR=0 and a plain file would both give no colour if the question were asked again; the
    // stored answer from the terminal still holds.
    EXPECT_TRUE(Coloured(f, *file)) << "decided once";
  }
  // Color stores its value over a decision already made, so even the terminal now gets plain text.
  EXPECT_FALSE(Coloured(f->Color(false), *terminal)) << "Color overrides";
  Entry none = MakeEntry({});
  EXPECT_EQ(NewTextFormatter()->Format(none).find('\x1b'), std::string::npos) << "no logger: no colour";
}

}  // namespace
