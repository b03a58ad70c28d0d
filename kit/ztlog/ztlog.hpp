// The legacy printf-style logger with its four levels.
#pragma once

#include <atomic>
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

// A Fields among a message's arguments. The logging functions wrap every
// Fields argument in one of these so that appenders can find it again.
class FieldsArg final : public ArgCustom {
 public:
  explicit FieldsArg(Fields fields) : fields_(std::move(fields)) {}
  std::string Format(const FmtSpec& spec) const override { return fields_.GoFormat(spec); }
  const char* TypeName() const override { return "ztlog.Fields"; }
  const Fields& fields() const { return fields_; }

 private:
  Fields fields_;
};

// The Fields that arg carries, or null.
const Fields* AsFields(const Arg& arg);

namespace detail {
inline Arg ToArg(const Fields& f) { return Arg(std::shared_ptr<const ArgCustom>(std::make_shared<FieldsArg>(f))); }
inline Arg ToArg(const Fields* f) { return f ? ToArg(*f) : Arg(); }
inline Arg ToArg(Fields* f) { return ToArg(static_cast<const Fields*>(f)); }
template <class T>
Arg ToArg(const T& v) {
  return Arg(v);
}
}  // namespace detail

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
  // Kept for the shape of the logger; source positions come from FormatLoc,
  // which is taken at the public call, so no frames need skipping.
  unsigned CallDepth = 0;

  // Fixes the level from the flags at the first message; true when a message
  // at level passes.
  bool Enabled(Level level);
  // The level in force (fixed from the flags when still unset).
  Level GetLevel();
  // Sets the level; Unset makes the next message fix it from the flags again.
  void SetLevel(Level level);
  // Stores w as both Out and ErrorOut under mu, so a program can move the
  // legacy lines to another file while other threads log.
  void SetOutput(std::shared_ptr<Writer> w);
  // Out, or ErrorOut for ERROR, read under mu (appenders that run outside
  // the lock use it).
  std::shared_ptr<Writer> OutputFor(Level level);
  void SetLogAppender(LogAppender appender);

  void Logf(Level level, const FormatLoc& format, const std::vector<Arg>& args);

  template <class... A>
  void Errorf(FormatLoc format, const A&... args) {
    if (Enabled(ERROR)) Logf(ERROR, format, std::vector<Arg>{detail::ToArg(args)...});
  }
  template <class... A>
  void Supportf(FormatLoc format, const A&... args) {
    if (Enabled(SUPPORT)) Logf(SUPPORT, format, std::vector<Arg>{detail::ToArg(args)...});
  }
  template <class... A>
  void Devf(FormatLoc format, const A&... args) {
    if (Enabled(DEV)) Logf(DEV, format, std::vector<Arg>{detail::ToArg(args)...});
  }

  std::mutex mu;

 private:
  Level FixLevel();
  std::atomic<Level> level_{Unset};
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

// The appender a logger starts with: lines of its own layout on Out/ErrorOut.
void DefaultAppender(Logger& logger, Level level, const FormatLoc& format, const std::vector<Arg>& args);

// "NONE:", "ERROR:", "SUPPORT:", "DEV:", "UNKNOWN:".
std::string DefaultLevelFormatter(Level level);

// The file base name and line of loc, as "file.cpp:12" ("???:0" when unknown).
std::string SourcePosition(const std::source_location& loc);

// "DEV" 4, "NONE" 1, "ERROR" 2, anything else 3 (SUPPORT); case-insensitive, not trimmed.
Level ParseLevel(std::string_view text);

// Registers ztlog.level, ztlog.dev and ztlog.timestamps on the command line
// (or on flags, which must then outlive all logging). Before any registration
// the flags read as their defaults.
void RegisterFlags(kit::flag::FlagSet& flags = kit::flag::CommandLine());

}  // namespace kit::ztlog
