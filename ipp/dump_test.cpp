/*
 * Compares the dump texts with whole expected strings, so a change of one space or line break
 * fails. The tests build requests, responses and single values in memory, pass a fixed time, and
 * pin the local zone because the time line depends on it. The later tests go below the dumps, to
 * describeValue and logAttr, for the fallbacks and the limit on long value lists.
 */
#include "ipp/dump.hpp"

#include <gtest/gtest.h>

#include "ipp/tags.hpp"
#include "testing/ippwire/ippwire.hpp"

namespace ipp {
namespace {

using testing_ippwire::MakeAttr;

// 2024-03-05T06:07:08Z
const Time at{std::chrono::seconds(1709618828)};

// One attribute for each layout of logAttr: a single value, a list and none. The job group holds
// just the attribute without values, and its title still prints, because the group itself is not
// empty.
TEST(Dump, Request) {
  testing_ippwire::ScopedTZ tz("UTC");
  Request r;
  r.RequestID = 3;
  r.OperationID = 0x000B;
  r.OperationAttrGroup.push_back(MakeAttr("attributes-charset", TagCharset, {"utf-8"}));
  r.OperationAttrGroup.push_back(
      MakeAttr("requested-attributes", TagKeyword, {"printer-name", "media-supported", "copies-supported"}));
  r.JobAttrGroup.push_back(MakeAttr("empty", TagKeyword, {}));
  // Units 3 print as dpi; the value table below has 4 as dpcm and the unlisted 9 as UNKNOWN.
  r.PrinterAttrGroup.push_back(MakeAttr("printer-resolution", TagResolution, {resolution{600, 600, 3}}));
  EXPECT_EQ(buildRequest(r, at),
            "\n"
            "============================req============================\n"
            "2024-03-05T06:07:08Z\n"
            "REQUEST: Request Id: 3 Operation: <0x0B:Get-Printer-Attributes>\n"
            "Operations\n"
            "\tattributes-charset: <0x47:charset> \"utf-8\"\n"
            "\trequested-attributes: <0x44:keyword> \n"
            "\t\t\"printer-name\"\n"
            "\t\t\"media-supported\"\n"
            "\t\t\"copies-supported\"\n"
            "Job\n"
            "\tempty: EMPTY\n"
            "Printer\n"
            "\tprinter-resolution: <0x32:resolution> 600x600 dpi\n"
            "============================~~~============================\n");
}

TEST(Dump, Responses) {
  // In this notation the offset counts west of UTC, so -5:30 lies east: 06:07:08 UTC becomes
  // 11:37:08+05:30.
  testing_ippwire::ScopedTZ tz("<+0530>-5:30");
  Response r;
  r.RequestID = 4;
  r.StatusCode = 0x0400;
  const std::string shortDump =
      "\n"
      "============================resp============================\n"
      "2024-03-05T11:37:08+05:30\n"
      "RESPONSE: Request Id: 4 Status: <0x400:client-error-bad-request>\n"
      "============================~~~============================\n";
  EXPECT_EQ(buildResponseShort(r, at), shortDump);
  // With no attributes in any group the full dump adds nothing, so it equals the short one.
  EXPECT_EQ(buildResponse(r, at), shortDump);

  r.OperationAttrGroup.push_back(MakeAttr("attributes-charset", TagCharset, {"utf-8"}));
  // Two job groups with one attribute each, to show that they share a single "Jobs" title. They
  // are filled before the printer group but print after it, since the order is set by the dump.
  r.JobAttrGroups.emplace_back().push_back(MakeAttr("job-state", TagEnum, {int32_t{9}}));
  r.JobAttrGroups.emplace_back().push_back(MakeAttr("job-id", TagInteger, {int32_t{2}}));
  r.PrinterAttrGroup.push_back(MakeAttr("copies-supported", TagRange, {ippRange{1, 99}}));
  // The dump shows the 0 held under the unsupported tag, although the encoder writes no value for
  // that tag.
  r.UnsupportedAttrGroup.push_back(MakeAttr("foo", TagUnsupportedValue, {int64_t{0}}));
  EXPECT_EQ(buildResponse(r, at),
            "\n"
            "============================resp============================\n"
            "2024-03-05T11:37:08+05:30\n"
            "RESPONSE: Request Id: 4 Status: <0x400:client-error-bad-request>\n"
            "Operations\n"
            "\tattributes-charset: <0x47:charset> \"utf-8\"\n"
            "Printer\n"
            "\tcopies-supported: <0x33:range> [1:99]\n"
            "Jobs\n"
            "\tjob-state: <0x23:enum> <0x09:completed>\n"
            "\tjob-id: <0x21:integer> 2\n"
            "Unsupported\n"
            "\tfoo: <0x10:unsupported> 0\n"
            "============================~~~============================\n");
  // The same response, now with entries in the printer, job and unsupported groups, keeps only the
  // operation group in the short form.
  EXPECT_EQ(buildResponseShort(r, at),
            "\n"
            "============================resp============================\n"
            "2024-03-05T11:37:08+05:30\n"
            "RESPONSE: Request Id: 4 Status: <0x400:client-error-bad-request>\n"
            "Operations\n"
            "\tattributes-charset: <0x47:charset> \"utf-8\"\n"
            "============================~~~============================\n");
}

TEST(Dump, ValueDescriptions) {
  testing_ippwire::ScopedTZ tz("UTC");
  struct Case {
    const char* name;
    Tag tag;
    Value v;
    std::string want;
  };
  // The enum rows mix widths: int8_t 3 is decoded just as int32_t 9 is. Where the name is not
  // decoded, or the value does not fit the tag, the plain literal is expected. Literals quote text
  // and escape quotes and line breaks inside it. The collection lists "k" before "media-size"
  // although it is given the other way round, because its members are kept in key order.
  const Case cases[] = {
      {"job-state", TagEnum, int32_t{9}, "<0x09:completed>"},
      {"printer-state", TagEnum, int8_t{3}, "<0x03:idle>"},
      {"operations-supported", TagEnum, int32_t{2}, "<0x02:Print-Job>"},
      {"finishings", TagEnum, int32_t{3}, "3"},
      {"print-quality", TagEnum, int32_t{4}, "4"},
      {"other-enum", TagEnum, int32_t{4}, "4"},
      {"job-state", TagEnum, "nine", "\"nine\""},
      {"date-time-at-creation", TagDate, ippTime{at, ""}, "2024-03-05T06:07:08Z"},
      {"date-time-at-creation", TagDate, int32_t{1}, "1"},
      {"printer-resolution", TagResolution, resolution{300, 118, 4}, "300x118 dpcm"},
      {"printer-resolution", TagResolution, resolution{1, 2, 9}, "1x2 UNKNOWN"},
      {"page-ranges", TagRange, ippRange{2, 5}, "[2:5]"},
      {"page-ranges", TagRange, "2-5", "\"2-5\""},
      {"job-name", TagName, "a \"b\"\n", "\"a \\\"b\\\"\\n\""},
      {"color-supported", TagBoolean, true, "true"},
      {"media-col", TagBeginCollection,
       Collection{{"media-size", Collection{{"x-dimension", int32_t{21000}}}}, {"k", "v"}},
       "map[\"k\":\"v\" \"media-size\":map[\"x-dimension\":21000]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeValue(c.tag, c.name, c.v), c.want);
  }
}

// Checks both sides of the limit: 101 lies below it, 102 meets it and 150 goes beyond.
TEST(Dump, ManyValues) {
  for (size_t count : {101u, 102u, 150u}) {
    SCOPED_TRACE(count);
    std::vector<Value> values(count, Value(int32_t{1}));
    dumper d = newDumper();
    // The attribute lives only to the end of this statement, which is enough, as the dumper keeps
    // its own text.
    logAttr(d, *MakeAttr("many", TagInteger, values));
    const std::string& text = d.String();
    size_t shown = 0;
    // The step of one moves the search past the start of the last match, so a line is not counted
    // twice. The line with the name cannot match, as it starts with one tab.
    for (size_t p = 0; (p = text.find("\t\t1\n", p)) != std::string::npos; p++) shown++;
    EXPECT_EQ(shown, std::min<size_t>(count, 102));
    bool countLine = text.ends_with(kit::Sprintf("TOO MANY ATTRIBUTES TO DISPLAY: %d\n", count));
    // At 102 no value is left out, yet the count line is expected, so the two checks use different
    // bounds.
    EXPECT_EQ(countLine, count >= 102);
  }
}

}  // namespace
}  // namespace ipp
