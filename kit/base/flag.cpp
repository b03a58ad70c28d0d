/*
 * Keeps a map of typed flags and fills them from command-line text. Registration goes through Add,
 * which stores the default by way of the same SetText that later reads arguments, and hands out
 * pointers into the Flag. Parse copies the arguments and lets ParseOne eat them from the front
 * until the flags end or one fails; what remains becomes Args. Failures pass through Fail, which
 * prints and, under ExitOnError, ends the process. Flags must be registered before parsing, since
 * an unknown name is an error.
 */
#include "kit/base/flag.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "kit/base/result.hpp"

namespace kit::flag {

namespace {

const Error errParse = Error::New("parse error");
const Error errRange = Error::New("value out of range");

Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return errParse;
}

// Reads the sign, then the base prefix, then an unsigned magnitude, and applies the sign last:
// -0x10 gives neg, base 16, magnitude 16 and the result -16. Needs lo <= 0 <= hi, because a
// negative value is checked against lo alone and any other against hi alone.
Result<int64_t> ParseInt(std::string s, int64_t lo, int64_t hi) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // A lone 0 stays decimal; with more digits after it a leading 0 means octal, so 010 is 8.
  if (s.size() > 1 && s[0] == '0') {
    if (s[1] == 'x' || s[1] == 'X') { base = 16; s.erase(0, 2); }
    else if (s[1] == 'b' || s[1] == 'B') { base = 2; s.erase(0, 2); }
    else if (s[1] == 'o' || s[1] == 'O') { base = 8; s.erase(0, 2); }
    else { base = 8; s.erase(0, 1); }
  }
  std::erase(s, '_');
  if (s.empty()) return errParse;
  uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (r.ec == std::errc::result_out_of_range) return errRange;
  // from_chars stops quietly at the first bad digit, so 12x is caught by ptr falling short of the
  // end.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return errParse;
  if (neg) {
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return errRange;
    // The magnitude 2^63 does not fit int64_t, so INT64_MIN is returned directly instead of by
    // negation.
    int64_t v = u == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(u);
    if (v < lo) return errRange;
    return v;
  }
  if (u > static_cast<uint64_t>(hi)) return errRange;
  return static_cast<int64_t>(u);
}

}  // namespace

// Kinds that can fail parse into a local first and store on success, so a bad text leaves the old
// value in place.
Error Flag::SetText(const std::string& text) {
  switch (kind) {
    case Kind::Bool: {
      auto r = ParseBool(text);
      if (r.err) return r.err;
      b = r.value;
      return {};
    }
    case Kind::String:
      s = text;
      return {};
    case Kind::Int: {
      auto r = ParseInt(text, INT32_MIN, INT32_MAX);
      if (r.err) return r.err;
      i = static_cast<int>(r.value);
      return {};
    }
    case Kind::Int64: {
      auto r = ParseInt(text, INT64_MIN, INT64_MAX);
      if (r.err) return r.err;
      i64 = r.value;
      return {};
    }
    case Kind::Uint: {
      if (!text.empty() && text[0] == '-') return errParse;
      uint64_t v = 0;
      auto res = std::from_chars(text.data(), text.data() + text.size(), v, 10);
      if (res.ec == std::errc::result_out_of_range) return errRange;
      if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return errParse;
      u = v;
      return {};
    }
    case Kind::Float: {
      char* end = nullptr;
      double v = std::strtod(text.c_str(), &end);
      // Empty text needs its own test: strtod would leave end at the start, which is then also the
      // end.
      if (text.empty() || end != text.c_str() + text.size()) return errParse;
      f = v;
      return {};
    }
    case Kind::Duration: {
      auto r = ParseDuration(text);
      if (r.err) return errParse;
      d = r.value;
      return {};
    }
  }
  return {};
}

std::string Flag::Text() const {
  switch (kind) {
    case Kind::Bool: return b ? "true" : "false";
    case Kind::String: return s;
    case Kind::Int: return std::to_string(i);
    case Kind::Int64: return std::to_string(i64);
    case Kind::Uint: return std::to_string(u);
    case Kind::Float: return Sprintf("%v", f);
    case Kind::Duration: return FormatDuration(d);
  }
  return {};
}

// A repeated name with the same kind returns the existing flag, which keeps its first default, its
// usage and its current value. A different kind aborts, since the caller would get a pointer to a
// field that SetText does not fill for that flag.
Flag* FlagSet::Add(const std::string& name, Flag::Kind kind, const std::string& def, const std::string& usage) {
  auto it = flags_.find(name);
  if (it != flags_.end()) {
    if (it->second->kind != kind) {
      std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
      std::abort();
    }
    return it->second.get();
  }
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = usage;
  // SetText switches on kind, so this must come before the default is stored.
  f->kind = kind;
  f->defValue = def;
  (void)f->SetText(def);
  // The Flag lives on the heap, so this address stays valid when the owning pointer moves into the
  // map.
  Flag* raw = f.get();
  flags_.emplace(name, std::move(f));
  return raw;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  return &Add(name, Flag::Kind::Bool, def ? "true" : "false", usage)->b;
}
std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  return &Add(name, Flag::Kind::String, def, usage)->s;
}
int* FlagSet::Int(const std::string& name, int def, const std::string& usage) {
  return &Add(name, Flag::Kind::Int, std::to_string(def), usage)->i;
}
int64_t* FlagSet::Int64(const std::string& name, int64_t def, const std::string& usage) {
  return &Add(name, Flag::Kind::Int64, std::to_string(def), usage)->i64;
}
uint64_t* FlagSet::Uint(const std::string& name, uint64_t def, const std::string& usage) {
  return &Add(name, Flag::Kind::Uint, std::to_string(def), usage)->u;
}
double* FlagSet::Float64(const std::string& name, double def, const std::string& usage) {
  return &Add(name, Flag::Kind::Float, Sprintf("%v", def), usage)->f;
}
Duration* FlagSet::DurationVar(const std::string& name, Duration def, const std::string& usage) {
  return &Add(name, Flag::Kind::Duration, FormatDuration(def), usage)->d;
}

Flag* FlagSet::Lookup(const std::string& name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

Error FlagSet::Set(const std::string& name, const std::string& value) {
  Flag* f = Lookup(name);
  if (!f) return Errorf("no such flag -%v", name);
  if (auto err = f->SetText(value)) return err;
  f->set = true;
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : Sprintf("Usage of %s:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    const char* type = "";
    switch (f->kind) {
      case Flag::Kind::Bool: type = ""; break;
      case Flag::Kind::String: type = "string"; break;
      case Flag::Kind::Int: case Flag::Kind::Int64: type = "int"; break;
      case Flag::Kind::Uint: type = "uint"; break;
      case Flag::Kind::Float: type = "float"; break;
      case Flag::Kind::Duration: type = "duration"; break;
    }
    if (*type) line += std::string(" ") + type;
    // Up to four characters, as in "  -v", the usage follows on the same line; a longer head
    // pushes it to the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    bool zero = f->defValue.empty() || f->defValue == "false" || f->defValue == "0" || f->defValue == "0s";
    if (!zero) {
      line += f->kind == Flag::Kind::String ? Sprintf(" (default %q)", f->defValue) : Sprintf(" (default %v)", f->defValue);
    }
    out += line + "\n";
  }
  return out;
}

// Help prints the usage alone, other errors their text first. With ContinueOnError the error goes
// back to the caller of Parse.
Error FlagSet::Fail(const Error& err) {
  std::string text = err.Is(ErrHelp) ? Usage() : err.Text() + "\n" + Usage();
  if (output_)
    output_(text);
  else
    std::fputs(text.c_str(), stderr);
  if (handling_ == ErrorHandling::ExitOnError) {
    std::fflush(stdout);
    std::exit(err.Is(ErrHelp) ? 0 : 2);
  }
  return err;
}

// Parses one flag from the front of rest; false when flags have ended.
Result<bool> FlagSet::ParseOne(std::vector<std::string>& rest) {
  if (rest.empty()) return false;
  std::string s = rest.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses++;
    // The -- itself is dropped, and whatever follows it stays in rest even if it starts with a
    // dash.
    if (s.size() == 2) {
      rest.erase(rest.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Returns before the erase below, so a malformed word stays in rest; the later errors have
  // already removed theirs.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", s);
  rest.erase(rest.begin());
  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }
  Flag* f = Lookup(name);
  if (!f) {
    // Reached after the lookup fails, so a program may register its own help or h flag.
    if (name == "help" || name == "h") return ErrHelp;
    return Errorf("flag provided but not defined: -%s", name);
  }
  if (f->kind == Flag::Kind::Bool) {
    if (hasValue) {
      if (auto err = f->SetText(value)) return Errorf("invalid boolean value %q for -%s: %v", value, name, err);
    } else {
      (void)f->SetText("true");
    }
  } else {
    // The next word is taken even if it starts with a dash: -level -dev hands -dev to level as its
    // value.
    if (!hasValue && !rest.empty()) {
      hasValue = true;
      value = rest.front();
      rest.erase(rest.begin());
    }
    if (!hasValue) return Errorf("flag needs an argument: -%s", name);
    if (auto err = f->SetText(value)) return Errorf("invalid value %q for flag -%s: %v", value, name, err);
  }
  f->set = true;
  return true;
}

// Flags read before a failing one keep their new values, and Parsed is true even after a failure.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  std::vector<std::string> rest = args;
  for (;;) {
    auto r = ParseOne(rest);
    if (r.err) {
      args_ = rest;
      return Fail(r.err);
    }
    if (!r.value) break;
  }
  args_ = std::move(rest);
  return {};
}

// Built on first use, so flags registered from static initialisers in other files find a live set.
FlagSet& CommandLine() {
  static FlagSet set("", ErrorHandling::ExitOnError);
  return set;
}

void Parse(int argc, char** argv) {
  auto& set = CommandLine();
  std::vector<std::string> args;
  for (int k = 1; k < argc; k++) args.emplace_back(argv[k]);
  // Named before parsing because a failure prints the name in its usage.
  if (argc > 0) set.SetName(argv[0]);
  (void)set.Parse(args);
}

}  // namespace kit::flag
