/*
 * Percent-codes URL text, holds query parameters and normalises request paths. The four public
 * escape functions are thin wrappers whose flag picks path or query rules in the shared Unescape
 * and Escape. ParseQuery cuts the raw text at '&' before decoding each half of a pair, so an
 * escaped '&' or '=' stays part of its name or value, and Values::Encode escapes again on the way
 * out. Values searches a plain list, so names may repeat and are compared byte by byte, case
 * included.
 */
#include "kit/httpserver/url.hpp"

#include <algorithm>

#include "kit/base/format.hpp"

namespace kit::httpserver {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit missing at the end of s counts as -1, just like a character that is not hex. "%41"
      // gives 4 and 1, so 4 * 16 + 1 = 65, the letter 'A'.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Errorf("invalid URL escape %q", std::string(s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own ++i steps over the '%'.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that the shift below yields 0 to 15 for bytes from 128 up: 0xC3 becomes "%C3"
    // instead of a negative table index.
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out.push_back(ch);
    } else if (query && c == ' ') {
      out.push_back('+');
    } else if (!query && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$')) {
      // '/' is not in this list and becomes %2F, so an escaped segment cannot split into two.
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }

std::string Values::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return v;
  }
  return "";
}

std::vector<std::string> Values::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == name; });
}

void Values::Add(std::string_view name, std::string_view value) { pairs_.emplace_back(name, value); }

// Drops every pair of the name before adding one, so the name moves to the end of the order.
void Values::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Values::Del(std::string_view name) {
  pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == name; }),
               pairs_.end());
}

std::string Values::Encode() const {
  auto sorted = pairs_;
  // The sort works on a copy and is stable: Pairs() keeps the sent order, and k=1, k=2 stay in
  // that sequence.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

Result<Values> ParseQuery(std::string_view raw) {
  Values values;
  Error first;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Checked on the raw text, so a literal ';' rejects the pair while an escaped %3B passes.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // Without '=' the whole pair is the name and its value is empty: "flag" is stored as flag with
    // "".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key.err || value.err) {
      if (!first) first = key.err ? key.err : value.err;
      continue;
    }
    values.Add(key.value, value.value);
  }
  // Both parts can be filled at once, so an error here does not mean that values is empty.
  return {std::move(values), first};
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  bool trailing = p.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Runs up to and including p.size() so that the last segment is handled; i then becomes p.size()
  // + 1 and ends the loop.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    // parts works as a stack: ".." takes off the last kept segment and does nothing at the root,
    // so "/a/../../b" ends as "/b".
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

}  // namespace kit::httpserver
