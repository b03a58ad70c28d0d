/*
 * Holds two lookup tables and the functions that read them. One maps tag bytes to short names for
 * readable output. The other gives the value tag and set flag of job template and printer
 * attributes, with a fallback that strips a suffix so related names can share an entry.
 */
#include "ipp/tags.hpp"

#include "kit/base/format.hpp"

namespace ipp {

// Built on the first call and constant afterwards, so the returned reference stays valid and the
// views point at string literals.
const std::map<uint8_t, std::string_view>& tagName() {
  static const std::map<uint8_t, std::string_view> table = {
      {0x00, "zero"},
      {0x01, "Operation"},
      {0x02, "job"},
      {0x03, "end"},
      {0x04, "printer"},
      {0x05, "unsupported-group"},
      {0x06, "subscription"},
      {0x07, "event-notification"},
      {0x08, "resource"},
      {0x09, "document"},
      {0x10, "unsupported"},
      {0x11, "default"},
      {0x12, "unknown"},
      {0x13, "no-value"},
      {0x21, "integer"},
      {0x22, "boolean"},
      {0x23, "enum"},
      {0x30, "string"},
      {0x31, "date"},
      {0x32, "resolution"},
      {0x33, "range"},
      {0x34, "begin-collection"},
      {0x35, "text-lang"},
      {0x36, "name-lang"},
      {0x37, "end-collection"},
      {0x41, "text"},
      {0x42, "name"},
      {0x43, "reserved-string"},
      {0x44, "keyword"},
      {0x45, "uri"},
      {0x46, "uri-scheme"},
      {0x47, "charset"},
      {0x48, "language"},
      {0x49, "mimetype"},
      {0x4A, "membername"},
  };
  return table;
}

// Works for any byte: 0x21 gives "<0x21:integer>", while a code without an entry, such as 0x7F,
// gives "<0x7F:UNKNOWN>".
std::string tagDescribe(Tag tag) {
  auto code = static_cast<uint8_t>(tag);
  const auto& names = tagName();
  // The table is const, so operator[] is not available; find also keeps unknown codes from being
  // added.
  auto it = names.find(code);
  return kit::Sprintf("<0x%02X:%s>", code, it == names.end() ? std::string_view("UNKNOWN") : it->second);
}

// std::less<> lets find take a string_view directly, without building a std::string for the
// lookup.
const std::map<std::string, tagSetOf, std::less<>>& jobTemplateTags() {
  // A suffixed name needs its own row when it differs from its root, as "sides-supported" does
  // with its true flag against false for "sides", or when the root has no row, as with
  // "media-default".
  static const std::map<std::string, tagSetOf, std::less<>> table = {
      {"job-priority", {TagInteger, false}},
      {"job-hold-until", {TagKeyword, false}},
      {"job-sheets", {TagKeyword, false}},
      {"multiple-document-handling", {TagKeyword, false}},
      // A range, not an integer: it serves "copies-supported".
      {"copies", {TagRange, false}},
      {"finishings", {TagEnum, true}},
      {"page-ranges", {TagRange, true}},
      {"sides", {TagKeyword, false}},
      {"sides-default", {TagKeyword, false}},
      {"sides-supported", {TagKeyword, true}},
      {"number-up", {TagInteger, false}},
      {"orientation-requested", {TagEnum, true}},
      {"media-default", {TagKeyword, false}},
      {"media-supported", {TagKeyword, true}},
      {"media-ready", {TagKeyword, true}},
      {"printer-resolution", {TagResolution, false}},
      {"print-quality", {TagEnum, false}},
      {"compression", {TagKeyword, true}},
      {"print-color-mode", {TagKeyword, true}},
      {"color", {TagBoolean, false}},
      {"document-format", {TagMimeType, true}},
      {"media-col", {TagBeginCollection, true}},
      {"media-col-ready", {TagBeginCollection, true}},
      {"media-col-default", {TagBeginCollection, false}},
      {"media-col-database", {TagBeginCollection, true}},
      {"operations", {TagEnum, true}},
      {"multiple-document-jobs", {TagBoolean, false}},
      {"printer-make-and-model", {TagText, false}},
      {"printer-location", {TagText, false}},
      {"printer-dns-sd-name", {TagName, false}},
      {"printer-name", {TagName, false}},
      {"urf-supported", {TagKeyword, true}},
      {"printer-uri-supported", {TagURI, true}},
      {"pdf-versions-supported", {TagKeyword, true}},
  };
  return table;
}

// Returns a view into the caller's characters, so it must not outlive them. At most one suffix
// goes: "x-supported-default" becomes "x-supported". A name that is nothing but the suffix becomes
// empty.
std::string_view rootJTName(std::string_view name) {
  constexpr std::string_view def = "-default";
  constexpr std::string_view sup = "-supported";
  if (name.size() >= 8 && name.ends_with(def)) return name.substr(0, name.size() - def.size());
  if (name.size() >= 10 && name.ends_with(sup)) return name.substr(0, name.size() - sup.size());
  return name;
}

// Attributes known under neither their full nor their stripped name give nullopt, which the caller
// must handle.
std::optional<tagSetOf> tagSetOfFromJTName(std::string_view name) {
  const auto& table = jobTemplateTags();
  // The full name has to be tried first: stripping "sides-supported" straight away would find
  // "sides" and return the wrong flag.
  if (auto it = table.find(name); it != table.end()) return it->second;
  // "copies-supported" has no row, so it is cut to "copies" and gets TagRange. A name without a
  // suffix comes back unchanged and simply misses a second time.
  if (auto it = table.find(rootJTName(name)); it != table.end()) return it->second;
  return std::nullopt;
}

}  // namespace ipp
