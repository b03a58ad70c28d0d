/*
 * Turns bytes into base64 text and back in two alphabets that differ in their last two characters.
 * The standard pair works in blocks, three bytes to four characters, and treats the final block
 * apart because of its padding. The URL pair passes its bits through an accumulator instead, so
 * the end of the input only leaves a few bits over. Both decoders take character values from
 * Sextet and return bad input as an error.
 */
#include "kit/base64/base64.hpp"

#include <cstdint>

#include "kit/base/format.hpp"

namespace kit::base64 {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of one character in an alphabet whose last two are c62 and c63; -1 outside it.
int Sextet(char c, char c62, char c63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}

}  // namespace

std::string EncodeStd(std::string_view raw) {
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kStd[(v >> (6 * k)) & 63]);
  }
  // One or two bytes are left. For fb ff, v is 0xfbff00, whose first three sextets are 62, 63 and
  // 60: "+/8" and one "=".
  if (size_t rest = raw.size() - i) {
    uint32_t v = uint8_t(raw[i]) << 16;
    if (rest == 2) v |= uint8_t(raw[i + 1]) << 8;
    out.push_back(kStd[(v >> 18) & 63]);
    out.push_back(kStd[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kStd[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> DecodeStd(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean.push_back(c);
  // Empty text passes and decodes to an empty string.
  if (clean.size() % 4 != 0) return Error::New("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    // Padding counts only at the end of the last block. A "=" anywhere else, as in "a===" at its
    // second place, goes to Sextet and fails.
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int s = k >= 4 - pad ? 0 : Sextet(clean[i + k], '+', '/');
      if (s < 0) return Errorf("illegal base64 data at input byte %d", i + k);
      v = (v << 6) | uint32_t(s);
    }
    out.push_back(char(v >> 16));
    if (pad < 2) out.push_back(char((v >> 8) & 0xff));
    if (pad < 1) out.push_back(char(v & 0xff));
  }
  return out;
}

std::string EncodeURL(std::string_view raw) {
  std::string out;
  out.reserve((raw.size() * 4 + 2) / 3);
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : raw) {
    // Bits already written shift out at the top. At most 4 are pending here, so 32 bits suffice.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kURL[(bits >> count) & 0x3f]);
    }
  }
  // The 2 or 4 bits left over become the high bits of a last character, with zeros below.
  if (count > 0) out.push_back(kURL[(bits << (6 - count)) & 0x3f]);
  return out;
}

Result<std::string> DecodeURL(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character left over carries 6 bits, too few for a byte; two give one byte and three
  // give two.
  if (text.size() % 4 == 1) return Error::New("illegal base64 data: truncated segment");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = Sextet(c, '-', '_');
    if (v < 0) return Error::New("illegal base64 data");
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    // At most 6 bits wait from before, so a character completes one byte at most.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

}  // namespace kit::base64
