/*
 * Decides whether a message passes, formats it and writes it as one line. A logger's level stays
 * Unset until the first question about it, when FixLevel reads the registered flags; Logf then
 * hands passing messages to the appender. DefaultAppender adds the source position to the
 * message's Fields, or after the message when there are none, and writes under the logger's mutex.
 * Fields become JSON through the encoder here, whose functions return false for a value without a
 * JSON form and may leave partial text behind, so the caller must then discard the output.
 */
#include "kit/ztlog/ztlog.hpp"

#include <charconv>
#include <cmath>

#include "kit/log/formatter.hpp"

namespace kit::ztlog {

namespace {

// The registered flags; null until RegisterFlags, when they read as defaults.
struct Flags {
  // The pointers lead to the flags' own storage, so a flag set after RegisterFlags is seen at the
  // next read.
  std::atomic<const std::string*> level{nullptr};
  std::atomic<const bool*> dev{nullptr};
  std::atomic<const bool*> timestamps{nullptr};
};

Flags& RegisteredFlags() {
  static Flags flags;
  return flags;
}

bool FlagOn(const std::atomic<const bool*>& flag) {
  const bool* p = flag.load(std::memory_order_acquire);
  return p && *p;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  // The body advances i itself, by one byte or by a whole multi-byte sequence.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Like Go's encoder: control bytes and the HTML-sensitive <, >, & as \u00XX.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    // A multi-byte UTF-8 sequence, copied when valid, else U+FFFD for the byte.
    size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; ok && k < len; k++) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      // Each continuation byte adds six bits. For C3 A9, cp starts as 3 and becomes (3 << 6) |
      // 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF: ED A0 80 has the right shape
    // but decodes to 0xD800.
    if (ok) ok = !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    if (!ok) {
      out += "\\ufffd";
      i++;
      continue;
    }
    // Both are legal in JSON but were line terminators inside older JavaScript string literals,
    // hence the escapes.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Go's encoding of a float64: shortest text, exponent form outside [1e-6, 1e21).
bool AppendJSONFloat(std::string& out, double f) {
  // JSON has no spelling for NaN or infinity. Nothing has been appended yet at this point.
  if (std::isnan(f) || std::isinf(f)) return false;
  // Large enough because the fixed form is used only from 1e-6 up to below 1e21, which keeps it to
  // a few dozen characters.
  char buf[64];
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exp) {
    size_t n = text.size();
    // to_chars writes at least two exponent digits, so 1e-07 loses its zero and becomes 1e-7.
    // 1e-10 and 1e+21 do not match and stay as they are.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
  return true;
}

bool AppendJSON(std::string& out, const Arg& v);

const Arg& Deref(const Arg& a) { return a; }
const Arg& Deref(const Arg* a) { return *a; }

// A JSON object from a map sorted by key, whose values are Args or pointers to them.
template <class Map>
bool AppendJSONObject(std::string& out, const Map& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, k);
    out.push_back(':');
    if (!AppendJSON(out, Deref(v))) return false;
  }
  out.push_back('}');
  return true;
}

bool AppendJSON(std::string& out, const Arg& v) {
  switch (v.kind()) {
    case Arg::Kind::Nil: out += "null"; return true;
    case Arg::Kind::Bool: out += v.AsBool() ? "true" : "false"; return true;
    case Arg::Kind::Int: out += std::to_string(v.AsInt()); return true;
    case Arg::Kind::Uint: out += std::to_string(v.AsUint()); return true;
    case Arg::Kind::Float: return AppendJSONFloat(out, v.AsFloat());
    case Arg::Kind::String: AppendJSONString(out, v.AsString()); return true;
    case Arg::Kind::Error: out += "{}"; return true;  // an error value has no exported fields
    case Arg::Kind::Duration: out += std::to_string(v.AsDuration().count()); return true;
    case Arg::Kind::List: {
      out.push_back('[');
      const auto& l = v.AsList();
      for (size_t i = 0; i < l.size(); i++) {
        if (i) out.push_back(',');
        if (!AppendJSON(out, l[i])) return false;
      }
      out.push_back(']');
      return true;
    }
    case Arg::Kind::Map: {
      const auto& l = v.AsList();
      // Sorted by the text of the key, so the number 10 comes before 9. When two keys have the
      // same text, the later value wins. The pointers refer into l and are valid only while it
      // lives.
      std::map<std::string, const Arg*> sorted;
      // Keys and values alternate in the list; a last key without a value is left out.
      for (size_t i = 0; i + 1 < l.size(); i += 2) {
        if (l[i].kind() != Arg::Kind::String && l[i].kind() != Arg::Kind::Int && l[i].kind() != Arg::Kind::Uint) return false;
        sorted[l[i].ToString()] = &l[i + 1];
      }
      return AppendJSONObject(out, sorted);
    }
    case Arg::Kind::Custom:
      if (const Fields* f = AsFields(v)) {
        std::string inner = f->String();
        // A nested set that cannot be encoded returns its "unsupported" message, which does not
        // start with a brace. That makes the outer set fail as well instead of embedding text that
        // is not JSON.
        if (inner.empty() || inner[0] != '{') return false;
        out += inner;
        return true;
      }
      // Records carry their own text form; it stands in for their JSON.
      AppendJSONString(out, v.ToString());
      return true;
  }
  return false;
}

// Fixes and reads the level under mu; the level is fixed from the flags.
Level LevelFromFlags() {
  auto& flags = RegisteredFlags();
  const std::string* level = flags.level.load(std::memory_order_acquire);
  // A non-empty level wins over ztlog.dev even when it is not a known name: ParseLevel turns
  // "nonsense" into SUPPORT.
  if (level && !level->empty()) return ParseLevel(*level);
  if (FlagOn(flags.dev)) return DEV;
  return SUPPORT;
}

}  // namespace

// ---- Fields

std::string Fields::String() const {
  std::string out;
  if (AppendJSONObject(out, map_)) return out;
  std::string keys;
  for (const auto& [key, _] : map_) keys += (keys.empty() ? "" : " ") + key;
  return kit::Sprintf("unsupported/JSON incompatible value in field set: %s", "[" + keys + "]");
}

std::string Fields::GoFormat(const FmtSpec& spec) const { return FormatStringWith(String(), spec); }

const Fields* AsFields(const Arg& arg) {
  if (arg.kind() != Arg::Kind::Custom) return nullptr;
  // Other custom arguments exist, so the dynamic type decides. The pointer returned leads into the
  // value that arg holds and must not be used after that value is gone.
  auto* f = dynamic_cast<const FieldsArg*>(arg.AsCustom().get());
  return f ? &f->fields() : nullptr;
}

// ---- Logger

Logger::Logger() : Out(Stdout()), ErrorOut(Stdout()), LevelFormatter(DefaultLevelFormatter), appender_(DefaultAppender) {}

Level Logger::FixLevel() {
  std::lock_guard lock(mu);
  Level l = level_.load(std::memory_order_relaxed);
  // Tested again under mu, because another thread may have fixed or set the level between the
  // caller's load and this lock. Without the test, a level from SetLevel could be overwritten.
  if (l == Unset) {
    l = LevelFromFlags();
    level_.store(l, std::memory_order_release);
  }
  return l;
}

bool Logger::Enabled(Level level) {
  Level l = level_.load(std::memory_order_acquire);
  if (l == Unset) l = FixLevel();
  // A higher number means more output: at SUPPORT (3), ERROR (2) passes and DEV (4) does not. At
  // NONE (1), all three of those are held back.
  return level <= l;
}

Level Logger::GetLevel() {
  Level l = level_.load(std::memory_order_acquire);
  return l == Unset ? FixLevel() : l;
}

void Logger::SetLevel(Level level) {
  std::lock_guard lock(mu);
  level_.store(level, std::memory_order_release);
}

void Logger::SetOutput(std::shared_ptr<Writer> w) {
  std::lock_guard lock(mu);
  Out = w;
  ErrorOut = std::move(w);
}

std::shared_ptr<Writer> Logger::OutputFor(Level level) {
  std::lock_guard lock(mu);
  // Returned as a shared_ptr copy, so the writer stays alive for the caller even if SetOutput
  // replaces it meanwhile.
  return level == ERROR ? ErrorOut : Out;
}

void Logger::SetLogAppender(LogAppender appender) { appender_ = std::move(appender); }

void Logger::Logf(Level level, const FormatLoc& format, const std::vector<Arg>& args) {
  // There is no level check here: Errorf, Supportf and Devf ask Enabled first, and a direct call
  // bypasses it. An empty appender drops the message.
  if (appender_) appender_(*this, level, format, args);
}

Logger& Default() {
  static Logger* logger = new Logger();  // never destroyed: messages may come from static destructors
  return *logger;
}

void SetLogAppender(LogAppender appender) { Default().SetLogAppender(std::move(appender)); }

std::string DefaultLevelFormatter(Level level) {
  switch (level) {
    case NONE: return "NONE:";
    case ERROR: return "ERROR:";
    case SUPPORT: return "SUPPORT:";
    case DEV: return "DEV:";
    default: return "UNKNOWN:";
  }
}

std::string SourcePosition(const std::source_location& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  if (file.empty()) return "???:0";
  size_t slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return std::string(file) + ":" + std::to_string(loc.line());
}

void DefaultAppender(Logger& logger, Level level, const FormatLoc& format, const std::vector<Arg>& args) {
  std::string src = SourcePosition(format.loc);
  // Fields arguments print with "src" added; the caller's own maps stay as they were.
  std::vector<Arg> withSrc;
  withSrc.reserve(args.size());
  bool hadFields = false;
  for (const auto& a : args) {
    if (const Fields* f = AsFields(a)) {
      Fields copy = *f;
      // Replaces any "src" that the caller put in the set.
      copy["src"] = src;
      withSrc.push_back(detail::ToArg(copy));
      hadFields = true;
    } else {
      withSrc.push_back(a);
    }
  }
  std::string message = SprintfArgs(format.format, withSrc);

  // Held from the choice of writer to the write, so lines do not interleave and SetOutput cannot
  // step in between. The mutex is not recursive: a LevelFormatter or writer that calls SetLevel,
  // SetOutput or OutputFor on this logger would deadlock.
  std::lock_guard lock(logger.mu);
  const std::shared_ptr<Writer>& out = level == ERROR ? logger.ErrorOut : logger.Out;
  std::string line;
  if (FlagOn(RegisteredFlags().timestamps)) {
    kit::log::AppendTime(line, std::chrono::system_clock::now(), kit::log::ISO8601Millis);
    line.push_back(' ');
  }
  line += logger.LevelFormatter ? logger.LevelFormatter(level) : DefaultLevelFormatter(level);
  line.push_back(' ');
  line += message;
  // Keeps the position from being added twice: a set {"job":3} among the arguments already carries
  // its own "src".
  if (!hadFields) {
    line.push_back(' ');
    line += Fields{{"src", src}}.String();
  }
  line.push_back('\n');
  if (out) out->Write(line);  // write errors of the legacy layout are ignored
}

Level ParseLevel(std::string_view text) {
  std::string upper(text);
  for (auto& c : upper) {
    // Folds ASCII letters only, independent of the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "DEV") return DEV;
  if (upper == "NONE") return NONE;
  if (upper == "ERROR") return ERROR;
  return SUPPORT;
}

void RegisterFlags(kit::flag::FlagSet& flags) {
  auto& reg = RegisteredFlags();
  // The release stores pair with the acquire loads in LevelFromFlags and FlagOn. Registering again
  // redirects later reads to the new set, but a logger whose level is already fixed keeps it.
  reg.level.store(flags.String("ztlog.level", "", "Flag level (error, support, dev, none)"), std::memory_order_release);
  reg.dev.store(flags.Bool("ztlog.dev", false, "Shortcut to enabled dev level flag"), std::memory_order_release);
  reg.timestamps.store(flags.Bool("ztlog.timestamps", false, "Force timestamps to be output"), std::memory_order_release);
}

}  // namespace kit::ztlog
