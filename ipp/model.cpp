/*
 * Renders attribute values and times as text, compares values and finds attributes by name. The
 * plain and the literal form share one visitor, Render, which calls itself for the members of a
 * collection and leaves times to formatLocalTime. GoFormat chooses between the forms and then
 * applies the caller's remaining format settings.
 */
#include "ipp/model.hpp"

#include <ctime>

namespace ipp {

namespace {

// Joins several lambdas into one callable, so that std::visit picks the one matching the held kind
// by overload resolution.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its bases from the lambdas, whose types cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

// Prints bytes as decimal numbers: "+", 1, 0 gives "[43 1 0]", and an empty string gives "[]".
std::string FormatBytes(const std::string& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); i++) {
    if (i) out += " ";
    // Without the cast, bytes from 0x80 up would print as negative numbers where char is signed.
    out += std::to_string(static_cast<unsigned char>(b[i]));
  }
  return out + "]";
}

// With literal set, texts and collection keys are quoted and structs carry type and field names;
// otherwise a range of 1 to 5 is just "{1 5}".
std::string Render(const Value& v, bool literal) {
  return std::visit(Overload{
                        [](const std::monostate&) -> std::string { return "<nil>"; },
                        [](bool b) -> std::string { return b ? "true" : "false"; },
                        [](int8_t i) -> std::string { return std::to_string(i); },
                        [](int16_t i) -> std::string { return std::to_string(i); },
                        [](int32_t i) -> std::string { return std::to_string(i); },
                        [](int64_t i) -> std::string { return std::to_string(i); },
                        [](uint8_t i) -> std::string { return std::to_string(i); },
                        [](uint16_t i) -> std::string { return std::to_string(i); },
                        [](uint32_t i) -> std::string { return std::to_string(i); },
                        [literal](const std::string& s) -> std::string { return literal ? kit::Quote(s) : s; },
                        [literal](const ippTime& t) -> std::string {
                          if (literal)
                            return "ipp.ippTime{T:" + formatLocalTime(t.T) + ", Crap:" + FormatBytes(t.Crap) + "}";
                          return "{" + formatLocalTime(t.T) + " " + FormatBytes(t.Crap) + "}";
                        },
                        [literal](const ippRange& r) -> std::string {
                          if (literal) return kit::Sprintf("ipp.ippRange{Lower:%d, Upper:%d}", r.Lower, r.Upper);
                          return kit::Sprintf("{%d %d}", r.Lower, r.Upper);
                        },
                        [literal](const resolution& r) -> std::string {
                          if (literal)
                            return kit::Sprintf("ipp.resolution{Xres:%d, Yres:%d, Units:%d}", r.Xres, r.Yres, r.Units);
                          return kit::Sprintf("{%d %d %d}", r.Xres, r.Yres, r.Units);
                        },
                        [literal](const Collection& c) -> std::string {
                          std::string out = "map[";
                          bool first = true;
                          // The map is walked in key order, so equal collections give equal text,
                          // such as "map[a:1 b:2]".
                          for (const auto& [k, m] : c) {
                            if (!first) out += " ";
                            first = false;
                            out += (literal ? kit::Quote(k) : k) + ":" + Render(m, literal);
                          }
                          return out + "]";
                        },
                    },
                    v.variant());
}

}  // namespace

std::string formatLocalTime(Time t) {
  // Rounds down, not toward zero, so the fraction is never negative: 0.3 s before the epoch
  // becomes second -1 plus .7.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  auto tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    // Padded to nine digits so leading zeros survive before trailing ones are cut: 50 ms is
    // "050000000" and prints as ".05". A whole second prints no fraction.
    std::string digits = kit::Sprintf("%09d", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  // The zone needs its own call because the fraction stands between it and the seconds; out
  // already holds a copy of the first text, so buf can be reused.
  std::strftime(buf, sizeof buf, " %z %Z", &tm);
  return out + buf;
}

std::optional<int64_t> Value::Integer() const {
  return std::visit(
      []<class T>(const T& v) -> std::optional<int64_t> {
        // bool counts as integral in C++ and is shut out by name. Every integer kind here fits
        // int64_t, so the cast loses nothing.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) return static_cast<int64_t>(v);
        return std::nullopt;
      },
      v_);
}

const char* Value::TypeName() const {
  // Indexed by the variant's position, so the names must follow the order of Variant's
  // alternatives. The assert below checks only the count: swapping two kinds would compile and
  // give wrong names.
  static constexpr const char* names[] = {"<nil>",          "bool",
                                          "int8",           "int16",
                                          "int32",          "int",
                                          "uint8",          "uint16",
                                          "uint32",         "string",
                                          "ipp.ippTime",    "ipp.ippRange",
                                          "ipp.resolution", "map[string]interface {}"};
  static_assert(std::size(names) == std::variant_size_v<Variant>);
  return names[v_.index()];
}

std::string Value::GoFormat(const kit::FmtSpec& spec) const {
  std::string s = spec.verb == 'v' && spec.sharp ? Literal() : String();
  // %q quotes only text values; other kinds keep their plain form.
  if (spec.verb == 'q' && Text()) s = kit::Quote(*Text());
  // The value is text by now, so the verb becomes s and the sharp flag is dropped, or the finished
  // text would be formatted by them again.
  kit::FmtSpec pad = spec;
  pad.verb = 's';
  pad.sharp = false;
  return kit::FormatStringWith(s, pad);
}

std::string Value::String() const { return Render(*this, false); }
std::string Value::Literal() const { return Render(*this, true); }

// The raw zone bytes count too: the same instant with different bytes is not equal.
bool operator==(const ippTime& a, const ippTime& b) { return a.T == b.T && a.Crap == b.Crap; }

// Kinds must match as well as contents, so an int32_t 5 differs from an int64_t 5.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// Null entries are skipped, and of two attributes with one name the earlier wins.
AttrPtr AttrGroup::GetAttr(std::string_view name) const {
  for (const auto& a : Attrs)
    if (a && a->Name == name) return a;
  return nullptr;
}

// A job attribute hides an operation attribute of the same name; the printer group is not
// searched.
AttrPtr Request::GetAttr(std::string_view name) const {
  if (auto a = JobAttrGroup.GetAttr(name)) return a;
  return OperationAttrGroup.GetAttr(name);
}

}  // namespace ipp
