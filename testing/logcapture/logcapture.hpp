// Captures what the default structured logger and the legacy logger write, for tests.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/log/log.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace testing_logcapture {

// One captured line: the level, the message and the fields as "key=value" texts in order.
struct Line {
  kit::log::Level level = 0;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string error;

  // The value of a field, or nullopt.
  std::optional<std::string> Field(std::string_view key) const;
};

// While alive, the default structured logger is a capturing logger at DEBUG,
// and legacy lines (formatted, at any level) are captured too. The previous
// default logger and legacy appender are put back on destruction.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const;
  // Legacy lines as "LEVEL message", LEVEL being the legacy level number.
  std::vector<std::string> LegacyLines() const;
  // How many structured lines carry exactly this message.
  size_t Count(std::string_view message) const;
  // The first structured line with this message.
  std::optional<Line> Find(std::string_view message) const;
  // Every captured text (messages, field values, errors, legacy lines) in one string.
  std::string AllText() const;
  void Clear();

 private:
  class Writer;
  std::shared_ptr<kit::log::Logger> previous_;
  std::shared_ptr<Writer> writer_;
  kit::ztlog::Level previousLegacyLevel_;
};

}  // namespace testing_logcapture
