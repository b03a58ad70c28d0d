// Go-style formatting: Arg (a value of any printable kind) and Sprintf/Errorf.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/base/error.hpp"

namespace kit {

// Go's time.Duration.
using Duration = std::chrono::nanoseconds;

// Formats a duration as Go's Duration.String does ("1m30s", "1.5ms", "0s").
std::string FormatDuration(Duration d);
// Parses a duration as Go's time.ParseDuration does ("300ms", "-1.5h", "2h45m").
struct DurationResult {
  Duration value{0};
  Error err;
};
DurationResult ParseDuration(std::string_view s);

// Flags and verb of one formatting directive.
struct FmtSpec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool minus = false;  // '-'
  bool sharp = false;  // '#'
  bool space = false;  // ' '
  bool zero = false;   // '0'
  int width = -1;
  int precision = -1;
};

// A value printed through a format of its own. Types opt in by providing one of:
//   std::string GoFormat(const kit::FmtSpec&) const   (full control), or
//   std::string String() const                       (a Stringer, as in Go).
class ArgCustom {
 public:
  virtual ~ArgCustom() = default;
  virtual std::string Format(const FmtSpec& spec) const = 0;
  virtual const char* TypeName() const { return "custom"; }
};

class Arg;
template <class T>
concept GoFormattable = requires(const T& t, const FmtSpec& s) {
  { t.GoFormat(s) } -> std::convertible_to<std::string>;
};
template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// One argument of Sprintf, or one log field value. Owns its data so it can be
// kept (log fields live as long as the builder that holds them).
class Arg {
 public:
  enum class Kind : uint8_t { Nil, Bool, Int, Uint, Float, String, Error, Duration, List, Map, Custom };

  Arg() = default;  // nil
  Arg(std::nullptr_t) {}
  Arg(bool b) : kind_(Kind::Bool), type_("bool") { u_ = b ? 1 : 0; }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(T v) : type_(IntTypeName<T>()) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      i_ = v;
    } else {
      kind_ = Kind::Uint;
      u_ = v;
    }
  }
  Arg(char c) : kind_(Kind::Int), type_("int32") { i_ = static_cast<unsigned char>(c); }
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::Float), type_(sizeof(T) == 4 ? "float32" : "float64") {
    f_ = static_cast<double>(v);
    u_ = sizeof(T) == 4 ? 32 : 64;
  }
  Arg(const char* s) : kind_(s ? Kind::String : Kind::Nil), type_("string") {
    if (s) s_ = s;
  }
  Arg(std::string s) : kind_(Kind::String), type_("string"), s_(std::move(s)) {}
  Arg(std::string_view s) : kind_(Kind::String), type_("string"), s_(s) {}
  Arg(const kit::Error& e) : kind_(e ? Kind::Error : Kind::Nil), type_("*errors.errorString"), err_(e) {}
  template <class R, class P>
  Arg(std::chrono::duration<R, P> d) : kind_(Kind::Duration), type_("time.Duration") {
    i_ = std::chrono::duration_cast<Duration>(d).count();
  }
  template <class T>
  Arg(const std::vector<T>& v) : kind_(Kind::List), type_("[]") {
    list_ = std::make_shared<std::vector<Arg>>();
    list_->reserve(v.size());
    for (const auto& x : v) list_->emplace_back(x);
  }
  template <class K, class V>
  Arg(const std::map<K, V>& m) : kind_(Kind::Map), type_("map") {
    list_ = std::make_shared<std::vector<Arg>>();
    for (const auto& [k, v] : m) {
      list_->emplace_back(k);
      list_->emplace_back(v);
    }
  }
  template <class T>
  Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg()) {}
  template <class T>
    requires(GoFormattable<T> || Stringer<T>) && (!std::same_as<T, kit::Error>)
  Arg(const T& v) : kind_(Kind::Custom), type_("struct") {
    custom_ = std::make_shared<CustomOf<T>>(v);
  }
  Arg(std::shared_ptr<const ArgCustom> c) : kind_(c ? Kind::Custom : Kind::Nil), type_("struct"), custom_(std::move(c)) {}

  Kind kind() const { return kind_; }
  const char* type_name() const { return kind_ == Kind::Custom ? custom_->TypeName() : type_; }
  bool IsNil() const { return kind_ == Kind::Nil; }
  bool AsBool() const { return u_ != 0; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  const std::string& AsString() const { return s_; }
  const kit::Error& AsError() const { return err_; }
  Duration AsDuration() const { return Duration(i_); }
  const std::vector<Arg>& AsList() const;
  const std::shared_ptr<const ArgCustom>& AsCustom() const { return custom_; }

  // Formats this value with one directive (e.g. %v, %q, %08x).
  std::string Format(const FmtSpec& spec) const;
  // %v
  std::string ToString() const;

 private:
  template <class T>
  static constexpr const char* IntTypeName() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "int8";
      if constexpr (sizeof(T) == 2) return "int16";
      if constexpr (sizeof(T) == 4) return "int";
      return "int64";
    } else {
      if constexpr (sizeof(T) == 1) return "uint8";
      if constexpr (sizeof(T) == 2) return "uint16";
      if constexpr (sizeof(T) == 4) return "uint32";
      return "uint64";
    }
  }
  template <class T>
  struct CustomOf final : ArgCustom {
    explicit CustomOf(const T& v) : value(v) {}
    std::string Format(const FmtSpec& spec) const override;
    T value;
  };

  Kind kind_ = Kind::Nil;
  const char* type_ = "nil";
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  kit::Error err_;
  std::shared_ptr<std::vector<Arg>> list_;
  std::shared_ptr<const ArgCustom> custom_;
};

// Formats a Stringer's text with a directive as Go does for strings (%q quotes, %x hex, width pads).
std::string FormatStringWith(const std::string& s, const FmtSpec& spec);

template <class T>
std::string Arg::CustomOf<T>::Format(const FmtSpec& spec) const {
  if constexpr (GoFormattable<T>) {
    return value.GoFormat(spec);
  } else {
    return FormatStringWith(value.String(), spec);
  }
}

// One named field of a record, for FormatStruct.
struct StructField {
  std::string_view name;
  Arg value;
};

// Prints a record the way Go prints a struct: %v "{a 1}", %+v "{Name:a N:1}",
// %#v "pkg.T{Name:\"a\", N:1}" (typeName is used only for %#v).
std::string FormatStruct(const FmtSpec& spec, std::string_view typeName, const std::vector<StructField>& fields);

// Go's strconv.Quote / QuoteToASCII / back-quoting (%#q) of a text.
std::string Quote(std::string_view s);
std::string QuoteASCII(std::string_view s);

// Sprintf over an already built argument list.
std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args);
// Errorf over an already built argument list.
Error ErrorfArgs(std::string_view format, const std::vector<Arg>& args);

// Go's fmt.Sprintf.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, std::vector<Arg>{Arg(args)...});
}

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfArgs(format, std::vector<Arg>{Arg(args)...});
}

}  // namespace kit
