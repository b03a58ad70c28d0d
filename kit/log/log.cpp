/*
 * Builds entries, hands them to an entry writer or formats them into a line for a byte writer, and
 * keeps the process-wide default logger. The level functions, the entry builder and the
 * line-logger adapter test the level and then meet in Emit, which stamps the entry and passes it
 * to WriteEntry. Fields are immutable lists, so entries and builders can share them. A builder can
 * travel in a context and be taken out again by FromContext.
 */
#include "kit/log/log.hpp"

#include <unistd.h>

#include "kit/log/formatter.hpp"

namespace kit::log {

namespace {

const Fields kNoFields;
const kit::Error kNoError;

// A repeated key takes the new value but keeps its first position, so a, b, a gives the order a,
// b. The search is linear, as the order of insertion has to be kept.
void SetPair(std::vector<std::pair<std::string, Arg>>& pairs, std::string key, const Arg& value) {
  for (auto& [k, v] : pairs) {
    if (k == key) {
      v = value;
      return;
    }
  }
  pairs.emplace_back(std::move(key), value);
}

std::string KeyText(const Arg& key) { return key.kind() == Arg::Kind::String ? key.AsString() : key.ToString(); }

// Goes straight to standard error and not through a logger, so a failing writer cannot cause
// further log entries about itself. The result of this write is ignored.
void ReportWriteFailure(const kit::Error& err) {
  std::string text = kit::Sprintf("Unable to write log: %v\n", err);
  Stderr()->Write(text);
}

// The private key under which a builder is stored in a context.
struct ContextKey {
  std::string_view name;
  std::string String() const { return "log context key " + std::string(name); }
};
// The address of this object is the key, so NewContext and FromContext have to use this same one.
const ContextKey kBuilderKey{"entry builder"};

// The line logger behind AsVexlLogger: one write is one entry.
class VexlLogWriter final : public Writer {
 public:
  VexlLogWriter(std::shared_ptr<const Logger> logger, Level level, std::vector<Arg> kv)
      : logger_(std::move(logger)), level_(level), kv_(std::move(kv)) {}

  IoResult Write(std::string_view data) override {
    if (data.empty()) return {0, {}};
    std::string_view line = data;
    // Only one newline is removed, because the formatter ends the line itself; "a\n\n" still
    // carries one into the message.
    if (line.back() == '\n') line.remove_suffix(1);
    if (logger_->IsLevelEnabled(level_)) {
      // The code behind a line logger has no source position to report.
      logger_->Emit(level_, line, Fields::FromList(kv_), kNoError, nullptr);
    }
    // The whole size is reported even when the level is disabled, or the caller would take a
    // dropped line for a short write.
    return {data.size(), {}};
  }

 private:
  // Shared ownership keeps the logger alive as long as the adapter is in use.
  std::shared_ptr<const Logger> logger_;
  Level level_;
  std::vector<Arg> kv_;
};

// The current default logger. Every logger that has been the default is kept
// until exit, so a call that read the pointer just before a replacement still
// finds a live logger. Programs replace the default once or twice.
struct DefaultSlot {
  // Guards the list; current is read without it.
  std::mutex mu;
  std::vector<std::shared_ptr<Logger>> all;
  std::atomic<Logger*> current{nullptr};

  DefaultSlot() {
    all.push_back(Logger::New());
    current.store(all.back().get(), std::memory_order_release);
  }
};

DefaultSlot& Slot() {
  static DefaultSlot* slot = new DefaultSlot();  // never destroyed: logging may outlive static destructors
  return *slot;
}

}  // namespace

// ---- Fields

Fields Fields::FromList(const std::vector<Arg>& kv) { return Fields().WithAll(kv); }

// Copies the pairs and changes the copy, so other holders of the old list see no difference.
Fields Fields::With(std::string_view key, Arg value) const {
  auto data = std::make_shared<Data>();
  if (data_) data->pairs = data_->pairs;
  SetPair(data->pairs, std::string(key), value);
  Fields out;
  out.data_ = std::move(data);
  return out;
}

Fields Fields::WithAll(const std::vector<Arg>& kv) const {
  auto data = std::make_shared<Data>();
  if (data_) data->pairs = data_->pairs;
  // Takes keys and values in twos; a last key without a value is dropped, so "a", 1, "b" yields
  // only a=1.
  for (size_t i = 0; i + 1 < kv.size(); i += 2) SetPair(data->pairs, KeyText(kv[i]), kv[i + 1]);
  Fields out;
  // An empty list stays without data, the same state as a default Fields.
  if (!data->pairs.empty()) out.data_ = std::move(data);
  return out;
}

std::optional<Arg> Fields::Get(std::string_view key) const {
  if (!data_) return std::nullopt;
  for (const auto& [k, v] : data_->pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// ---- Logger

std::shared_ptr<Logger> Logger::New() {
  auto logger = std::make_shared<Logger>();
  logger->SetFormatter(NewTextFormatter()).SetWriter(Stdout());
  return logger;
}

// Stored without a lock, and WriteEntry reads it without one, so set the formatter before other
// threads start to log.
Logger& Logger::SetFormatter(std::shared_ptr<Formatter> f) {
  formatter_ = std::move(f);
  return *this;
}

Logger& Logger::SetWriter(std::shared_ptr<Writer> w) {
  // Under the write lock, so a change falls between two lines; compared
  // first so that setting the same writer (the legacy bridge does it on
  // every line) stores nothing.
  std::lock_guard lock(writeLock_);
  if (writer_ != w) writer_ = std::move(w);
  return *this;
}

Logger& Logger::SetEntryWriter(std::shared_ptr<EntryWriter> w) {
  entryWriter_ = std::move(w);
  return *this;
}

Logger& Logger::SetLevel(Level level) {
  level_.store(level, std::memory_order_relaxed);
  return *this;
}

Logger& Logger::SetReportCaller(bool on) {
  reportCaller_.store(on, std::memory_order_relaxed);
  return *this;
}

// Returns a share of the writer, which therefore outlives a SetWriter made right afterwards.
std::shared_ptr<Writer> Logger::GetWriter() const {
  std::lock_guard lock(writeLock_);
  return writer_;
}

// The level is tested here because Emit does not test it; a disabled level costs no entry and no
// clock reading.
void Logger::Log(Level level, std::string_view msg, std::source_location loc) const {
  if (IsLevelEnabled(level)) Emit(level, msg, kNoFields, kNoError, &loc);
}
void Logger::Error(std::string_view msg, std::source_location loc) const {
  if (IsLevelEnabled(ErrorLevel)) Emit(ErrorLevel, msg, kNoFields, kNoError, &loc);
}
void Logger::Warn(std::string_view msg, std::source_location loc) const {
  if (IsLevelEnabled(WarnLevel)) Emit(WarnLevel, msg, kNoFields, kNoError, &loc);
}
void Logger::Info(std::string_view msg, std::source_location loc) const {
  if (IsLevelEnabled(InfoLevel)) Emit(InfoLevel, msg, kNoFields, kNoError, &loc);
}
void Logger::Debug(std::string_view msg, std::source_location loc) const {
  if (IsLevelEnabled(DebugLevel)) Emit(DebugLevel, msg, kNoFields, kNoError, &loc);
}

// shared_from_this throws unless a shared_ptr owns the logger, so create loggers with New.
EntryBuilder Logger::WithError(const kit::Error& err) const { return EntryBuilder(shared_from_this(), {}, err); }

EntryBuilder Logger::Empty() const { return EntryBuilder(shared_from_this(), {}, {}); }

std::shared_ptr<Writer> Logger::AsVexlLogger(Level level, const std::vector<Arg>& kv) const {
  return std::make_shared<VexlLogWriter>(shared_from_this(), level, kv);
}

void Logger::Emit(Level level, std::string_view msg, const Fields& fields, const kit::Error& err,
                  const std::source_location* loc) const {
  Entry entry;
  entry.level = level;
  entry.time = std::chrono::system_clock::now();
  // A null position means that the source is unknown; the caller is then left out whatever the
  // setting.
  if (loc && reportCaller_.load(std::memory_order_relaxed)) {
    entry.caller = Caller{loc->function_name(), loc->file_name(), static_cast<int>(loc->line())};
  }
  entry.message.assign(msg);
  entry.fields = fields;
  entry.error = err;
  // ColorFormatter reaches the writer through this pointer to decide on colour. It is not owning,
  // so an entry kept beyond the call must not rely on it.
  entry.logger = this;
  WriteEntry(entry);
}

void Logger::WriteEntry(Entry& entry) const {
  // A time equal to the clock's epoch counts as unset.
  if (entry.time == std::chrono::system_clock::time_point{}) entry.time = std::chrono::system_clock::now();
  if (entryWriter_) {
    // An entry writer replaces both formatter and writer, and is called without the write lock, so
    // it has to do its own locking if it needs any.
    if (auto err = entryWriter_->Write(entry)) ReportWriteFailure(err);
    return;
  }
  // Formatting comes before the lock because the colour decision calls GetWriter, which takes the
  // same lock; it also keeps slow formatting from holding up other threads.
  std::string line = formatter_ ? formatter_->Format(entry) : std::string();
  // Held across the whole write, so lines of different threads do not mix and SetWriter waits for
  // the current line.
  std::lock_guard lock(writeLock_);
  if (!writer_) return;
  auto res = writer_->Write(line);
  if (res.err) ReportWriteFailure(res.err);
}

// ---- EntryBuilder

void EntryBuilder::Log(Level level, std::string_view msg, std::source_location loc) const {
  // A builder without a logger drops the message.
  if (logger_ && logger_->IsLevelEnabled(level)) logger_->Emit(level, msg, fields_, err_, &loc);
}

kit::Context EntryBuilder::NewContext(const kit::Context& ctx) const {
  // The context gets its own copy of the builder, so it does not depend on the lifetime of this
  // one.
  return ctx.WithValue(&kBuilderKey, std::make_shared<const EntryBuilder>(*this));
}

// ---- package level

std::shared_ptr<Logger> Default() {
  // The slot's list owns each logger that current has pointed to, which is what lets the raw
  // pointer be turned back into a shared one.
  return std::const_pointer_cast<Logger>(Slot().current.load(std::memory_order_acquire)->shared_from_this());
}

const Logger& DefaultRef() { return *Slot().current.load(std::memory_order_acquire); }

void SetDefault(std::shared_ptr<Logger> logger) {
  if (!logger) return;
  auto& slot = Slot();
  std::lock_guard lock(slot.mu);
  // Taken before the move below, which may leave logger empty.
  Logger* raw = logger.get();
  bool known = false;
  // A logger already in the list is not added again, so switching back and forth does not make it
  // grow.
  for (const auto& l : slot.all) known = known || l.get() == raw;
  if (!known) slot.all.push_back(std::move(logger));
  // Published only after the list owns the logger; the release store pairs with the acquire loads,
  // so a reader sees a fully built logger.
  slot.current.store(raw, std::memory_order_release);
}

// The position is passed on explicitly; otherwise the default argument would report this line
// instead of the caller's.
void Debug(std::string_view msg, std::source_location loc) { DefaultRef().Debug(msg, loc); }
void Info(std::string_view msg, std::source_location loc) { DefaultRef().Info(msg, loc); }
void Warn(std::string_view msg, std::source_location loc) { DefaultRef().Warn(msg, loc); }
void Error(std::string_view msg, std::source_location loc) { DefaultRef().Error(msg, loc); }

EntryBuilder WithError(const kit::Error& err) { return Default()->WithError(err); }

EntryBuilder FromContext(const kit::Context& ctx) {
  // The cast relies on NewContext being what stores values under this key, as it always stores an
  // EntryBuilder.
  if (auto v = ctx.Value(&kBuilderKey)) return *std::static_pointer_cast<const EntryBuilder>(v);
  return Default()->Empty();
}

kit::Context NewContext(const kit::Context& ctx, const EntryBuilder& b) { return b.NewContext(ctx); }

}  // namespace kit::log
