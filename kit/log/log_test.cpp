/*
 * Checks the logger mostly through the exact text it produces. The fixture points a fresh logger
 * at an in-memory writer, so a test logs and then compares whole lines, including the file and
 * line of the call. Where a test needs to count, fail or collect entries, it swaps in its own
 * formatter or writer. The last two tests log from several threads and read the buffers only after
 * those threads are joined.
 */
#include "kit/log/log.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "kit/log/formatter.hpp"

namespace {

using kit::log::Logger;

// Counts the entries it is asked to format and prints only the message.
class CountingFormatter final : public kit::log::Formatter {
 public:
  std::string Format(const kit::log::Entry& e) override {
    calls++;
    return e.message + "\n";
  }
  std::atomic<int> calls{0};
};

class FailingWriter final : public kit::Writer {
 public:
  kit::IoResult Write(std::string_view) override { return {0, kit::Error::New("disk full")}; }
};

// A logger writing "TAG msg [ fields ] file:line" without timestamps into a buffer.
struct LoggerFixture : testing::Test {
  std::shared_ptr<kit::StringWriter> out = std::make_shared<kit::StringWriter>();
  std::shared_ptr<Logger> logger = Logger::New();
  LoggerFixture() {
    // Standard levels give tags such as INFO; without them InfoLevel prints as SUPPORT, as the
    // replacement logger in the context test shows. Color is off so that lines compare as plain
    // text.
    logger->SetFormatter(kit::log::NewZtLogFormatter()->WithStandardLevels()->WithTimeStampFormat("")->Color(false))
        .SetWriter(out);
  }
};

using LogTest = LoggerFixture;

TEST_F(LogTest, LevelGateDropsBelowAndPassesAnyLevelAtOrAbove) {
  auto f = std::make_shared<CountingFormatter>();
  logger->SetFormatter(f).SetLevel(kit::log::InfoLevel);
  logger->Debug("dropped");
  // The builder has to pass the same gate: 100 is below 200, so the formatter is called for
  // neither entry.
  logger->WithFields("a", 1).Debug("dropped");
  EXPECT_EQ(f->calls, 0);
  // A level need not be one of the named constants: 300 passes because it is at least 200.
  logger->Log(300, "three hundred");
  logger->Info("info");
  EXPECT_EQ(out->str(), "three hundred\ninfo\n");
  EXPECT_FALSE(logger->IsLevelEnabled(kit::log::DebugLevel));
  EXPECT_TRUE(logger->IsLevelEnabled(300));
}

TEST(LogFields, PairsAreSetInOrderAndCopiesStayIndependent) {
  auto keys = [](const kit::log::Fields& f) {
    std::string s;
    f.Each([&](const std::string& k, const kit::Arg& v) { s += k + "=" + v.ToString() + " "; });
    return s;
  };
  EXPECT_EQ(keys(kit::log::Fields::New("a", 1, "b")), "a=1 ");
  auto first = kit::log::Fields::New("a", 1);
  // Setting an existing key replaces its value in place, so a stays first and c is appended, while
  // first keeps a=1.
  auto second = first.WithAll({"a", 2, "c", 3});
  EXPECT_EQ(keys(first), "a=1 ");
  EXPECT_EQ(keys(second), "a=2 c=3 ");
  EXPECT_EQ(keys(second.With("a", nullptr)), "a=<nil> c=3 ");
  EXPECT_EQ(second.Size(), 2u);
  EXPECT_EQ(second.Get("c")->AsInt(), 3);
  EXPECT_FALSE(second.Get("missing").has_value());
  EXPECT_EQ(kit::log::Fields().Size(), 0u);
}

TEST_F(LogTest, BuildersAreImmutableAndKeepTheirError) {
  auto boom = kit::Error::New("boom");
  auto a = logger->WithFields("a", 1);
  auto b = a.WithFields("a", 2, "c", 3).WithError(boom);
  auto c = b.WithError(kit::Error());
  // This is the line number of the a.Info call, and line + 1 that of c.Info, so nothing may be
  // inserted between these three statements.
  int line = __LINE__ + 1;
  a.Info("a");
  c.Info("c");
  EXPECT_EQ(out->str(), "INFO  a [ a=1 ] log_test.cpp:" + std::to_string(line) + " \n" +
                            "INFO  c [ a=2 c=3 err=boom ] log_test.cpp:" + std::to_string(line + 1) + " \n");
}

// The default source_location argument is evaluated at the call site, so logger and builder both
// report this test's lines rather than their own.
TEST_F(LogTest, CallerIsTheCodeThatCalled) {
  int line = __LINE__ + 1;
  logger->Warn("logger");
  logger->Empty().Error("builder");
  logger->SetReportCaller(false).Info("no caller");
  std::string l = std::to_string(line), l2 = std::to_string(line + 1);
  EXPECT_EQ(out->str(), "WARN  logger log_test.cpp:" + l + " \nERROR builder log_test.cpp:" + l2 + " \nINFO  no caller\n");
}

TEST_F(LogTest, ContextCarriesTheBuilderElseTheCurrentDefault) {
  // The default logger is global state, so it is kept here and put back after the last entry.
  auto previous = kit::log::Default();
  kit::Context bg;
  kit::log::SetDefault(logger);
  kit::log::FromContext(bg).Info("from default");
  kit::log::FromContext().Info("no context");
  kit::log::Info("package");
  auto ctx = logger->WithFields("job", 7).NewContext(bg);
  kit::log::FromContext(ctx).WithFields("x", "y").Info("from context");

  auto other = std::make_shared<kit::StringWriter>();
  auto replacement = Logger::New();
  replacement->SetFormatter(kit::log::NewZtLogFormatter()->WithTimeStampFormat("")).SetReportCaller(false).SetWriter(other);
  // Only lookups made from now on see the replacement; the builder in ctx still holds the first
  // logger, so its line goes to out.
  kit::log::SetDefault(replacement);
  kit::log::FromContext(bg).Info("after replacement");
  kit::log::FromContext(ctx).Info("builder keeps its logger");
  kit::log::SetDefault(previous);

  std::istringstream lines(out->str());
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line.substr(0, line.find(" log_test.cpp")));
  EXPECT_EQ(got, (std::vector<std::string>{"INFO  from default", "INFO  no context", "INFO  package",
                                           "INFO  from context [ job=7 x=y ]", "INFO  builder keeps its logger [ job=7 ]"}));
  EXPECT_EQ(other->str(), "SUPPORT after replacement\n");
}

TEST_F(LogTest, FailedWriteReportsOnStandardErrorOncePerEntry) {
  logger->SetWriter(std::make_shared<FailingWriter>());
  testing::internal::CaptureStderr();
  logger->Info("one");
  logger->WithFields("a", 1).Error("two");
  // Each failed entry gives its own message; a repeated failure is not suppressed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to write log: disk full\nUnable to write log: disk full\n");
}

TEST_F(LogTest, EntryWriterTakesTheEntryInsteadOfTheWriter) {
  struct Collect final : kit::log::EntryWriter {
    kit::Error Write(const kit::log::Entry& e) override {
      got.push_back(e.message + "/" + std::to_string(e.level) + "/" + e.fields.Get("k")->ToString());
      return {};
    }
    std::vector<std::string> got;
  };
  auto ew = std::make_shared<Collect>();
  logger->SetEntryWriter(ew);
  logger->WithFields("k", "v").Warn("hi");
  EXPECT_EQ(ew->got, std::vector<std::string>{"hi/400/v"});
  EXPECT_EQ(out->str(), "");
}

TEST_F(LogTest, VexlLoggerDropsOneTrailingNewline) {
  auto w = logger->AsVexlLogger(kit::log::DebugLevel, {"component", "proxy"});
  struct Case {
    std::string in, line;
  } cases[] = {
      {"x\n", "DEBUG x [ component=proxy ]\n"},
      {"x", "DEBUG x [ component=proxy ]\n"},
      {"x\n\n", "DEBUG x\n [ component=proxy ]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    out->Reset();
    auto res = w->Write(c.in);
    // The count covers the whole input, including the dropped newline, so the caller sees no short
    // write.
    EXPECT_EQ(res.n, c.in.size());
    EXPECT_FALSE(res.err);
    EXPECT_EQ(out->str(), c.line);
  }
}

// Lines from many threads come out whole; the legacy bridge's habit of
// setting the same writer on every line must not race with the writes.
TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        auto b = logger->WithFields("thread", t);
        for (int i = 0; i < kLines; i++) {
          logger->SetWriter(out);
          // Length and letter both depend on the thread: 50 times a for thread 0, 141 times h for
          // thread 7. A line mixed from two threads would fail the comparison below.
          b.WithFields("i", i).Info(std::string(50 + t * 13, static_cast<char>('a' + t)));
        }
      });
    }
  }
  std::istringstream lines(out->str());
  std::string line;
  std::set<std::string> seen;
  int count = 0;
  while (std::getline(lines, line)) {
    count++;
    size_t open = line.find(" [ thread=");
    ASSERT_NE(open, std::string::npos) << line;
    // The marker is 10 characters long, so this is the thread's digit; a single digit is enough
    // only while kThreads is at most 10.
    int t = line[open + 10] - '0';
    ASSERT_EQ(line.substr(6, open - 6), std::string(50 + t * 13, static_cast<char>('a' + t))) << line;
    // The piece holding thread and i is unique per entry, so a set of 1600 shows that no line was
    // lost or repeated.
    seen.insert(line.substr(open, line.find(" ]") - open));
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// A writer swapped while other threads log: each line lands whole in one of
// the two writers and none is lost.
TEST_F(LogTest, WriterSwapsWhileLoggingLoseNoLine) {
  auto other = std::make_shared<kit::StringWriter>();
  constexpr int kThreads = 4, kLines = 300;
  {
    // Declared before writers and so destroyed after them: the logging threads are joined first,
    // and only then is the swapping thread asked to stop, which keeps the swaps going until the
    // last line.
    std::vector<std::jthread> threads;
    threads.emplace_back([&](std::stop_token st) {
      for (bool flip = false; !st.stop_requested(); flip = !flip) logger->SetWriter(flip ? other : out);
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; t++) {
      writers.emplace_back([&] {
        for (int i = 0; i < kLines; i++) logger->Info("whole line");
      });
    }
  }
  // Where a line lands depends on timing, so only the sum over both buffers is fixed: 4 times 300,
  // or 1200.
  int count = 0;
  for (const auto& w : {out, other}) {
    std::istringstream lines(w->str());
    std::string line;
    while (std::getline(lines, line)) {
      count++;
      ASSERT_EQ(line.rfind("INFO  whole line log_test.cpp:", 0), 0u) << line;
    }
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
