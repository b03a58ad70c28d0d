/*
 * Sets up the dialog's two loggers: the structured one writes to standard output and the legacy
 * one is given a file that is rolled by size. InitialiseCustom stores the threshold, rolls if
 * needed, opens the file and only then replaces the loggers, so a failed open leaves them
 * untouched. The threshold and the open file live in one process-wide State behind a mutex; the
 * functions ending in Locked expect the caller to hold it.
 */
#include "authprompt/logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/log/formatter.hpp"
#include "kit/log/log.hpp"
#include "kit/log/ztlogbridge/ztlogbridge.hpp"
#include "kit/ztlog/ztlog.hpp"
#include "usercontextservice/logging/logging.hpp"
#include "usercontextservice/userpath/userpath.hpp"

namespace authprompt::logging {
namespace {

namespace ucslogging = usercontextservice::logging;
namespace userpath = usercontextservice::userpath;

// mu guards both other fields. current is shared with the legacy logger, which writes to the same
// file object.
struct State {
  std::mutex mu;
  int64_t threshold = ucslogging::DefaultRollThreshold;
  std::shared_ptr<kit::File> current;
};

// Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
// static objects are set up.
State& TheState() {
  static State state;
  return state;
}

// The file is closed before it is moved. Moving it out of st.current first leaves that empty even
// when closing fails, so a later roll does not close it again. No new file is opened here;
// InitialiseCustom does that.
kit::Error RollLocked(State& st) {
  if (st.current) {
    std::shared_ptr<kit::File> file = std::move(st.current);
    if (kit::Error err = file->Close())
      return kit::Errorf("failed to close handle for existing log file, err: %w", err);
  }
  if (kit::Error err = ucslogging::MoveToArchive(LogFilePath())) {
    return kit::Errorf("failed to move current log file to archive, err: %w", err);
  }
  return {};
}

bool RollNeededLocked(const State& st, const std::string& path) { return ucslogging::SizeReached(path, st.threshold); }

}  // namespace

std::string LogFilePath() {
  // appDataPath cannot fail; its path is LOCALAPPDATA joined with the app folder.
  return (std::filesystem::path(userpath::appDataPath().value) / userpath::DataDirName / userpath::LogsDirName /
          LogFileName)
      .string();
}

bool rollNeeded(const std::string& path) {
  std::lock_guard lock(TheState().mu);
  return RollNeededLocked(TheState(), path);
}

kit::Error Roll() {
  std::lock_guard lock(TheState().mu);
  return RollLocked(TheState());
}

void InitialiseCustom(bool timestamps, int64_t rollThreshold) {
  State& st = TheState();
  std::lock_guard lock(st.mu);
  st.threshold = rollThreshold;
  std::string path = LogFilePath();
  // Uses the Locked forms because std::mutex is not recursive: rollNeeded or Roll would lock mu a
  // second time. A failed roll is only logged, and the old file is then appended to.
  if (RollNeededLocked(st, path)) {
    if (kit::Error err = RollLocked(st)) kit::log::WithError(err).Error("Logger: failed to roll log file");
  }

  // O_APPEND keeps the lines of a log that was not rolled. The mode applies only when the file is
  // created.
  auto opened = kit::File::Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (opened.err) {
    kit::log::WithError(opened.err).Error("Logger: failed to create log file, error ");
    return;
  }
  std::shared_ptr<kit::File> file = std::move(opened.value);
  st.current = file;
  // A log an older version made with an exec bit loses it.
  if (struct stat info{}; ::fstat(file->Fd(), &info) == 0 && (info.st_mode & 0111) != 0) {
    (void)::fchmod(file->Fd(), info.st_mode & 0666);
  }

  kit::log::SetDefault(
      ucslogging::NewLogger(timestamps ? std::string(kit::log::CompactTimestamp) : std::string(), kit::Stdout()));

  kit::ztlog::Logger& legacy = kit::ztlog::Default();
  legacy.SetLogAppender(kit::log::ztlogbridge::DefaultLogAppender);
  legacy.SetLevel(kit::ztlog::DEV);
  legacy.SetOutput(file);

  kit::log::WithFields("logFile", file->Name()).Debug("logging initialized");
}

}  // namespace authprompt::logging
