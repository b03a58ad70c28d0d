/*
 * Tests level selection, line layout, JSON text and concurrent use of the logger. One flag set is
 * registered for the whole binary, and the fixture puts its flags back to their defaults before
 * each of its tests, so the order of tests does not matter. Each fixture test logs through its own
 * Logger into string buffers and compares what arrives there.
 */
#include "kit/ztlog/ztlog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace {

using namespace kit::ztlog;

// The flags live as long as the test binary: the logger keeps pointers to them.
kit::flag::FlagSet& TestFlags() {
  // The lambda runs once, so RegisterFlags is called once however many tests ask for the set.
  static kit::flag::FlagSet* flags = [] {
    auto* f = new kit::flag::FlagSet("ztlog_test");
    RegisterFlags(*f);
    return f;
  }();
  return *flags;
}

// A fresh legacy logger on a buffer, with the flags back at their defaults.
struct ZtlogTest : testing::Test {
  std::shared_ptr<kit::StringWriter> out = std::make_shared<kit::StringWriter>();
  std::shared_ptr<kit::StringWriter> errOut = std::make_shared<kit::StringWriter>();
  Logger logger;
  ZtlogTest() {
    auto& f = TestFlags();
    // Set returns something that tests false on success, hence EXPECT_FALSE.
    EXPECT_FALSE(f.Set("ztlog.level", ""));
    EXPECT_FALSE(f.Set("ztlog.dev", "false"));
    EXPECT_FALSE(f.Set("ztlog.timestamps", "false"));
    // Separate buffers let a test see which of the two writers a line went to.
    logger.Out = out;
    logger.ErrorOut = errOut;
  }
};

TEST(ParseLevel, Table) {
  struct {
    const char* text;
    Level want;
  } cases[] = {{"dev", DEV},         {"DEV", DEV},         {"none", NONE},    {"Error", ERROR}, {"support", SUPPORT},
               {"Support", SUPPORT}, {"nonsense", SUPPORT}, {"", SUPPORT},     {" dev", SUPPORT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLevel(c.text), c.want);
  }
}

TEST_F(ZtlogTest, LevelIsFixedFromTheFlagsAtTheFirstMessage) {
  // The rows "level none" and "level Support" also turn ztlog.dev on, to show that a non-empty
  // ztlog.level takes precedence.
  struct {
    const char* name;
    const char* level;
    bool dev;
    bool error, support, devPasses;
  } cases[] = {
      {"no flags", "", false, true, true, false},
      {"ztlog.dev", "", true, true, true, true},
      {"level dev", "dev", false, true, true, true},
      {"level none", "none", true, false, false, false},
      {"level Support", "Support", true, true, true, false},
      {"level SUPPORT", "SUPPORT", false, true, true, false},
      {"level nonsense", "nonsense", false, true, true, false},
      {"level error", "error", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(TestFlags().Set("ztlog.level", c.level));
    ASSERT_FALSE(TestFlags().Set("ztlog.dev", c.dev ? "true" : "false"));
    // Forgets the level fixed by the previous row; otherwise the flags just set would never be
    // read.
    logger.SetLevel(Unset);
    logger.SetLogAppender([](Logger&, Level, const FormatLoc&, const std::vector<kit::Arg>&) {});
    // This first call fixes the level; the calls after it use the stored one.
    EXPECT_EQ(logger.Enabled(ERROR), c.error);
    EXPECT_EQ(logger.Enabled(SUPPORT), c.support);
    EXPECT_EQ(logger.Enabled(DEV), c.devPasses);
    // Fixed: later flag changes do not matter.
    ASSERT_FALSE(TestFlags().Set("ztlog.level", "dev"));
    EXPECT_EQ(logger.Enabled(DEV), c.devPasses);
  }
}

TEST_F(ZtlogTest, DefaultAppenderLayout) {
  logger.SetLevel(DEV);
  // Names the line of the Supportf call, with Errorf one below it. Nothing may be inserted between
  // these three statements.
  int line = __LINE__ + 1;
  logger.Supportf("hello %s %d", "world", 7);
  logger.Errorf("failed: %v", kit::Error::New("boom"));
  std::string pos = "ztlog_test.cpp:" + std::to_string(line);
  std::string pos2 = "ztlog_test.cpp:" + std::to_string(line + 1);
  EXPECT_EQ(out->str(), "SUPPORT: hello world 7 {\"src\":\"" + pos + "\"}\n");
  EXPECT_EQ(errOut->str(), "ERROR: failed: boom {\"src\":\"" + pos2 + "\"}\n");

  // Empties the buffer so that the next comparison sees the Devf line alone.
  out->Reset();
  Fields f{{"job", 3}};
  line = __LINE__ + 1;
  logger.Devf("with %v", f);
  EXPECT_EQ(out->str(), "DEV: with {\"job\":3,\"src\":\"ztlog_test.cpp:" + std::to_string(line) + "\"}\n");
  EXPECT_FALSE(f.map().count("src")) << "the caller's Fields are not changed";
}

TEST_F(ZtlogTest, TimestampsFlagPrefixesTheLine) {
  ASSERT_FALSE(TestFlags().Set("ztlog.timestamps", "true"));
  logger.SetLevel(DEV);
  logger.Devf("x");
  // 2024-03-09T07:05:02.123Z or with an offset
  std::string s = out->str();
  // The time varies, so only its shape is checked. With a Z it takes 24 characters, with the dash
  // at index 4, the T at 10 and the dot at 19; more must follow for the message.
  ASSERT_GT(s.size(), 24u);
  EXPECT_EQ(s[4], '-');
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s[19], '.');
  // The brace shows that the source position still follows the message when a timestamp leads the
  // line.
  EXPECT_NE(s.find(" DEV: x {"), std::string::npos) << s;
}

TEST(ZtlogFields, StringIsSortedJSON) {
  // 100.0 loses its fraction because the shortest fixed text is 100. A single NaN makes the whole
  // set fall back to the message that lists its keys.
  struct {
    const char* name;
    Fields f;
    std::string want;
  } cases[] = {
      {"empty", {}, "{}"},
      {"sorted keys and kinds", {{"b", 1}, {"a", "x\"<y>"}, {"c", true}, {"d", nullptr}, {"e", 1.5}, {"f", std::vector<int>{1, 2}}},
       R"({"a":"x\"\u003cy\u003e","b":1,"c":true,"d":null,"e":1.5,"f":[1,2]})"},
      {"floats as Go writes them", {{"a", 100.0}, {"b", 1e21}, {"c", 1e-7}}, R"({"a":100,"b":1e+21,"c":1e-7})"},
      {"not JSON", {{"b", 1}, {"a", std::nan("")}}, "unsupported/JSON incompatible value in field set: [a b]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.f.String(), c.want);
  }
}

// The first messages of several threads race to fix the level; all see the
// same level and every passing message is written once, whole.
TEST_F(ZtlogTest, FirstMessagesFromManyThreads) {
  // SetLevel is not called, so the level is still Unset when the threads start and they compete to
  // fix it.
  ASSERT_FALSE(TestFlags().Set("ztlog.dev", "true"));
  constexpr int kThreads = 6, kLines = 100;
  {
    // Leaving the block destroys the jthreads, which joins them, so the buffer is read only after
    // the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < kLines; i++) logger.Devf("line %d", i);
      });
    }
  }
  EXPECT_EQ(logger.GetLevel(), DEV);
  std::string all = out->str();
  // Each message ends in one newline, so 6 threads with 100 lines make 600; a lost or doubled line
  // would change the count.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), kThreads * kLines);
  EXPECT_EQ(all.rfind("DEV: line ", 0), 0u);
}

// SetOutput moves both outputs at once while other threads log: every line
// lands whole in the old or the new writer, and ERROR lines follow too.
TEST_F(ZtlogTest, SetOutputMovesBothOutputsWhileThreadsLog) {
  logger.SetLevel(DEV);
  auto moved = std::make_shared<kit::StringWriter>();
  constexpr int kThreads = 4, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < kLines; i++) logger.Devf("line %d", i);
      });
    }
    // Not synchronised with the threads: the switch may come before, between or after their lines,
    // so how many land in each buffer is not fixed.
    logger.SetOutput(moved);
  }
  logger.Errorf("after the move");
  EXPECT_EQ(logger.OutputFor(ERROR), moved);
  EXPECT_EQ(logger.OutputFor(DEV), moved);
  // Only the sum is certain: 4 * 200 lines from the threads and one from Errorf, 801 in all.
  std::string all = out->str() + moved->str();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), kThreads * kLines + 1);
  EXPECT_NE(moved->str().find("ERROR: after the move"), std::string::npos);
  // The threads log at DEV and the one ERROR line came after the switch, so nothing reached the
  // old error writer.
  EXPECT_EQ(errOut->str(), "");
}

}  // namespace
