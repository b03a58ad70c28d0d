/*
 * Redirects the process-wide loggers into two lists in memory and answers questions about them.
 * Both loggers feed one shared Writer, whose mutex guards both lists because code under test may
 * log from several threads. The queries work on copies taken under that lock, so logging can go on
 * while a test searches.
 */
#include "testing/logcapture/logcapture.hpp"

namespace testing_logcapture {

// With a repeated key the first value wins.
std::optional<std::string> Line::Field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

class LogCapture::Writer final : public kit::log::EntryWriter {
 public:
  kit::Error Write(const kit::log::Entry& entry) override {
    Line line{entry.level, entry.message, {}, entry.error ? entry.error.Text() : ""};
    // Field values are turned into text at once, before the lock is taken, so the stored line does
    // not depend on the entry afterwards.
    entry.fields.Each([&](const std::string& k, const kit::Arg& v) { line.fields.emplace_back(k, v.ToString()); });
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    return {};
  }

  mutable std::mutex mu;
  std::vector<Line> lines;
  std::vector<std::string> legacy;
};

LogCapture::LogCapture() : previous_(kit::log::Default()), writer_(std::make_shared<Writer>()) {
  auto logger = kit::log::Logger::New();
  logger->SetEntryWriter(writer_).SetLevel(kit::log::DebugLevel);
  kit::log::SetDefault(logger);
  previousLegacyLevel_ = kit::ztlog::Default().GetLevel();
  kit::ztlog::Default().SetLevel(kit::ztlog::DEV);
  // The appender holds its own share of the writer, not a pointer to this object, so a call still
  // running during destruction has a live list to write to.
  auto writer = writer_;
  kit::ztlog::SetLogAppender([writer](kit::ztlog::Logger&, kit::ztlog::Level level, const kit::ztlog::FormatLoc& format,
                                      const std::vector<kit::Arg>& args) {
    std::string text = std::to_string(level) + " " + kit::SprintfArgs(format.format, args);
    std::lock_guard lock(writer->mu);
    writer->legacy.push_back(std::move(text));
  });
}

LogCapture::~LogCapture() {
  kit::ztlog::SetLogAppender(kit::ztlog::DefaultAppender);
  // The legacy logger is changed in place, not replaced, so its level has to be put back by hand.
  kit::ztlog::Default().SetLevel(previousLegacyLevel_);
  kit::log::SetDefault(previous_);
}

std::vector<Line> LogCapture::Lines() const {
  std::lock_guard lock(writer_->mu);
  return writer_->lines;
}

std::vector<std::string> LogCapture::LegacyLines() const {
  std::lock_guard lock(writer_->mu);
  return writer_->legacy;
}

size_t LogCapture::Count(std::string_view message) const {
  size_t n = 0;
  for (const auto& l : Lines()) n += l.message == message ? 1 : 0;
  return n;
}

std::optional<Line> LogCapture::Find(std::string_view message) const {
  for (const auto& l : Lines()) {
    // Returned by value, as the snapshot being searched ends with the loop.
    if (l.message == message) return l;
  }
  return std::nullopt;
}

// Structured lines come first and legacy lines after them, not in the order of logging. Without an
// error two blanks follow the message: "saved" with id 7 gives "saved  id=7".
std::string LogCapture::AllText() const {
  std::string out;
  for (const auto& l : Lines()) {
    out += l.message + " " + l.error;
    for (const auto& [k, v] : l.fields) out += " " + k + "=" + v;
    out += "\n";
  }
  for (const auto& l : LegacyLines()) out += l + "\n";
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(writer_->mu);
  writer_->lines.clear();
  writer_->legacy.clear();
}

}  // namespace testing_logcapture
