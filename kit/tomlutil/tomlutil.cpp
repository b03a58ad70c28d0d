/*
 * Turns arbitrary text into TOML tokens: Key keeps a key bare when BareKey accepts each byte of
 * it, and otherwise falls back to QuoteString, which serves values too.
 */
#include "kit/tomlutil/tomlutil.hpp"

#include <cctype>

namespace kit::tomlutil {

namespace {

bool BareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    // The cast is needed because isalnum is undefined for negative values, which UTF-8 bytes have
    // where char is signed.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string QuoteString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string Key(std::string_view key) { return BareKey(key) ? std::string(key) : QuoteString(key); }

}  // namespace kit::tomlutil
