/*
 * Runs legacy log calls through the bridge and compares the lines that the structured logger
 * writes. The fixture makes its own structured logger the default and gives the legacy one
 * separate buffers for normal and error output, so a test can see both the text and where it went.
 * The last test mixes bridged and direct logging from several threads.
 */
#include "kit/log/ztlogbridge/ztlogbridge.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "kit/log/formatter.hpp"

namespace {

using kit::ztlog::Fields;

// The default structured logger in the system's line format without
// timestamps, and a legacy logger at DEV bridged into it.
struct BridgeTest : testing::Test {
  std::shared_ptr<kit::StringWriter> out = std::make_shared<kit::StringWriter>();
  std::shared_ptr<kit::StringWriter> errOut = std::make_shared<kit::StringWriter>();
  std::shared_ptr<kit::log::Logger> structured = kit::log::Logger::New();
  // Initialised before the constructor body replaces the default, so the destructor can put the
  // old one back.
  std::shared_ptr<kit::log::Logger> previous = kit::log::Default();
  kit::ztlog::Logger legacy;

  BridgeTest() {
    structured->SetFormatter(kit::log::NewZtLogFormatter()->WithStandardLevels()->WithTimeStampFormat("")->Color(false));
    kit::log::SetDefault(structured);
    legacy.Out = out;
    legacy.ErrorOut = errOut;
    // At DEV the legacy logger lets Devf through, which leaves any dropping to the structured
    // level.
    legacy.SetLevel(kit::ztlog::DEV);
    legacy.SetLogAppender(kit::log::ztlogbridge::DefaultLogAppender);
  }
  ~BridgeTest() override { kit::log::SetDefault(previous); }

  static std::string At(int line) { return " ztlogbridge_test.cpp:" + std::to_string(line) + " \n"; }
};

TEST_F(BridgeTest, FieldsBecomeFieldsAndErrorsBecomeTheEntryError) {
  auto boom = kit::Error::New("boom");
  // The expected lines count from here: Supportf is line, Devf line + 1, Errorf line + 2 and the
  // last call line + 4, so the statements below must stay together.
  int line = __LINE__ + 1;
  legacy.Supportf("job %v done%s", Fields{{"job", 3}, {"err", "x"}}, "!");
  legacy.Devf("failed: %v then %v", kit::Error::New("first"), boom);
  legacy.Errorf("printer %s: %v", "p1", boom);
  Fields byPointer{{"printerName", "p2"}};
  legacy.Supportf("[%v]", &byPointer);
  // A field named err prints as f.err, which keeps it apart from the entry's own error; of first
  // and boom, the later error is the one kept.
  EXPECT_EQ(out->str(), "INFO  job  done! [ f.err=x job=3 ]" + At(line) +
                            "DEBUG failed: first then boom [ err=boom ]" + At(line + 1) +
                            "INFO  [] [ printerName=p2 ]" + At(line + 4));
  EXPECT_EQ(errOut->str(), "ERROR printer p1: boom [ err=boom ]" + At(line + 2));
}

TEST_F(BridgeTest, LevelsMapAndTheStructuredGateStillApplies) {
  struct {
    kit::ztlog::Level level;
    kit::log::Level want;
  } cases[] = {{kit::ztlog::ERROR, kit::log::ErrorLevel},
               {kit::ztlog::SUPPORT, kit::log::InfoLevel},
               {kit::ztlog::DEV, kit::log::DebugLevel}};
  for (const auto& c : cases) EXPECT_EQ(kit::log::ztlogbridge::MapLogLevel(c.level), c.want);

  structured->SetLevel(kit::log::InfoLevel);
  legacy.Devf("dropped by the structured level");
  kit::log::ztlogbridge::DefaultLogAppender(legacy, kit::ztlog::NONE, "dropped as NONE", {});
  int line = __LINE__ + 1;
  legacy.Supportf("kept");
  EXPECT_EQ(out->str(), "INFO  kept" + At(line));
}

TEST_F(BridgeTest, InstallBridgesTheDefaultLegacyLogger) {
  auto& def = kit::ztlog::Default();
  auto keepOut = def.Out;
  def.Out = out;
  def.SetLevel(kit::ztlog::SUPPORT);
  kit::log::ztlogbridge::Install();
  int line = __LINE__ + 1;
  kit::ztlog::Supportf("through %s", "install");
  // The legacy default logger is global too, so its appender, writer and level are reset for later
  // tests.
  kit::ztlog::SetLogAppender(kit::ztlog::DefaultAppender);
  def.Out = keepOut;
  def.SetLevel(kit::ztlog::Unset);
  EXPECT_EQ(out->str(), "INFO  through install" + At(line));
}

// Every bridged line points the default logger at the legacy writer while
// other threads write through it; with the same writer nothing may race and
// no line may break.
TEST_F(BridgeTest, ManyThreadsThroughTheBridge) {
  legacy.ErrorOut = out;
  // A new logger writes to standard output, so without this a direct line logged before the first
  // bridged one would miss the buffer and the count.
  structured->SetWriter(out);
  constexpr int kThreads = 6, kLines = 150;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; i++) {
          // Odd threads use the bridge and even ones log directly, 3 of each, giving 900 lines in
          // all.
          if (t % 2) legacy.Errorf("thread %d line %d %v", t, i, Fields{{"t", t}});
          else kit::log::WithFields("t", t).Info("direct");
        }
      });
    }
  }
  std::istringstream lines(out->str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    count++;
    EXPECT_TRUE(line.rfind("ERROR thread ", 0) == 0 || line.rfind("INFO  direct [ t=", 0) == 0) << line;
    EXPECT_NE(line.find(".cpp:"), std::string::npos) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
