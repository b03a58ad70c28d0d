/*
 * Sends the default logger and the legacy logger to one log file, and moves that file to an
 * archive name when it has reached a size threshold. InitialiseCustom does the whole sequence:
 * roll if needed, open for appending, switch both loggers, then close the file used before. Roll
 * can also be called by itself, after which output goes to standard output until the next set-up.
 * The threshold and the open file live in one process-wide state, whose mutex the public roll and
 * set-up functions take.
 */
#include "usercontextservice/logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/log/formatter.hpp"
#include "kit/log/log.hpp"
#include "kit/log/ztlogbridge/ztlogbridge.hpp"
#include "kit/ztlog/ztlog.hpp"
#include "usercontextservice/userpath/userpath.hpp"

namespace usercontextservice::logging {

namespace {

// The open log file. Loggers still pointing at it after the roll closed it
// (entry builders keep their logger) write to standard output instead, as the
// legacy logger does then, never to a descriptor that may have been reused.
class LogFile final : public kit::Writer {
 public:
  explicit LogFile(std::unique_ptr<kit::File> file) : file_(std::move(file)) {}

  kit::IoResult Write(std::string_view data) override {
    // Held during the write, so Close cannot take the file away halfway and two messages do not
    // run into each other.
    std::lock_guard lock(mu_);
    if (!file_) return kit::Stdout()->Write(data);
    return file_->Write(data);
  }
  int Fd() const override {
    std::lock_guard lock(mu_);
    return file_ ? file_->Fd() : -1;
  }
  kit::Error Close() {
    std::lock_guard lock(mu_);
    // A second Close is reported and does no harm to the descriptor.
    if (!file_) return kit::ErrClosed;
    kit::Error err = file_->Close();
    // Dropped even when closing failed, so later writes go to standard output.
    file_.reset();
    return err;
  }

 private:
  mutable std::mutex mu_;
  std::unique_ptr<kit::File> file_;
};

// Functions with names ending in Locked expect mu to be held already; it is not recursive, so
// calling Roll or rollNeeded from under it would deadlock.
struct State {
  std::mutex mu;
  int64_t threshold = DefaultRollThreshold;
  std::shared_ptr<LogFile> current;
  bool appenderInstalled = false;
};

State& TheState() {
  static State state;
  return state;
}

kit::Error RollLocked(State& st) {
  if (st.current) {
    // Taken out of the state before closing, so a failed close is not tried again by the next
    // roll. That failure returns before the rename, and the log file keeps its name.
    std::shared_ptr<LogFile> file = std::move(st.current);
    if (kit::Error err = file->Close()) return kit::Errorf("failed to close handle for existing log file: %w", err);
  }
  kit::ztlog::Default().SetOutput(kit::Stdout());
  if (kit::Error err = MoveToArchive(LogFilePath())) {
    return kit::Errorf("failed to move current log file to archive: %w", err);
  }
  return {};
}

bool RollNeededLocked(const State& st, const std::string& path) { return SizeReached(path, st.threshold); }

}  // namespace

kit::Error MoveToArchive(const std::string& path) {
  // There is one archive per path: an earlier one makes way for the new.
  std::string archive = path + std::string(ArchiveSuffix);
  ::unlink(archive.c_str());
  if (::rename(path.c_str(), archive.c_str()) != 0) return kit::PathError("rename", path, errno);
  return {};
}

bool SizeReached(const std::string& path, int64_t threshold) {
  struct stat info {};
  // A file that does not exist never counts as full, so a first start does not roll. The bound is
  // inclusive: with a threshold of 100, a file of 100 bytes rolls and one of 99 does not.
  return ::stat(path.c_str(), &info) == 0 && static_cast<int64_t>(info.st_size) >= threshold;
}

std::shared_ptr<kit::log::Logger> NewLogger(std::string timestampFormat, std::shared_ptr<kit::Writer> out) {
  auto logger = kit::log::New();
  logger->SetLevel(kit::log::DebugLevel)
      .SetReportCaller(true)
      .SetFormatter(
          kit::log::NewZtLogFormatter()->WithStandardLevels()->WithTimeStampFormat(std::move(timestampFormat)))
      .SetWriter(std::move(out));
  return logger;
}

std::string LogFilePath() {
  return (std::filesystem::path(userpath::UserAppDir()) / userpath::DataDirName / userpath::LogsDirName / LogFileName)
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

void InitialiseCustom(int64_t rollThreshold) {
  State& st = TheState();
  std::lock_guard lock(st.mu);
  // Kept for later rollNeeded calls too, not just for this set-up.
  st.threshold = rollThreshold;
  std::string path = LogFilePath();
  if (RollNeededLocked(st, path)) {
    // Not fatal: set-up goes on, and if the file is still in place, new lines are appended to it.
    if (kit::Error err = RollLocked(st)) kit::log::WithError(err).Error("Logger: failed to roll log file.");
  }

  auto opened = kit::File::Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (opened.err) {
    kit::log::WithError(opened.err).Error("Logger: failed to create log file");
    // The default logger has not been switched yet and keeps its former output.
    return;
  }
  auto file = std::make_shared<LogFile>(std::move(opened.value));
  // The former file stays open until both loggers have moved to the new one. It is null at the
  // first set-up and after a roll, which has already taken it out of the state.
  std::shared_ptr<LogFile> previous = std::exchange(st.current, file);

  // Written before the switch, so this line ends up in the old output and tells where the log
  // continues.
  kit::log::WithFields("file", path).Debug("Switching logging to file...");
  kit::log::SetDefault(NewLogger(std::string(kit::log::CompactTimestamp), file));

  kit::ztlog::Logger& legacy = kit::ztlog::Default();
  // The appender is not guarded against messages being logged, so it is set
  // once; later set-ups only move the output.
  if (!st.appenderInstalled) {
    legacy.SetLogAppender(kit::log::ztlogbridge::DefaultLogAppender);
    st.appenderInstalled = true;
  }
  legacy.SetLevel(kit::ztlog::DEV);
  legacy.SetOutput(file);

  // A set-up over one that was never rolled leaves nothing open behind it.
  if (previous) previous->Close();
}

}  // namespace usercontextservice::logging
