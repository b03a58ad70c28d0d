/*
 * Turns a log entry into one line of text, in two layouts built from the same append helpers.
 * Format first asks LevelColor for a colour code, then writes tag and timestamp, message, caller
 * and bracketed fields in its own order into a single string. Timestamps come from AppendTime,
 * which walks a layout string and replaces the elements it knows. The colour choice is cached in
 * the formatter, so the environment and the terminal are consulted only while it is undecided.
 */
#include "kit/log/formatter.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kit::log {

namespace {

// Digits are collected lowest first and then written backwards. The width counts digits without
// the sign, so -5 at width 2 gives "-05"; it must not exceed the 24 bytes of the buffer.
void AppendDigits(std::string& out, long value, int width) {
  char buf[24];
  int n = 0;
  bool neg = value < 0;
  // Negating in unsigned arithmetic keeps the smallest long, which has no positive counterpart,
  // from overflowing.
  unsigned long v = neg ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) buf[n++] = '0';
  if (neg) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

void AppendZone(std::string& out, long offsetSeconds, bool zForUtc, bool colon) {
  if (zForUtc && offsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offsetSeconds < 0 ? '-' : '+');
  // The sign is already written, so hours and minutes are split from the absolute value: 5400
  // seconds are 90 minutes, printed as +01:30. Seconds left over are dropped.
  long minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  AppendDigits(out, minutes / 60, 2);
  if (colon) out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

// substr throws when at is beyond the end, so at may be at most s.size(). AppendTime passes i + 1
// with i below the size, which keeps to that.
bool StartsWith(std::string_view s, size_t at, std::string_view prefix) { return s.substr(at, prefix.size()) == prefix; }

// The result is a view into path and lives no longer than it does.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void AppendColored(std::string& out, std::string_view text, int color) {
  if (color == 0) {
    out.append(text);
    return;
  }
  out.append("\x1b[");
  AppendDigits(out, color, 0);
  out.push_back('m');
  out.append(text);
  out.append("\x1b[0m");
}

void AppendField(std::string& out, std::string_view key, const Arg& value, int color) {
  out.push_back(' ');
  AppendColored(out, key, color);
  out.push_back('=');
  out.append(value.ToString());
}

// " [ k=v ... err=text ]" when the entry has fields or an error.
void AppendBracket(std::string& out, const Entry& entry, int color) {
  // Returning before anything is written also spares the caller a stray blank.
  if (entry.fields.Size() == 0 && !entry.error) return;
  out.append(" [");
  entry.fields.Each([&](const std::string& key, const Arg& value) {
    // A field named "err" is renamed whether or not the entry has an error, so the plain key "err"
    // stands only for the entry's own error, which comes last.
    AppendField(out, key == "err" ? std::string_view("f.err") : std::string_view(key), value, color);
  });
  if (entry.error) {
    out.push_back(' ');
    AppendColored(out, "err", color);
    out.push_back('=');
    out.append(entry.error.Text());
  }
  out.append(" ]");
}

// The tag, a blank, and the timestamp with its blank when the layout is set.
void AppendOpening(std::string& out, std::string_view tag, int color, const Entry& entry, const std::string& layout) {
  // The blank follows even an empty tag, so a line of an unnamed level starts with a blank.
  AppendColored(out, tag, color);
  out.push_back(' ');
  if (!layout.empty()) {
    AppendTime(out, entry.time, layout);
    out.push_back(' ');
  }
}

void AppendCaller(std::string& out, const Caller& caller) {
  out.append(BaseName(caller.file));
  out.push_back(':');
  AppendDigits(out, caller.line, 0);
}

}  // namespace

// Elements are matched from left to right and consumed whole; a byte that starts none of them is
// copied and the walk moves on by one.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t, std::string_view layout) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast rounds towards zero: half a second before the epoch becomes 0, which is later than t.
  // Stepping back to -1 leaves 500000000 nanoseconds, so the fraction is never negative.
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  for (size_t i = 0; i < layout.size();) {
    // Dispatch on the first byte so that literal bytes cost one switch.
    const char c = layout[i];
    // The zero byte stands for the end of the layout and matches no element below.
    const char next = i + 1 < layout.size() ? layout[i + 1] : '\0';
    if (c == '2' && StartsWith(layout, i, "2006")) {
      AppendDigits(out, tm.tm_year + 1900L, 4);
      i += 4;
    } else if (c == '0' && (next == '1' || next == '2' || next == '4' || next == '5')) {
      int v = next == '1' ? tm.tm_mon + 1 : next == '2' ? tm.tm_mday : next == '4' ? tm.tm_min : tm.tm_sec;
      AppendDigits(out, v, 2);
      i += 2;
    } else if (c == '1' && next == '5') {
      AppendDigits(out, tm.tm_hour, 2);
      i += 2;
    } else if ((c == '.' || c == ',') && next == '0') {
      // The zeros after the point or comma set how many digits are printed.
      size_t digits = 0;
      while (i + 1 + digits < layout.size() && layout[i + 1 + digits] == '0') digits++;
      char frac[9];
      long v = static_cast<long>(nanos);
      // Filled from the right, so leading zeros survive: 45 milliseconds are 45000000 nanoseconds,
      // or "045000000", and ".000" takes "045". The rest is cut, not rounded.
      for (int k = 8; k >= 0; k--, v /= 10) frac[k] = static_cast<char>('0' + v % 10);
      out.push_back(c);
      // Nine digits are all there are; further zeros in the layout are consumed but print nothing.
      out.append(frac, std::min<size_t>(digits, 9));
      i += 1 + digits;
    } else if ((c == 'Z' || c == '-') && (StartsWith(layout, i + 1, "07:00"))) {
      // Only the Z form may shorten a zero offset to "Z"; the "-" form prints +00:00. A "-" before
      // anything but a zone is an ordinary byte, as in "2006-01".
      AppendZone(out, tm.tm_gmtoff, c == 'Z', true);
      i += 6;
    } else if ((c == 'Z' || c == '-') && (StartsWith(layout, i + 1, "0700"))) {
      AppendZone(out, tm.tm_gmtoff, c == 'Z', false);
      i += 5;
    } else {
      out.push_back(c);
      i++;
    }
  }
}

std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout) {
  std::string out;
  AppendTime(out, t, layout);
  return out;
}

std::string_view StandardTag(Level level) {
  switch (level) {
    case ErrorLevel: return "ERROR";
    case WarnLevel: return "WARN ";
    case InfoLevel: return "INFO ";
    case DebugLevel: return "DEBUG";
    default: return {};
  }
}

std::string_view LegacyTag(Level level) {
  switch (level) {
    case ErrorLevel: return "ERROR";
    case WarnLevel: return "ERROR";
    case InfoLevel: return "SUPPORT";
    case DebugLevel: return "DEV";
    default: return {};
  }
}

int LevelColorCode(Level level) {
  switch (level) {
    case ErrorLevel: return 31;
    case WarnLevel: return 33;
    case InfoLevel: return 36;
    case DebugLevel: return 37;
    default: return 0;
  }
}

// The order decides: the force variable is looked at first and so beats CLICOLOR=0. Only the exact
// texts "1" and "0" count; other values fall through to the terminal test.
bool UseColor(const Writer* w) {
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force && std::strcmp(force, "1") == 0) return true;
  const char* clicolor = std::getenv("CLICOLOR");
  if (clicolor && std::strcmp(clicolor, "0") == 0) return false;
  // Without a writer the descriptor is -1, which rules out colour.
  int fd = w ? w->Fd() : -1;
  return fd >= 0 && ::isatty(fd) == 1;
}

// An entry without a logger settles an undecided switch on no colour, and later entries keep that.
// GetWriter takes the logger's write lock, so Format must not be called while that lock is held.
int ColorFormatter::LevelColor(const Entry& entry) {
  int8_t on = enable_.load(std::memory_order_relaxed);
  if (on < 0) {
    // Two first entries may decide at once; they reach the same answer and
    // the first store wins.
    int8_t decided = entry.logger && UseColor(entry.logger->GetWriter().get()) ? 1 : 0;
    int8_t expected = -1;
    // The exchange succeeds only while the switch is still -1, so a Color call made in the
    // meantime is not overwritten; the load after it picks up whichever value stands.
    enable_.compare_exchange_strong(expected, decided, std::memory_order_relaxed);
    on = enable_.load(std::memory_order_relaxed);
  }
  return on == 1 ? LevelColorCode(entry.level) : 0;
}

// Like the other chained setters, this needs a formatter owned by a shared_ptr, as the New
// functions create it; otherwise shared_from_this throws.
std::shared_ptr<ZTLogFormatter> ZTLogFormatter::WithStandardLevels(bool on) {
  withStandardLevels_ = on;
  return shared_from_this();
}

std::shared_ptr<ZTLogFormatter> ZTLogFormatter::WithTimeStampFormat(std::string layout) {
  timeStampFormat_ = std::move(layout);
  return shared_from_this();
}

std::shared_ptr<ZTLogFormatter> ZTLogFormatter::Color(bool on) {
  ForceColor(on);
  return shared_from_this();
}

std::string ZTLogFormatter::Format(const Entry& entry) {
  int color = LevelColor(entry);
  std::string out;
  out.reserve(64 + entry.message.size() + timeStampFormat_.size());
  AppendOpening(out, withStandardLevels_ ? StandardTag(entry.level) : LegacyTag(entry.level), color, entry, timeStampFormat_);
  out.append(entry.message);
  AppendBracket(out, entry, color);
  if (entry.caller) {
    // The caller stands between two blanks, so such a line ends in a blank before the newline.
    out.push_back(' ');
    AppendCaller(out, *entry.caller);
    out.push_back(' ');
  }
  out.push_back('\n');
  return out;
}

std::shared_ptr<TextFormatter> TextFormatter::MessageWidth(int width) {
  messageWidth_ = width;
  return shared_from_this();
}

std::shared_ptr<TextFormatter> TextFormatter::TimestampFormat(std::string layout) {
  timestampFormat_ = std::move(layout);
  return shared_from_this();
}

std::shared_ptr<TextFormatter> TextFormatter::Color(bool on) {
  ForceColor(on);
  return shared_from_this();
}

std::string TextFormatter::Format(const Entry& entry) {
  int color = LevelColor(entry);
  std::string out;
  // A negative width counts as 0; cast to size_t unchecked it would ask for an enormous string.
  out.reserve(static_cast<size_t>(std::max(messageWidth_, 0)) + timestampFormat_.size() + 100);
  AppendOpening(out, StandardTag(entry.level), color, entry, timestampFormat_);
  // Taken after the tag and timestamp, so the width covers only the caller and the message.
  size_t messageStart = out.size();
  if (entry.caller) {
    AppendCaller(out, *entry.caller);
    out.push_back(' ');
  }
  out.append(entry.message);
  if (entry.fields.Size() > 0 || entry.error) {
    size_t width = static_cast<size_t>(std::max(messageWidth_, 0));
    // Pads in bytes and never cuts. At width 10, "S:42 m" has 6 bytes and gets 4 blanks, followed
    // by the blank that opens the bracket.
    if (out.size() - messageStart < width) out.append(width - (out.size() - messageStart), ' ');
    AppendBracket(out, entry, color);
  }
  out.push_back('\n');
  return out;
}

std::shared_ptr<ZTLogFormatter> NewZtLogFormatter() { return std::make_shared<ZTLogFormatter>(); }

std::shared_ptr<TextFormatter> NewTextFormatter() { return std::make_shared<TextFormatter>(); }

}  // namespace kit::log
