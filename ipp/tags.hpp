// Tag constants and names, and the job-template table of value tags and cardinalities.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ipp/model.hpp"

namespace ipp {

// Delimiter tags.
inline constexpr Tag TagZero = 0x00;
inline constexpr Tag TagOperationGroup = 0x01;
inline constexpr Tag TagJobGroup = 0x02;
inline constexpr Tag TagEnd = 0x03;
inline constexpr Tag TagPrinterGroup = 0x04;
inline constexpr Tag TagUnsupportedGroup = 0x05;

// Value tags.
inline constexpr Tag TagUnsupportedValue = 0x10;
inline constexpr Tag TagDefault = 0x11;
inline constexpr Tag TagUnknown = 0x12;
inline constexpr Tag TagNoValue = 0x13;
inline constexpr Tag TagInteger = 0x21;
inline constexpr Tag TagBoolean = 0x22;
inline constexpr Tag TagEnum = 0x23;
inline constexpr Tag TagString = 0x30;
inline constexpr Tag TagDate = 0x31;
inline constexpr Tag TagResolution = 0x32;
inline constexpr Tag TagRange = 0x33;
inline constexpr Tag TagBeginCollection = 0x34;
inline constexpr Tag TagTextLang = 0x35;
inline constexpr Tag TagNameLang = 0x36;
inline constexpr Tag TagEndCollection = 0x37;
inline constexpr Tag TagText = 0x41;
inline constexpr Tag TagName = 0x42;
inline constexpr Tag TagReservedString = 0x43;
inline constexpr Tag TagKeyword = 0x44;
inline constexpr Tag TagURI = 0x45;
inline constexpr Tag TagURIScheme = 0x46;
inline constexpr Tag TagCharset = 0x47;
inline constexpr Tag TagLanguage = 0x48;
inline constexpr Tag TagMimeType = 0x49;
inline constexpr Tag TagMemberName = 0x4A;

// Tag byte (taken unsigned) to its name.
const std::map<uint8_t, std::string_view>& tagName();
// "<0x%02X:%s>" with the tag's name, or "UNKNOWN".
std::string tagDescribe(Tag tag);

// The value tag of a job or printer attribute and whether it is a 1setOf.
struct tagSetOf {
  Tag tag = 0;
  bool setOf = false;
};

// The job-template table, keyed by attribute name.
const std::map<std::string, tagSetOf, std::less<>>& jobTemplateTags();
// The name without a trailing "-default" (names of at least 8 bytes) or else
// "-supported" (at least 10 bytes); the name itself otherwise.
std::string_view rootJTName(std::string_view name);
// The entry for the name, else for its root name.
std::optional<tagSetOf> tagSetOfFromJTName(std::string_view name);

}  // namespace ipp
