// The structured logger: levels, ordered fields, immutable entry builders, the default logger.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/context.hpp"
#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/io.hpp"

namespace kit::log {

using Level = uint16_t;
inline constexpr Level DebugLevel = 100;
inline constexpr Level InfoLevel = 200;
inline constexpr Level WarnLevel = 400;
inline constexpr Level ErrorLevel = 500;

// Insertion-ordered key/value pairs. Immutable once handed out: every
// operation that adds pairs returns a new Fields.
class Fields {
 public:
  Fields() = default;
  // Pairs as a flat list key, value, key, value; a last key without a value is dropped.
  static Fields FromList(const std::vector<Arg>& kv);
  template <class... A>
  static Fields New(const A&... kv) {
    return FromList(std::vector<Arg>{Arg(kv)...});
  }
  Fields With(std::string_view key, Arg value) const;
  Fields WithAll(const std::vector<Arg>& kv) const;
  template <class F>
  void Each(F&& f) const {
    if (!data_) return;
    for (const auto& [k, v] : data_->pairs) f(k, v);
  }
  // The value, or nullopt when the key is absent.
  std::optional<Arg> Get(std::string_view key) const;
  size_t Size() const { return data_ ? data_->pairs.size() : 0; }

 private:
  struct Data {
    std::vector<std::pair<std::string, Arg>> pairs;  // insertion order; small sets
  };
  std::shared_ptr<const Data> data_;
};

class Logger;

// Names come from std::source_location, whose strings live for the whole run.
struct Caller {
  std::string_view function;
  std::string_view file;
  int line = 0;
};

// One log event.
struct Entry {
  Level level = 0;
  std::chrono::system_clock::time_point time{};
  std::optional<Caller> caller;
  std::string message;
  Fields fields;
  Error error;
  const Logger* logger = nullptr;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) = 0;
};

class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  virtual Error Write(const Entry& entry) = 0;
};

class EntryBuilder;

// Always owned by a shared_ptr (make it with New): builders keep their logger.
// The setters are meant for start-up; SetWriter and SetLevel are also safe
// while other threads log.
class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // New(): TextFormatter, standard output, DebugLevel, caller on.
  static std::shared_ptr<Logger> New();

  Logger& SetFormatter(std::shared_ptr<Formatter> f);
  // Replaces the writer; safe while other threads log (the bridge changes it
  // at run time), and a no-op when it is the same writer.
  Logger& SetWriter(std::shared_ptr<Writer> w);
  Logger& SetEntryWriter(std::shared_ptr<EntryWriter> w);
  Logger& SetLevel(Level level);
  Logger& SetReportCaller(bool on);

  std::shared_ptr<Writer> GetWriter() const;
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool IsLevelEnabled(Level level) const { return level >= GetLevel(); }

  void Log(Level level, std::string_view msg, std::source_location loc = std::source_location::current()) const;
  void Error(std::string_view msg, std::source_location loc = std::source_location::current()) const;
  void Warn(std::string_view msg, std::source_location loc = std::source_location::current()) const;
  void Info(std::string_view msg, std::source_location loc = std::source_location::current()) const;
  void Debug(std::string_view msg, std::source_location loc = std::source_location::current()) const;

  template <class... A>
  EntryBuilder WithFields(const A&... kv) const;
  EntryBuilder WithError(const kit::Error& err) const;
  EntryBuilder Empty() const;

  // A line logger for code that wants one: each line written becomes an entry
  // at level with the given fields (one trailing newline dropped).
  std::shared_ptr<Writer> AsVexlLogger(Level level, const std::vector<Arg>& kv) const;

  // Internal: makes and writes one entry past the level gate; loc is null for
  // an entry without a caller.
  void Emit(Level level, std::string_view msg, const Fields& fields, const kit::Error& err,
            const std::source_location* loc) const;
  // Internal: formats and writes one entry.
  void WriteEntry(Entry& entry) const;

 private:
  std::shared_ptr<Formatter> formatter_;
  std::shared_ptr<Writer> writer_;  // guarded by writeLock_: a change never lands mid-line
  std::shared_ptr<EntryWriter> entryWriter_;
  std::atomic<Level> level_{DebugLevel};
  std::atomic<bool> reportCaller_{true};
  mutable std::mutex writeLock_;
};

// A logger, fields and an error; never changed after it is made.
class EntryBuilder {
 public:
  EntryBuilder() = default;
  EntryBuilder(std::shared_ptr<const Logger> logger, Fields fields, kit::Error err)
      : logger_(std::move(logger)), fields_(std::move(fields)), err_(std::move(err)) {}

  void Log(Level level, std::string_view msg, std::source_location loc = std::source_location::current()) const;
  void Error(std::string_view msg, std::source_location loc = std::source_location::current()) const {
    Log(ErrorLevel, msg, loc);
  }
  void Warn(std::string_view msg, std::source_location loc = std::source_location::current()) const {
    Log(WarnLevel, msg, loc);
  }
  void Info(std::string_view msg, std::source_location loc = std::source_location::current()) const {
    Log(InfoLevel, msg, loc);
  }
  void Debug(std::string_view msg, std::source_location loc = std::source_location::current()) const {
    Log(DebugLevel, msg, loc);
  }

  template <class... A>
  EntryBuilder WithFields(const A&... kv) const {
    return EntryBuilder(logger_, fields_.WithAll(std::vector<Arg>{Arg(kv)...}), err_);
  }
  EntryBuilder WithFieldList(const std::vector<Arg>& kv) const {
    return EntryBuilder(logger_, fields_.WithAll(kv), err_);
  }
  // A nil error keeps this builder's error.
  EntryBuilder WithError(const kit::Error& err) const { return EntryBuilder(logger_, fields_, err ? err : err_); }
  // A context derived from ctx that carries this builder.
  kit::Context NewContext(const kit::Context& ctx) const;

  const Fields& fields() const { return fields_; }
  const kit::Error& error() const { return err_; }
  const std::shared_ptr<const Logger>& logger() const { return logger_; }

 private:
  std::shared_ptr<const Logger> logger_;
  Fields fields_;
  kit::Error err_;
};

template <class... A>
EntryBuilder Logger::WithFields(const A&... kv) const {
  return EntryBuilder(shared_from_this(), Fields::New(kv...), {});
}

// Logger::New and Fields::New under their package-level names.
inline std::shared_ptr<Logger> New() { return Logger::New(); }
template <class... A>
Fields NewFields(const A&... kv) {
  return Fields::New(kv...);
}

// The default logger; replaced as a whole by each program at start-up.
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);
// The default logger without taking a reference: the level gate of the
// package-level functions. A replaced default stays alive until exit, so the
// pointer never dangles.
const Logger& DefaultRef();

// Package-level functions on the current default logger.
void Debug(std::string_view msg, std::source_location loc = std::source_location::current());
void Info(std::string_view msg, std::source_location loc = std::source_location::current());
void Warn(std::string_view msg, std::source_location loc = std::source_location::current());
void Error(std::string_view msg, std::source_location loc = std::source_location::current());
template <class... A>
EntryBuilder WithFields(const A&... kv) {
  return Default()->WithFields(kv...);
}
EntryBuilder WithError(const kit::Error& err);

// The builder stored in ctx, or a fresh builder on the current default logger.
EntryBuilder FromContext(const kit::Context& ctx);
inline EntryBuilder FromContext() { return Default()->Empty(); }
kit::Context NewContext(const kit::Context& ctx, const EntryBuilder& b);

}  // namespace kit::log
