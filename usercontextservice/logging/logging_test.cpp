#include "usercontextservice/logging/logging.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/log/formatter.hpp"
#include "kit/log/log.hpp"
#include "kit/ztlog/ztlog.hpp"
#include "usercontextservice/userpath/appdir_test.hpp"

namespace {

using namespace usercontextservice;
namespace fs = std::filesystem;

constexpr int64_t kThreshold = 100;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A fresh user app directory, and a default logger standing for the one in
// force before the set-up (lines without timestamps on a buffer); both loggers
// are put back afterwards.
struct LoggingTest : testing::Test {
  userpath::TestAppDir app;
  std::shared_ptr<kit::log::Logger> saved = kit::log::Default();
  std::shared_ptr<kit::StringWriter> before = std::make_shared<kit::StringWriter>();
  std::string log, archive;

  LoggingTest() {
    EXPECT_FALSE(app.err);
    auto previous = kit::log::New();
    previous->SetFormatter(kit::log::NewZtLogFormatter()->WithStandardLevels()->WithTimeStampFormat("")->Color(false));
    previous->SetWriter(before);
    kit::log::SetDefault(previous);
    log = logging::LogFilePath();
    archive = log + ".1";
  }
  ~LoggingTest() override {
    kit::log::SetDefault(saved);
    kit::ztlog::Default().SetOutput(kit::Stdout());
    kit::ztlog::Default().SetLevel(kit::ztlog::Unset);
  }
  void WriteLog(const std::string& path, size_t bytes) { std::ofstream(path) << std::string(bytes, '#'); }
};

TEST_F(LoggingTest, BothLoggersWriteTheFileInTheLineFormat) {
  EXPECT_EQ(log, app.Path() + "/data/logs/usercontextservice.log");
  logging::InitialiseCustom(kThreshold);
  EXPECT_NE(before->str().find("DEBUG Switching logging to file... [ file=" + log + " ]"), std::string::npos)
      << before->str();

  kit::log::WithFields("k", 1).Info("structured line");
  kit::ztlog::Devf("legacy dev %d", 7);
  kit::ztlog::Errorf("legacy error");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto lines = Lines(Read(log));
  ASSERT_EQ(lines.size(), 3u) << Read(log);
  // Level tag, timestamp, message, fields, source position.
  const char* want[] = {R"(INFO  \d{4}-\d\d-\d\d-\d\d:\d\d:\d\d structured line \[ k=1 \] logging_test\.cpp:\d+ )",
                        R"(DEBUG \d{4}-\d\d-\d\d-\d\d:\d\d:\d\d legacy dev 7 logging_test\.cpp:\d+ )",
                        R"(ERROR \d{4}-\d\d-\d\d-\d\d:\d\d:\d\d legacy error logging_test\.cpp:\d+ )"};
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(RE2::FullMatch(lines[i], want[i]));
  }
}

TEST_F(LoggingTest, LogAtTheThresholdIsRolledBelowItIsAppended) {
  struct Case {
    const char* name;
    size_t size;
    bool rolled;
  } cases[] = {{"at the threshold", kThreshold, true}, {"one byte less", kThreshold - 1, false}};
  logging::InitialiseCustom(kThreshold);  // the threshold rollNeeded reads, whatever ran before
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLog(log, c.size);
    WriteLog(archive, 3);                           // an older archive
    EXPECT_EQ(logging::rollNeeded(log), c.rolled);  // the threshold of the last set-up
    logging::InitialiseCustom(kThreshold);
    kit::log::Info("next");
    std::string content = Read(log);
    if (c.rolled) {
      EXPECT_EQ(Read(archive), std::string(c.size, '#'));
      EXPECT_EQ(content.find('#'), std::string::npos);
    } else {
      EXPECT_EQ(Read(archive), "###");
      EXPECT_EQ(content.rfind(std::string(c.size, '#'), 0), 0u);
    }
    EXPECT_NE(content.find(" next "), std::string::npos);
  }
  EXPECT_FALSE(logging::rollNeeded(log + ".missing"));
}

TEST_F(LoggingTest, FailedRollIsLoggedBeforeAndTheLogIsAppendedTo) {
  WriteLog(log, kThreshold);
  // A folder with something in it cannot be replaced by the rename.
  fs::create_directories(archive + "/held");
  logging::InitialiseCustom(kThreshold);
  EXPECT_NE(before->str().find("ERROR Logger: failed to roll log file. [ err=failed to move current log file to "
                               "archive: rename " +
                               log),
            std::string::npos)
      << before->str();
  kit::log::Info("appended");
  std::string content = Read(log);
  EXPECT_EQ(content.rfind(std::string(kThreshold, '#'), 0), 0u);
  EXPECT_NE(content.find("appended"), std::string::npos);
}

TEST_F(LoggingTest, LogThatCannotBeOpenedLeavesTheLoggersAsTheyWere) {
  fs::create_directories(log);
  auto previous = kit::log::Default();
  logging::InitialiseCustom(logging::DefaultRollThreshold);
  EXPECT_EQ(kit::log::Default(), previous);
  EXPECT_NE(before->str().find("ERROR Logger: failed to create log file [ err=open " + log), std::string::npos)
      << before->str();
}

// The development menu's reset while other tasks log: the old log becomes the
// archive, a new one is started, and every line lands whole in one of them
// (or on standard output between the roll and the new set-up).
TEST_F(LoggingTest, ResetWhileOtherTasksLog) {
  logging::InitialiseCustom(kThreshold);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // Until a line begun after this call has been written: with three writers,
  // at most three were under way when it was called. A fixed pause is not
  // enough on a busy machine, where the writers may not run for a while.
  auto aLineLater = [&] {
    int from = written.load();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         written.load() < from + 4 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 3; t++) {
      writers.emplace_back([&, t] {
        for (int i = 0; !stop; i++) {
          // One task writes through the legacy logger, whose output the roll moves.
          if (t == 0) {
            kit::ztlog::Supportf("busy [ t=%d i=%d ]", t, i);
          } else {
            kit::log::WithFields("t", t, "i", i).Info("busy");
          }
          written++;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    for (int round = 0; round < 3; round++) {
      aLineLater();
      ASSERT_FALSE(logging::Roll());
      logging::InitialiseCustom(kThreshold);
    }
    aLineLater();
    stop = true;
  }
  for (const std::string& path : {log, archive}) {
    SCOPED_TRACE(path);
    auto lines = Lines(Read(path));
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
      ASSERT_TRUE(
          RE2::FullMatch(line, R"(INFO  \d{4}-\d\d-\d\d-\d\d:\d\d:\d\d busy \[ t=\d i=\d+ \] logging_test\.cpp:\d+ )"))
          << line;
    }
  }
}

}  // namespace
