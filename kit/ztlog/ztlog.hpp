// The legacy printf-style logger with its four levels.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/flag.hpp"
#include "kit/base/format.hpp"
#include "kit/base/io.hpp"

namespace kit::ztlog {

using Level = uint8_t;
inline constexpr Level Unset = 0;
inline constexpr Level NONE = 1;
inline constexpr Level ERROR = 2;
inline constexpr Level SUPPORT = 3;
inline constexpr Level DEV = 4;

// An unordered set of fields that may be passed among a message's arguments.
class Fields {
 public:
  Fields() = default;
  Fields(std::initializer_list<std::pair<const std::string, Arg>> init) : map_(init) {}
  Arg& operator[](const std::string& key) { return map_[key]; }
  const std::map<std::string, Arg>& map() const { return map_; }
  // The map as a JSON object with sorted keys.
  std::string String() const;
  std::string GoFormat(const FmtSpec& spec) const;

 private:
  std::map<std::string, Arg> map_;
};

// A format text with the source position of the call that logs it.
struct FormatLoc {
  std::string_view format;
  std::source_location loc;
  FormatLoc(const char* f, std::source_location l = std::source_location::current()) : format(f), loc(l) {}
  FormatLoc(std::string_view f, std::source_location l = std::source_location::current()) : format(f), loc(l) {}
  FormatLoc(const std::string& f, std::source_location l = std::source_location::current()) : format(f), loc(l) {}
};

class Logger;
using LogAppender =
    std::function<void(Logger& logger, Level level, const FormatLoc& format, const std::vector<Arg>& args)>;

class Logger {
 public:
  Logger();

  std::shared_ptr<Writer> Out;
  std::shared_ptr<Writer> ErrorOut;
  std::function<std::string(Level)> LevelFormatter;
  unsigned CallDepth = 0;

  // Fixes the level from the flags at the first message; true when a message
  // at level passes.
  bool Enabled(Level level);
  Level GetLevel();
  void SetLevel(Level level);
  void SetLogAppender(LogAppender appender);

  void Logf(Level level, const FormatLoc& format, const std::vector<Arg>& args);

  template <class... A>
  void Errorf(FormatLoc format, const A&... args) {
    if (Enabled(ERROR)) Logf(ERROR, format, std::vector<Arg>{Arg(args)...});
  }
  template <class... A>
  void Supportf(FormatLoc format, const A&... args) {
    if (Enabled(SUPPORT)) Logf(SUPPORT, format, std::vector<Arg>{Arg(args)...});
  }
  template <class... A>
  void Devf(FormatLoc format, const A&... args) {
    if (Enabled(DEV)) Logf(DEV, format, std::vector<Arg>{Arg(args)...});
  }

  std::mutex mu;

 private:
  Level level_ = Unset;
  LogAppender appender_;
};

// The default legacy logger.
Logger& Default();
void SetLogAppender(LogAppender appender);

template <class... A>
void Errorf(FormatLoc format, const A&... args) {
  Default().Errorf(format, args...);
}
template <class... A>
void Supportf(FormatLoc format, const A&... args) {
  Default().Supportf(format, args...);
}
template <class... A>
void Devf(FormatLoc format, const A&... args) {
  Default().Devf(format, args...);
}

// "DEV" 4, "NONE" 1, "ERROR" 2, anything else 3 (SUPPORT); case-insensitive, not trimmed.
Level ParseLevel(std::string_view text);

// Registers ztlog.level, ztlog.dev and ztlog.timestamps on the command line.
void RegisterFlags(kit::flag::FlagSet& flags = kit::flag::CommandLine());

}  // namespace kit::ztlog
