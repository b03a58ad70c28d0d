/*
 * Turns Go-style format strings and typed arguments into text, and converts durations both ways.
 * Render scans the format, collects flags, width and precision into an FmtSpec, and hands each
 * argument to Arg::Format, which picks a formatter by the argument's kind. Those formatters build
 * the bare text and mostly finish in Pad, which applies the width. Mistakes in a format do not
 * fail: they leave a marker starting with %! in the output. ErrorfArgs uses the same scan, and
 * also learns which argument was wrapped.
 */
#include "kit/base/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kit {

namespace {

// Gives AsList something to return by reference when an Arg holds no list; the static outlives the
// callers.
const std::vector<Arg>& EmptyList() {
  static const std::vector<Arg> empty;
  return empty;
}

// Decodes one UTF-8 code point at s[i]; returns the rune and its width, or
// (-1, 1) for an invalid byte.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Yields the six payload bits of a continuation byte, or -1 when the text ends or the byte is
  // not of the form 10xxxxxx.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    return b & 0x3F;
  };
  if ((b0 & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    // For C3 A9 this is (3 << 6) | 0x29 = 0xE9.
    int32_t r = ((b0 & 0x1F) << 6) | c1;
    // A value below 0x80 fits in one byte, so the two-byte form is overlong and refused; C0 80 is
    // an example.
    if (r < 0x80) return {-1, 1};
    return {r, 2};
  }
  if ((b0 & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Refuses overlong forms and the surrogate range, which UTF-8 may not encode.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if ((b0 & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2), c3 = c2 < 0 ? -1 : cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// An invalid byte counts as one rune of width 1, so the loop moves on for any input.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += DecodeRune(s, i).second;
  return n;
}

// Decides which runes QuoteWith may copy unchanged; those refused here come out as escapes.
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

// Writes a fixed number of digits, highest first, so 7 with two digits gives 07. Higher bits of v
// are dropped, so digits must be large enough for the value.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; k--) out.push_back(hex[(v >> (4 * k)) & 0xF]);
}

std::string QuoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s, i);
    // A byte that is not valid UTF-8 is shown as its own value, so FF prints as \xff and the scan
    // resumes at the next byte.
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == quote || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r < 0x80 && IsPrintRune(r)) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x80 && !asciiOnly && IsPrintRune(r)) {
      // Copies all w bytes of the rune together, since a part of them would not be valid UTF-8.
      out.append(s.substr(i, w));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Control characters without a short escape land here, such as 0x1b, printed as \x1b.
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += w;
  }
  out.push_back(quote);
  return out;
}

// Text between backquotes has no escapes, so anything that would need one rules it out. Tab is
// allowed but newline is not; FormatStringWith then falls back to double quotes.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s, i);
    if (r < 0) return false;
    if (r == '`' || r == 0xFEFF) return false;
    if (r < 0x20 && r != '\t') return false;
    if (r == 0x7F) return false;
    i += w;
  }
  return true;
}

// A negative width means none was given. Width counts runes, not bytes, so é takes one column.
// Left alignment wins over zero fill, and zeros are used just where the caller allows them.
std::string Pad(std::string s, const FmtSpec& spec, bool zeroAllowed = false) {
  if (spec.width < 0) return s;
  size_t n = RuneCount(s);
  if (n >= static_cast<size_t>(spec.width)) return s;
  size_t fill = static_cast<size_t>(spec.width) - n;
  if (spec.minus) return s + std::string(fill, ' ');
  if (spec.zero && zeroAllowed) {
    // Zero padding goes after a sign or a 0x prefix.
    size_t at = 0;
    // With width 8, -0xf has four places to fill; at moves past the sign to 1 and past 0x to 3,
    // giving -0x0000f.
    if (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) at = 1;
    if (s.size() >= at + 2 && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X')) at += 2;
    s.insert(at, fill, '0');
    return s;
  }
  return std::string(fill, ' ') + s;
}

// Takes the magnitude and the sign apart, so the lowest int64_t, whose magnitude is 2^63, needs no
// special case.
std::string FormatUnsigned(uint64_t u, bool neg, const FmtSpec& spec) {
  int base = 10;
  bool upper = false;
  switch (spec.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': case 'O': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  // Base 2 is the longest form, with 64 digits for a uint64_t, so to_chars has room for every
  // value.
  char buf[80];
  auto res = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string digits(buf, res.ptr);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (spec.precision >= 0) {
    // With an explicit precision of 0, the value 0 prints no digits at all.
    if (spec.precision == 0 && u == 0) digits.clear();
    while (digits.size() < static_cast<size_t>(spec.precision)) digits.insert(digits.begin(), '0');
  }
  std::string prefix;
  if (spec.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // The octal prefix is skipped when precision has already put a 0 in front.
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  // Replaces the plain 0 that the sharp flag may have set, so the two prefixes do not add up.
  if (spec.verb == 'O') prefix = "0o";
  std::string sign;
  if (neg)
    sign = "-";
  else if (spec.plus)
    sign = "+";
  else if (spec.space)
    sign = " ";
  // A given precision turns zero fill off: %08.3d of 5 is 005 after five spaces.
  return Pad(sign + prefix + digits, spec, spec.precision < 0);
}

std::string FormatRune(int64_t r, bool quoted) {
  std::string s;
  auto cp = static_cast<uint32_t>(r);
  // The range test reads the 64-bit r, so a large value whose low 32 bits look like a valid code
  // point is still replaced by U+FFFD.
  if (r < 0 || r > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For 0xE9 the two bytes are 0xC0 | 3 = C3 and 0x80 | 0x29 = A9, the reverse of DecodeRune.
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  if (!quoted) return s;
  if (s == "'") return "'\\''";
  std::string q = QuoteWith(s, '\'', false);
  if (q == "'\\\"'") return "'\"'";
  return q;
}

// strconv.FormatFloat(v, 'g', -1, bits) and the %e/%f/%g family.
std::string FormatFloatGo(double v, int bits, const FmtSpec& spec) {
  std::string sign;
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss.
  if (std::signbit(v) && !std::isnan(v)) {
    sign = "-";
  } else if (spec.plus) {
    sign = "+";
  } else if (spec.space) {
    sign = " ";
  }
  // NaN and the infinities are padded with spaces even when the zero flag is set.
  if (std::isnan(v)) return Pad((spec.plus ? "+" : spec.space ? " " : "") + std::string("NaN"), spec);
  if (std::isinf(v)) {
    return Pad(std::signbit(v) ? "-Inf" : (spec.space && !spec.plus ? " Inf" : "+Inf"), spec);
  }
  double a = std::fabs(v);
  char buf[512];
  std::string body;
  char verb = spec.verb == 'v' ? 'g' : spec.verb;
  int prec = spec.precision;
  if ((verb == 'g' || verb == 'G') && prec < 0) {
    // Shortest representation that round-trips.
    std::to_chars_result r;
    // The shortest digits depend on the type: as a float 0.1 needs one digit, but the same value
    // widened to double would need many more.
    if (bits == 32)
      r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(a), std::chars_format::scientific);
    else
      r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    // The scientific text is taken apart into its digits and a decimal exponent, and the branches
    // below lay them out again. 12.5 arrives as 1.25e+01, giving digits 125 and exp 1.
    std::string sci(buf, r.ptr);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : mant)
      if (c != '.') digits.push_back(c);
    // Shortest %g switches to the exponent form at the same bounds as Go.
    if (exp < -4 || exp >= 6) {
      body = digits.substr(0, 1);
      if (digits.size() > 1) body += "." + digits.substr(1);
      char e[16];
      std::snprintf(e, sizeof e, "%c%c%02d", verb == 'G' ? 'E' : 'e', exp < 0 ? '-' : '+', std::abs(exp));
      body += e;
    } else if (exp < 0) {
      // 0.0025 has digits 25 and exp -3, so two zeros follow the point.
      body = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else {
      // With no more digits than integer places, zeros fill the rest: 150 has digits 15 and exp 2,
      // so one 0 is added. Otherwise the point goes after exp + 1 digits, which turns 125 with exp
      // 1 into 12.5.
      if (static_cast<int>(digits.size()) <= exp + 1) {
        body = digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0');
      } else {
        body = digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
      }
    }
  } else {
    if (prec < 0) prec = 6;
    // Builds a printf format such as %.*e for the requested verb. The absolute value is passed
    // because the sign is added separately below.
    char f[8] = {'%', '.', '*', verb == 'F' ? 'f' : verb, 0};
    std::snprintf(buf, sizeof buf, f, prec, a);
    body = buf;
  }
  return Pad(sign + body, spec, true);
}

// Precision limits the number of bytes read, not of digits written. For the text hi, %x gives
// 6869, %#x gives 0x6869, % x gives 68 69 and %# x gives 0x68 0x69.
std::string HexOfBytes(std::string_view s, const FmtSpec& spec) {
  static const char* lower = "0123456789abcdef";
  static const char* upper = "0123456789ABCDEF";
  const char* digits = spec.verb == 'X' ? upper : lower;
  std::string out;
  size_t n = s.size();
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < n) n = static_cast<size_t>(spec.precision);
  for (size_t i = 0; i < n; i++) {
    if (spec.space && i > 0) out.push_back(' ');
    if (spec.sharp && (spec.space || i == 0)) out += spec.verb == 'X' ? "0X" : "0x";
    auto b = static_cast<unsigned char>(s[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return Pad(out, spec);
}

// Keeps the argument visible when the verb does not suit its kind, as in %!d(string=hi).
std::string BadVerb(const Arg& a, const FmtSpec& spec) {
  if (a.IsNil()) return std::string("%!") + spec.verb + "(<nil>)";
  return std::string("%!") + spec.verb + "(" + a.type_name() + "=" + a.ToString() + ")";
}

}  // namespace

std::string FormatStringWith(const std::string& s, const FmtSpec& spec) {
  switch (spec.verb) {
    case 'v':
      if (spec.sharp) return Pad(Quote(s), spec);
      [[fallthrough]];
    case 's': {
      if (spec.precision >= 0) {
        size_t i = 0;
        // Precision counts runes, so %.2s of héllo keeps hé, which is three bytes, and no
        // character is cut in half.
        for (int k = 0; k < spec.precision && i < s.size(); k++) i += DecodeRune(s, i).second;
        return Pad(s.substr(0, i), spec);
      }
      return Pad(s, spec);
    }
    case 'q':
      // The sharp flag asks for backquotes, which are used when the text can stand between them
      // without escapes.
      if (spec.sharp && CanBackquote(s)) return Pad("`" + s + "`", spec);
      return Pad(spec.plus ? QuoteASCII(s) : Quote(s), spec);
    case 'x':
    case 'X':
      return HexOfBytes(s, spec);
    default:
      return std::string("%!") + spec.verb + "(string=" + s + ")";
  }
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string FormatDuration(Duration d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the lowest int64_t, where
  // signed negation would overflow.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // Builds the text from the right, as Go does.
  char buf[40];
  int w = sizeof buf;
  // Writes prec decimal places from the right and returns the integer part. Trailing zeros are
  // skipped until a nonzero digit turns print on, and the point is written just when some digit
  // was. 1500 with prec 3 leaves .5 and returns 1, so the whole reads 1.5µs.
  auto fmtFrac = [&](uint64_t x, int prec) -> uint64_t {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(x % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      x /= 10;
    }
    if (print) buf[--w] = '.';
    return x;
  };
  auto fmtInt = [&](uint64_t x) {
    // The loop below writes nothing for 0, yet 1h0m0s needs its zeros.
    if (x == 0) {
      buf[--w] = '0';
      return;
    }
    while (x > 0) {
      buf[--w] = static_cast<char>('0' + x % 10);
      x /= 10;
    }
  };
  const uint64_t second = 1000000000ULL;
  buf[--w] = 's';
  if (u < second) {
    int prec = 0;
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The buffer fills backwards, so the second byte of µ goes in first.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    u = fmtFrac(u, 9);
    // Seconds, minutes and hours are peeled off in turn. 5400 seconds write 0 and leave 90
    // minutes, which write 30 and leave 1 hour: 1h30m0s.
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

// Adds up number and unit pairs in nanoseconds: 1h30m is 3600e9 + 30 * 60e9 = 5400e9. One sign at
// the front applies to the whole sum. On failure the duration is zero and the error quotes the
// text as given, sign included.
DurationResult ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto bad = [&] { return DurationResult{Duration(0), Error::New("time: invalid duration " + Quote(orig))}; };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return {};
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t k = 0;
    while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || s[k] == '.')) k++;
    if (k == 0) return bad();
    std::string num(s.substr(0, k));
    if (num == ".") return bad();
    s.remove_prefix(k);
    // The unit runs up to the next digit or point, so a space becomes part of it: 1h 30m fails on
    // the unknown unit "h ".
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) u++;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return {Duration(0), Error::New("time: missing unit in duration " + Quote(orig))};
    else return {Duration(0), Error::New("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig))};
    total += std::strtold(num.c_str(), nullptr) * mult;
  }
  // Tested before the cast, because converting an out-of-range floating value to an integer is
  // undefined. The cast then drops any fraction of a nanosecond.
  if (total > 9.223372036854775807e18L) return bad();
  auto ns = static_cast<int64_t>(total);
  return {Duration(neg ? -ns : ns), {}};
}

const std::vector<Arg>& Arg::AsList() const { return list_ ? *list_ : EmptyList(); }

std::string Arg::ToString() const { return Format(FmtSpec{}); }

// Chooses the formatter by kind first and verb second; a verb that does not fit the kind goes to
// BadVerb.
std::string Arg::Format(const FmtSpec& spec) const {
  const char v = spec.verb;
  // Handled ahead of the switch, so the type name can be printed for arguments of every kind, nil
  // included.
  if (v == 'T') return Pad(type_name(), spec);
  switch (kind_) {
    case Kind::Nil:
      if (v == 'v') return Pad("<nil>", spec);
      return BadVerb(*this, spec);
    case Kind::Bool:
      if (v == 'v' || v == 't') return Pad(u_ ? "true" : "false", spec);
      return BadVerb(*this, spec);
    case Kind::Int:
    case Kind::Uint: {
      bool neg = kind_ == Kind::Int && i_ < 0;
      uint64_t mag = kind_ == Kind::Uint ? u_
                     : neg               ? static_cast<uint64_t>(0) - static_cast<uint64_t>(i_)
                                         : static_cast<uint64_t>(i_);
      switch (v) {
        case 'v':
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'O':
        case 'b': {
          FmtSpec s = spec;
          if (v == 'v') {
            s.verb = 'd';
            s.plus = false;  // %+v asks for field names, not signs
            // The sharp flag is still set in s, so an unsigned 255 under %#v prints as 0xff.
            if (spec.sharp && kind_ == Kind::Uint) {
              s.verb = 'x';
            }
          }
          return FormatUnsigned(mag, neg, s);
        }
        case 'c':
          return Pad(FormatRune(kind_ == Kind::Int ? i_ : static_cast<int64_t>(u_), false), spec);
        case 'q':
          return Pad(FormatRune(kind_ == Kind::Int ? i_ : static_cast<int64_t>(u_), true), spec);
        case 'U': {
          char buf[32];
          std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
          return Pad(buf, spec);
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        default:
          return BadVerb(*this, spec);
      }
    }
    case Kind::Float:
      switch (v) {
        case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
          FmtSpec s = spec;
          if (v == 'v') s.plus = false;
          // For a Float, u_ carries the bit size that selects float or double digits.
          return FormatFloatGo(f_, static_cast<int>(u_), s);
        }
        default:
          return BadVerb(*this, spec);
      }
    case Kind::String:
      if (v == 'v' || v == 's' || v == 'q' || v == 'x' || v == 'X') return FormatStringWith(s_, spec);
      return BadVerb(*this, spec);
    case Kind::Error:
      if (v == 'v' || v == 's' || v == 'q' || v == 'x' || v == 'X') {
        FmtSpec s = spec;
        // Without this, %#v would print the error text in quotes.
        if (v == 'v') s.sharp = false;
        return FormatStringWith(err_.Text(), s);
      }
      return BadVerb(*this, spec);
    case Kind::Duration:
      switch (v) {
        case 'v': case 's': case 'q': case 'x': case 'X':
          if (v == 'x' || v == 'X') return FormatUnsigned(i_ < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(i_) : static_cast<uint64_t>(i_), i_ < 0, spec);
          // %#v shows the raw nanosecond count; the other text verbs go on to the readable form,
          // where quoting and precision apply as for a string.
          if (v == 'v' && spec.sharp) return Pad(std::to_string(i_), spec);
          return FormatStringWith(FormatDuration(Duration(i_)), spec);
        case 'd': {
          uint64_t mag = i_ < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(i_) : static_cast<uint64_t>(i_);
          return FormatUnsigned(mag, i_ < 0, spec);
        }
        default:
          return BadVerb(*this, spec);
      }
    case Kind::List: {
      FmtSpec inner = spec;
      inner.width = -1;
      std::string out = "[";
      const auto& l = AsList();
      for (size_t i = 0; i < l.size(); i++) {
        if (i) out += spec.sharp && v == 'v' ? ", " : " ";
        out += l[i].Format(inner);
      }
      out += "]";
      // Rebuilds the bracketed text as a Go literal, as in []string{"a", "b"}. The element type is
      // taken from the first item; an empty list prints as []interface {}{}.
      if (spec.sharp && v == 'v') {
        std::string elem = l.empty() ? "interface {}" : l[0].type_name();
        out = "[]" + elem + "{" + out.substr(1, out.size() - 2) + "}";
      }
      return Pad(out, spec);
    }
    case Kind::Map: {
      FmtSpec inner = spec;
      inner.width = -1;
      std::string out = "map[";
      const auto& l = AsList();
      // Keys and values alternate in one flat list, so the loop steps by two and prints pairs in
      // stored order, as in map[a:1 b:2].
      for (size_t i = 0; i + 1 < l.size(); i += 2) {
        if (i) out += " ";
        out += l[i].Format(inner) + ":" + l[i + 1].Format(inner);
      }
      out += "]";
      return Pad(out, spec);
    }
    case Kind::Custom:
      // The whole spec is passed on, so a custom value handles verb, flags and width by itself.
      return custom_->Format(spec);
  }
  return {};
}

// Lays out fields in three ways: %v gives {1 2}, %+v gives {X:1 Y:2} and %#v gives T{X:1, Y:2} for
// a type named T. The flags pass to the field values too, so nested structs follow the same style.
std::string FormatStruct(const FmtSpec& spec, std::string_view typeName, const std::vector<StructField>& fields) {
  FmtSpec inner = spec;
  inner.width = -1;
  std::string out;
  if (spec.verb == 'v' && spec.sharp) {
    out.append(typeName);
    out += "{";
    for (size_t i = 0; i < fields.size(); i++) {
      if (i) out += ", ";
      out.append(fields[i].name);
      out += ":";
      out += fields[i].value.Format(inner);
    }
    out += "}";
    return out;
  }
  out = "{";
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) out += " ";
    if (spec.plus) {
      out.append(fields[i].name);
      out += ":";
    }
    out += fields[i].value.Format(inner);
  }
  out += "}";
  return Pad(out, spec);
}

namespace {

// The shared engine of Sprintf and Errorf. When wrapIndex is given, %w is
// accepted and the index of the first %w argument is stored there.
std::string Render(std::string_view format, const std::vector<Arg>& args, int* wrapIndex) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argNum = 0;
  size_t i = 0;
  const size_t end = format.size();
  while (i < end) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    FmtSpec spec;
    // flags
    for (; i < end; i++) {
      char c = format[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') { spec.minus = true; spec.zero = false; }
      else if (c == '#') spec.sharp = true;
      else if (c == ' ') spec.space = true;
      else if (c == '0') spec.zero = !spec.minus;
      else break;
    }
    // width
    if (i < end && format[i] == '*') {
      i++;
      if (argNum < args.size() && (args[argNum].kind() == Arg::Kind::Int || args[argNum].kind() == Arg::Kind::Uint)) {
        int64_t w = args[argNum].kind() == Arg::Kind::Int ? args[argNum].AsInt() : static_cast<int64_t>(args[argNum].AsUint());
        // A negative width from an argument means left alignment: -5 with 42 prints 42 and three
        // spaces.
        if (w < 0) { spec.minus = true; spec.zero = false; w = -w; }
        spec.width = static_cast<int>(std::min<int64_t>(w, 1000000));
      } else {
        out += "%!(BADWIDTH)";
      }
      // The argument counts as used even when it was no integer, so the verb takes the one after
      // it.
      argNum++;
    } else {
      int w = -1;
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        w = (w < 0 ? 0 : w) * 10 + (format[i] - '0');
        // Capping at each digit keeps w * 10 within int however long the number is.
        if (w > 1000000) w = 1000000;
        i++;
      }
      spec.width = w;
    }
    // precision
    if (i < end && format[i] == '.') {
      i++;
      if (i < end && format[i] == '*') {
        i++;
        if (argNum < args.size() && args[argNum].kind() == Arg::Kind::Int) {
          spec.precision = static_cast<int>(std::clamp<int64_t>(args[argNum].AsInt(), -1, 1000000));
        } else {
          out += "%!(BADPREC)";
        }
        argNum++;
      } else {
        // A point with no digits after it means precision 0, not the default.
        int p = 0;
        while (i < end && format[i] >= '0' && format[i] <= '9') {
          p = p * 10 + (format[i] - '0');
          if (p > 1000000) p = 1000000;
          i++;
        }
        spec.precision = p;
      }
    }
    // The format ended inside a directive: 50% comes out as 50%!(NOVERB).
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    auto [r, w] = DecodeRune(format, i);
    std::string verbText(format.substr(i, static_cast<size_t>(w)));
    i += static_cast<size_t>(w);
    if (r == '%') {
      out.push_back('%');
      continue;
    }
    // The scan goes on after a missing argument, so the rest of the format still prints.
    if (argNum >= args.size()) {
      out += "%!" + verbText + "(MISSING)";
      continue;
    }
    const Arg& a = args[argNum++];
    if (r == 'w') {
      if (wrapIndex && a.kind() == Arg::Kind::Error) {
        // Keeps the first wrapped argument; a later %w prints its text without joining the chain.
        // argNum has already moved on, hence the - 1.
        if (*wrapIndex < 0) *wrapIndex = static_cast<int>(argNum - 1);
        spec.verb = 'v';
        out += a.Format(spec);
      } else {
        spec.verb = 'w';
        out += BadVerb(a, spec);
      }
      continue;
    }
    // The spec holds the verb as a single char, so a non-ASCII rune or an invalid byte gets its
    // marker here from the original bytes.
    if (r < 0 || r > 0x7F) {
      out += "%!" + verbText + "(" + a.type_name() + "=" + a.ToString() + ")";
      continue;
    }
    spec.verb = static_cast<char>(r);
    out += a.Format(spec);
  }
  // Arguments no verb used are listed at the end: the format x with the string hi gives x%!(EXTRA
  // string=hi).
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); k++) {
      if (k > argNum) out += ", ";
      if (args[k].IsNil()) {
        out += "<nil>";
      } else {
        out += args[k].type_name();
        out += "=";
        out += args[k].ToString();
      }
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args) {
  // Without a place for the index, Render treats %w as a bad verb.
  return Render(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, const std::vector<Arg>& args) {
  int wrap = -1;
  std::string text = Render(format, args, &wrap);
  // The index points into args, so the cause is the very error that was passed and Is can find it
  // by identity.
  if (wrap >= 0) return Error::Wrap(std::move(text), args[static_cast<size_t>(wrap)].AsError());
  return Error::New(std::move(text));
}

}  // namespace kit
