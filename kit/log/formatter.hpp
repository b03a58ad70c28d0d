// The two line formats of the structured logger, their colour switch and time layouts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/base/io.hpp"
#include "kit/log/log.hpp"

namespace kit::log {

// Time layouts in Go's reference-time notation. The supported elements are
// 2006 01 02 15 04 05, a fraction ".000" (any number of zeros), and the zones
// Z07:00 -07:00 Z0700 -0700; every other byte is printed as it stands.
inline constexpr std::string_view ISO8601Millis = "2006-01-02T15:04:05.000Z07:00";  // 2024-03-09T07:05:02.123+01:00
inline constexpr std::string_view CompactTimestamp = "2006-01-02-15:04:05";          // 2024-03-09-07:05:02

// Appends t, in local time, in layout.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t, std::string_view layout);
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout);

// The level tags: standard ("INFO ", five bytes each) and legacy ("SUPPORT").
// Levels without a name give an empty tag.
std::string_view StandardTag(Level level);
std::string_view LegacyTag(Level level);
// The ANSI colour of a level, or 0 for none.
int LevelColorCode(Level level);

// Whether lines written to w get colour: CLICOLOR_FORCE=1 forces it on,
// CLICOLOR=0 off, otherwise only an operating-system terminal gets colour.
bool UseColor(const Writer* w);

// The colour switch shared by both formatters: forced by Color, or decided
// once, at the first entry, from the writer of that entry's logger.
class ColorFormatter {
 public:
  // The colour code for the entry (0: none).
  int LevelColor(const Entry& entry);

 protected:
  void ForceColor(bool on) { enable_.store(on ? 1 : 0, std::memory_order_relaxed); }

 private:
  std::atomic<int8_t> enable_{-1};  // -1 undecided
};

class ZTLogFormatter final : public Formatter, public ColorFormatter, public std::enable_shared_from_this<ZTLogFormatter> {
 public:
  std::shared_ptr<ZTLogFormatter> WithStandardLevels(bool on = true);
  // An empty layout leaves the timestamp out.
  std::shared_ptr<ZTLogFormatter> WithTimeStampFormat(std::string layout);
  std::shared_ptr<ZTLogFormatter> Color(bool on);
  std::string Format(const Entry& entry) override;

 private:
  bool withStandardLevels_ = false;
  std::string timeStampFormat_{ISO8601Millis};
};

class TextFormatter final : public Formatter, public ColorFormatter, public std::enable_shared_from_this<TextFormatter> {
 public:
  std::shared_ptr<TextFormatter> MessageWidth(int width);
  // An empty layout leaves the timestamp out.
  std::shared_ptr<TextFormatter> TimestampFormat(std::string layout);
  std::shared_ptr<TextFormatter> Color(bool on);
  std::string Format(const Entry& entry) override;

 private:
  int messageWidth_ = 80;
  std::string timestampFormat_{ISO8601Millis};
};

// Legacy tags, the millisecond ISO 8601 layout, colour undecided.
std::shared_ptr<ZTLogFormatter> NewZtLogFormatter();
// Message width 80, the millisecond ISO 8601 layout, colour undecided.
std::shared_ptr<TextFormatter> NewTextFormatter();

}  // namespace kit::log
