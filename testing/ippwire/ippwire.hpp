// Builders of IPP wire bytes and a compact text form of decoded messages, for tests, fuzzers and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ipp/model.hpp"

namespace testing_ippwire {

// Bytes from hexadecimal digits; blanks, line ends and '|' between bytes are ignored.
std::string FromHex(std::string_view hex);
// Lower-case hexadecimal, a blank between bytes.
std::string ToHex(std::string_view bytes);

// Appends IPP fields big-endian.
class Wire {
 public:
  Wire& Header(int8_t major, int8_t minor, int16_t opOrStatus, int32_t requestID);
  Wire& Byte(uint8_t b);
  Wire& U16(uint16_t v);
  Wire& U32(uint32_t v);
  Wire& Raw(std::string_view bytes);
  Wire& Hex(std::string_view hex);
  // A delimiter tag.
  Wire& Group(uint8_t tag);
  // One value record: tag, name length, name, value length, value.
  Wire& Value(uint8_t tag, std::string_view name, std::string_view value);
  // An integer record of value length 4.
  Wire& Int(uint8_t tag, std::string_view name, int32_t v);
  // Collection pieces (name length 0 where the format needs it).
  Wire& Member(std::string_view name);
  Wire& MemberText(std::string_view v);
  Wire& MemberInt(int32_t v);
  Wire& BeginNested();
  Wire& EndCollection();
  // The member "media-size": a nested collection of "x-dimension" and "y-dimension".
  Wire& MediaSize(int32_t x, int32_t y);
  Wire& End() { return Group(0x03); }
  // The start of an IPP/2.0 request: the header, then the operation group with
  // charset "utf-8", language "en-us" and the printer's URI.
  Wire& Request(int16_t operation, int32_t requestID, std::string_view printerURI);

  const std::string& str() const { return b_; }

 private:
  std::string b_;
};

// A Print-Job header as a Windows client sends it: charset, language,
// printer-uri, user, job name, format, then a job group with copies, sides,
// media and a media-col, then the end tag. The document is not included.
std::string PrintJobRequest(int32_t requestID = 1);

// A shared attribute.
ipp::AttrPtr MakeAttr(std::string name, ipp::Tag tag, std::vector<ipp::Value> values);

// The decoded groups in one line, values with their kinds, for table tests:
// op{name<0x47>="utf-8"} job{} printer{}; texts quoted, integers as int8(1),
// int16(2), int32(4), int(0) (the native zero), dates as date(<unix>,<zone hex>).
std::string Describe(const ipp::Request& r);
std::string DescribeValue(const ipp::Value& v);
std::string DescribeGroup(const ipp::AttrGroup& g);

// Sets the process's time zone (a TZ text such as "UTC" or "<-01>1") while alive.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz);
  ~ScopedTZ();
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace testing_ippwire
