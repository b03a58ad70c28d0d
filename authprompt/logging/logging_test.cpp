/*
 * Runs InitialiseCustom on real files below a temporary LOCALAPPDATA and checks what becomes of
 * the log, its archive and the file modes. The logging state and default loggers are process-wide
 * and outlast a single test, so each test passes its own threshold, and TearDown takes the legacy
 * logger off the file before removing the folder.
 */
#include "authprompt/logging/logging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kit/base/io.hpp"
#include "kit/ztlog/ztlog.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace authprompt::logging {
namespace {

namespace fs = std::filesystem;

// umask can be read only by setting it, so the old value is put back at once. In between, files
// made by another thread would get an unmasked mode.
mode_t Umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// LOCALAPPDATA on a folder of its own, with the logs folder the user context service makes.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("authprompt-logging-" + std::to_string(getpid()));
    logs_ = root_ / "ZentrelNimbraPrintClient" / "data" / "logs";
    fs::create_directories(logs_);
    setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    kit::ztlog::Default().SetOutput(kit::Stdout());
    fs::remove_all(root_);
  }
  fs::path Log() const { return logs_ / "authprompt.log"; }
  fs::path Archive() const { return logs_ / "authprompt.log.1"; }

  fs::path root_, logs_;
};

// Without LOCALAPPDATA the path becomes relative. The next SetUp sets the variable again.
TEST_F(LoggingTest, PathIsBesideTheServiceLog) {
  EXPECT_EQ(LogFilePath(), Log().string());
  unsetenv("LOCALAPPDATA");
  EXPECT_EQ(LogFilePath(), "ZentrelNimbraPrintClient/data/logs/authprompt.log");
}

// The threshold itself counts as reached: 64 bytes roll at 64, 63 do not. A roll replaces the
// older archive, and the fresh log is empty because InitialiseCustom's own message goes to
// standard output.
TEST_F(LoggingTest, RollsAtTheThreshold) {
  struct Case {
    const char* name;
    size_t size;
    bool rolled;
  };
  const Case cases[] = {{"exactly the threshold", 64, true}, {"one byte less", 63, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(Archive()) << "older archive";
    std::ofstream(Log()) << std::string(c.size, 'x');
    testing_logcapture::LogCapture logs;
    InitialiseCustom(false, 64);
    EXPECT_EQ(Read(Log()), c.rolled ? "" : std::string(c.size, 'x'));
    EXPECT_EQ(Read(Archive()), c.rolled ? std::string(c.size, 'x') : "older archive");
    struct stat info {};
    ASSERT_EQ(stat(Log().c_str(), &info), 0);
    // Only a rolled log is created anew, with 0600 less the umask; the other keeps the mode it
    // had.
    EXPECT_EQ(info.st_mode & 0777, c.rolled ? 0600u & ~Umask() : 0644u & ~Umask());
    fs::remove(Log());
  }
}

// 0740 & 0666 is 0640: the exec bit goes and the read and write bits stay. The threshold of 1 MiB
// rules out a roll.
TEST_F(LoggingTest, AnOlderLogLosesItsExecBit) {
  std::ofstream(Log()) << "older lines\n";
  ASSERT_EQ(::chmod(Log().c_str(), 0740), 0);
  testing_logcapture::LogCapture logs;
  InitialiseCustom(false, 1 << 20);
  struct stat info {};
  ASSERT_EQ(stat(Log().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(Read(Log()).rfind("older lines\n", 0), 0u) << "the log is kept";
}

TEST_F(LoggingTest, FailedRollKeepsAppending) {
  // An archive name taken by a folder that is not empty cannot be replaced.
  fs::create_directories(Archive() / "held");
  std::ofstream(Log()) << std::string(100, 'x');
  testing_logcapture::LogCapture logs;
  InitialiseCustom(false, 64);
  auto line = logs.Find("Logger: failed to roll log file");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, kit::log::ErrorLevel);
  EXPECT_EQ(line->error.rfind("failed to move current log file to archive, err: rename ", 0), 0u) << line->error;
  // The 100 bytes are still there, so the log was neither moved nor truncated after the failed
  // rename.
  EXPECT_EQ(fs::file_size(Log()), 100u);
}

// A file whose size cannot be read is not rolled, and O_CREAT makes no folders, so the open fails.
// InitialiseCustom returns before SetDefault, which is why the default logger is still the same
// object.
TEST_F(LoggingTest, MissingFolderLeavesTheLoggersAlone) {
  fs::remove_all(logs_);
  testing_logcapture::LogCapture logs;
  auto before = kit::log::Default();
  InitialiseCustom(false, 64);
  auto line = logs.Find("Logger: failed to create log file, error ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->error.find("no such file or directory"), std::string::npos) << line->error;
  EXPECT_EQ(kit::log::Default(), before);
  EXPECT_FALSE(fs::exists(logs_));
}

}  // namespace
}  // namespace authprompt::logging
