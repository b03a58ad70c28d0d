/*
 * Checks the encoder byte for byte, mostly by wrapping attributes in a small response with a known
 * header and comparing hex text. The expected bytes are written out as hex or built with the Wire
 * helper, not taken from the encoder. Further tests cover group order, dates in several zones, the
 * error text for refused values and the log line of a fault. The last one feeds encoded bytes to
 * the request decoder to see that the two agree.
 */
#include "ipp/encoder.hpp"

#include <gtest/gtest.h>

#include "ipp/decoder.hpp"
#include "ipp/tags.hpp"
#include "testing/ippwire/ippwire.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace ipp {
namespace {

using testing_ippwire::MakeAttr;

using testing_ippwire::FromHex;
using testing_ippwire::ToHex;
using testing_ippwire::Wire;

// The status stays at its default of 0, so the message begins with version 2.0, status 0 and
// request id 7, the bytes that head spells out.
Response WithOperationAttrs(std::vector<AttrPtr> attrs) {
  Response r;
  r.RequestID = 7;
  r.Version = {2, 0};
  r.OperationAttrGroup.Attrs = std::move(attrs);
  return r;
}

std::string Encode(const Response& r) {
  std::string out;
  kit::Error err = WriteResponse(out, r);
  // A failure is reported with its text but does not stop the test; the comparison that follows
  // then works on a partial message.
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// The header of WithOperationAttrs and the operation delimiter.
const std::string head = FromHex("02 00 0000 00000007 01");

// Each case lists only the records inside the operation group; the loop adds the header before
// them and the end tag 0x03 after.
TEST(WriteResponse, GoldenBytes) {
  Collection mediaSize{{"x-dimension", int32_t{21000}}, {"y-dimension", int32_t{29700}}};
  // The margin is listed first but must come second on the wire: both names begin with "media-",
  // and 's' sorts before 't'.
  Collection mediaCol{{"media-top-margin", int32_t{400}}, {"media-size", mediaSize}};
  struct Case {
    const char* name;
    std::vector<AttrPtr> attrs;
    std::string want;  // the records after the operation delimiter, before the end tag
  };
  // The width cases put the same 7 in four bytes and in two, depending on the stored type, and
  // int8_t -1 becomes the single byte ff. The three values of "u" have different widths within one
  // attribute, and only the first repeats the name. In the resolution case 600 is 0x258. The last
  // case sits exactly on the length limit and must still pass.
  const Case cases[] = {
      {"two text attributes",
       {MakeAttr("attributes-charset", TagCharset, {"utf-8"}),
        MakeAttr("attributes-natural-language", TagLanguage, {"en-us"})},
       Wire().Value(0x47, "attributes-charset", "utf-8").Value(0x48, "attributes-natural-language", "en-us").str()},
      {"further values carry the empty name",
       {MakeAttr("k", TagKeyword, {"a", "b", "c"})},
       Wire().Value(0x44, "k", "a").Value(0x44, "", "b").Value(0x44, "", "c").str()},
      {"an attribute without values writes nothing",
       {MakeAttr("gone", TagKeyword, {}), MakeAttr("k", TagKeyword, {"a"})},
       Wire().Value(0x44, "k", "a").str()},
      {"integer widths follow the stored type",
       {MakeAttr("job-id", TagInteger, {int32_t{7}}), MakeAttr("job-id", TagInteger, {int16_t{7}}),
        MakeAttr("b", TagEnum, {int8_t{-1}}),
        MakeAttr("u", TagInteger, {uint8_t{200}, uint16_t{65535}, uint32_t{4000000000u}})},
       FromHex("21 0006 6a6f622d6964 0004 00000007 | 21 0006 6a6f622d6964 0002 0007 | 23 0001 62 0001 ff |"
               "21 0001 75 0001 c8 | 21 0000 0002 ffff | 21 0000 0004 ee6b2800")},
      {"booleans under boolean and integer tags",
       {MakeAttr("a", TagBoolean, {true, false}), MakeAttr("b", TagInteger, {true})},
       FromHex("22 0001 61 0001 01 | 22 0000 0001 00 | 21 0001 62 0001 01")},
      {"out-of-band unsupported value ignores what is held",
       {MakeAttr("a", TagUnsupportedValue, {"x", int32_t{5}})},
       FromHex("10 0001 61 0000 | 10 0000 0000")},
      {"range and resolution",
       {MakeAttr("copies-supported", TagRange, {ippRange{1, 99}}),
        MakeAttr("printer-resolution", TagResolution, {resolution{600, 600, 3}})},
       Wire()
           .Value(0x33, "copies-supported", FromHex("00000001 00000063"))
           .Value(0x32, "printer-resolution", FromHex("00000258 00000258 03"))
           .str()},
      {"no-value as an empty text",
       {MakeAttr("time-at-completed", TagNoValue, {""})},
       Wire().Value(0x13, "time-at-completed", "").str()},
      {"collection members in byte order, nested bodies closed by their own end",
       {MakeAttr("media-col", TagBeginCollection, {mediaCol})},
       Wire()
           .Value(0x34, "media-col", "")
           .MediaSize(21000, 29700)
           .Member("media-top-margin")
           .MemberInt(400)
           .EndCollection()
           .str()},
      {"collection texts go out as keywords, small integers keep their width",
       {MakeAttr("c", TagBeginCollection, {Collection{{"b", "text"}, {"a", int8_t{1}}, {"c", uint16_t{2}}}})},
       Wire()
           .Value(0x34, "c", "")
           .Member("a")
           .Value(0x21, "", FromHex("01"))
           .Member("b")
           .MemberText("text")
           .Member("c")
           .Value(0x21, "", FromHex("0002"))
           .EndCollection()
           .str()},
      {"empty collection",
       {MakeAttr("media-col-default", TagBeginCollection, {Collection{}})},
       Wire().Value(0x34, "media-col-default", "").EndCollection().str()},
      {"value of 32,767 bytes",
       {MakeAttr("k", TagText, {std::string(32767, 'v')})},
       Wire().Value(0x41, "k", std::string(32767, 'v')).str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are turned into hex, so a failure prints readable bytes instead of raw ones.
    EXPECT_EQ(ToHex(Encode(WithOperationAttrs(c.attrs))), ToHex(head + c.want + "\x03"));
  }
}

// The groups are filled in nearly the reverse of the order they are written in, so the expected
// bytes can only come from the encoder's own order: operation 01, unsupported 05, jobs 02, printer
// 04.
TEST(WriteResponse, GroupOrder) {
  Response r;
  r.RequestID = 9;
  r.Version = {1, 1};
  r.StatusCode = 0x0406;
  r.PrinterAttrGroup.push_back(MakeAttr("p", TagKeyword, {"1"}));
  // A job without attributes, followed by one with an id. In the expected bytes it is the lone 02
  // before the second 02.
  r.JobAttrGroups.emplace_back();
  r.JobAttrGroups.emplace_back().push_back(MakeAttr("job-id", TagInteger, {int32_t{1}}));
  r.UnsupportedAttrGroup.push_back(MakeAttr("u", TagKeyword, {"2"}));
  r.OperationAttrGroup.push_back(MakeAttr("o", TagKeyword, {"3"}));
  EXPECT_EQ(ToHex(Encode(r)),
            ToHex(FromHex("01 01 0406 00000009 | 01 44 0001 6f 0001 33 | 05 44 0001 75 0001 32 |"
                          "02 | 02 21 0006 6a6f622d6964 0004 00000001 | 04 44 0001 70 0001 31 | 03")));

  // Empty operation, unsupported and printer groups are left out; an empty job group is the bare tag.
  Response bare;
  bare.JobAttrGroups.emplace_back();
  bare.JobAttrGroups.emplace_back().push_back(MakeAttr("job-id", TagInteger, {int32_t{2}}));
  // A default Response has version 0.0, status 0 and request id 0, which gives the eight zero
  // bytes. The next two bytes are the delimiters of the two jobs.
  EXPECT_EQ(ToHex(Encode(bare)), ToHex(FromHex("00 00 0000 00000000 02 02 21 0006 6a6f622d6964 0004 00000002 03")));
}

// The instant is the input and the zone is varied, since the encoder takes the wall clock and the
// offset from the local zone.
TEST(WriteResponse, DateTimeInTheLocalZone) {
  struct Case {
    const char* tz;
    int64_t unixMillis;
    std::string want;
  };
  // In the first row 07e8 is 2024, 0e is 14 hours, the 07 after the seconds is seven tenths, 2d is
  // '-' and 01 00 is one hour. In the second, 15:05:09 UTC plus 5:30 is 20:35:09, written 14 23
  // 09, with 2b for '+' and 1e for 30 minutes. UTC takes '+' with a zero offset.
  const Case cases[] = {
      // 2024-03-05 14:05:09.7 one hour west of UTC.
      {"<-01>1", 1709651109700, "07e8 03 05 0e 05 09 07 2d 01 00"},
      // The same instant five and a half hours east.
      {"<+0530>-5:30", 1709651109700, "07e8 03 05 14 23 09 07 2b 05 1e"},
      {"UTC", 1709651109000, "07e8 03 05 0f 05 09 00 2b 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Set inside the loop, so each case encodes under its own zone and the setting ends with the
    // round.
    testing_ippwire::ScopedTZ tz(c.tz);
    // The text beside the time is filled with bytes that must not show up in the output.
    ippTime t{Time(std::chrono::milliseconds(c.unixMillis)), "\x01\x02\x03"};
    // 000b is the fixed length of 11 bytes.
    EXPECT_EQ(ToHex(Encode(WithOperationAttrs({MakeAttr("d", TagDate, {t})}))),
              ToHex(head + FromHex("31 0001 64 000b" + c.want) + "\x03"));
  }
}

// Covers the ways a value can be refused: a type that has no place in a collection, a type that
// does not fit the tag, a field that is too long and a year out of range. The exact texts are
// compared, so rewording a message in the encoder means changing it here too.
TEST(WriteResponse, RefusedValues) {
  // One byte more than the longest field allowed. It serves as an attribute name and as a member
  // name, and the messages quote only its first 64 letters.
  const std::string longName(32768, 'n');
  struct Case {
    const char* name;
    AttrPtr attr;
    std::string want;
  };
  // int64_t is refused in three places with three different messages: inside a collection, under
  // an integer tag and under a text tag, even though the value is 0. An unset member value counts
  // as an unexpected type too. The range in a nested collection shows that a fault from a deeper
  // level comes out with the same text. The years are 1970 + 40000 = 41970 and 1970 - 40000 =
  // -38030.
  const Case cases[] = {
      {"boolean inside a collection", MakeAttr("c", TagBeginCollection, {Collection{{"b", true}}}),
       "Unexpected type in collection map"},
      {"member without a value", MakeAttr("c", TagBeginCollection, {Collection{{"b", Value()}}}),
       "Unexpected type in collection map"},
      {"native zero inside a collection", MakeAttr("c", TagBeginCollection, {Collection{{"b", int64_t{0}}}}),
       "Unexpected type in collection map"},
      {"range inside a nested collection",
       MakeAttr("c", TagBeginCollection, {Collection{{"n", Collection{{"r", ippRange{}}}}}}),
       "Unexpected type in collection map"},
      {"text under integer", MakeAttr("job-id", TagInteger, {"abc"}),
       "expect an integer data type for job-id but got abc, string"},
      {"native zero under enum", MakeAttr("job-state", TagEnum, {int64_t{0}}),
       "expect an integer data type for job-state but got 0, int"},
      {"range under boolean", MakeAttr("b", TagBoolean, {ippRange{1, 2}}),
       "expect an integer data type for b but got {1 2}, ipp.ippRange"},
      {"native integer under a text tag", MakeAttr("k", TagKeyword, {int64_t{0}}),
       "WTF writeOneValue: not handled. Tag=<0x44:keyword> name=\"k\" value=0"},
      {"32-bit integer under a text tag", MakeAttr("k", TagText, {int32_t{5}}),
       "writeOneValue: not handled. Tag=<0x41:text> name=\"k\" value=5"},
      {"boolean under uri", MakeAttr("k", TagURI, {true}),
       "writeOneValue: not handled. Tag=<0x45:uri> name=\"k\" value=true"},
      {"collection under keyword", MakeAttr("k", TagKeyword, {Collection{{"a", "b"}}}),
       "writeOneValue: not handled. Tag=<0x44:keyword> name=\"k\" value=map[a:b]"},
      {"text under dateTime", MakeAttr("d", TagDate, {"now"}),
       "type mismatch: value of type string where ipp.ippTime is expected"},
      {"text under range", MakeAttr("r", TagRange, {"1-2"}),
       "type mismatch: value of type string where ipp.ippRange is expected"},
      {"range under resolution", MakeAttr("r", TagResolution, {ippRange{}}),
       "type mismatch: value of type ipp.ippRange where ipp.resolution is expected"},
      {"text under begCollection", MakeAttr("c", TagBeginCollection, {"x"}),
       "type mismatch: value of type string where map[string]interface {} is expected"},
      {"name longer than the format carries", MakeAttr(longName, TagKeyword, {"x"}),
       "name of \"" + longName.substr(0, 64) + "\" is 32768 bytes long, more than 32767"},
      {"value longer than the format carries", MakeAttr("k", TagText, {std::string(32768, 'v')}),
       "value of \"k\" is 32768 bytes long, more than 32767"},
      {"member name longer than the format carries", MakeAttr("c", TagBeginCollection, {Collection{{longName, "x"}}}),
       "member name of \"" + longName.substr(0, 64) + "\" is 32768 bytes long, more than 32767"},
      {"year beyond 16 bits", MakeAttr("d", TagDate, {ippTime{Time(std::chrono::years(40000)), ""}}),
       "dateTime year 41970 does not fit in 16 bits"},
      {"year before the 16-bit range", MakeAttr("d", TagDate, {ippTime{Time(-std::chrono::years(40000)), ""}}),
       "dateTime year -38030 does not fit in 16 bits"},
  };
  // The date cases need a zone; UTC keeps their years from depending on the machine.
  testing_ippwire::ScopedTZ tz("UTC");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    kit::Error err = WriteResponse(out, WithOperationAttrs({c.attr}));
    // Only the error is compared. The buffer holds the bytes written before the fault and has no
    // meaning to a caller.
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(WriteResponse, FaultLogsOneErrorLine) {
  // Must exist before the call, or the line would be missed.
  testing_logcapture::LogCapture logs;
  std::string out;
  kit::Error err =
      WriteResponse(out, WithOperationAttrs({MakeAttr("media-col", TagBeginCollection, {Collection{{"b", true}}})}));
  ASSERT_EQ(err.Text(), "Unexpected type in collection map");
  auto lines = logs.LegacyLines();
  // Exactly one line, although the fault is thrown inside collection, below several calls: it is
  // logged only where it is caught.
  ASSERT_EQ(lines.size(), 1u);
  // The fault carried a bare text, which is why r shows it in quotes and err does not. The 29
  // bytes are 8 of header, 1 group delimiter, 12 for the tag and name of media-col, 2 for its
  // empty value, 3 for the member tag with its empty name and 3 for "b" with its length.
  EXPECT_EQ(lines[0],
            "2 Write error. r=\"Unexpected type in collection map\" err=Unexpected type in collection map "
            "stack=group <0x01:Operation>, attribute \"media-col\", after 29 bytes");
}

// Works because requests and responses share one layout: version, a 16-bit code, the request id,
// then groups. The encoded response can thus be read back as a request.
TEST(WriteResponse, RoundTripsADecodedRequest) {
  auto decoded = ParseRequest(std::make_shared<kit::StringReader>(testing_ippwire::PrintJobRequest(5)));
  ASSERT_TRUE(decoded.Ok()) << decoded.err.Text();
  // A reference into the decoded result, which has to stay alive until the last comparison.
  const Request& req = *decoded.value;
  Response resp;
  resp.RequestID = req.RequestID;
  resp.Version = req.Version;
  // The operation id goes where the status stands, so the second decoding finds it as the
  // operation again.
  resp.StatusCode = req.OperationID;
  resp.OperationAttrGroup = req.OperationAttrGroup;
  resp.JobAttrGroups.push_back(req.JobAttrGroup);
  std::string bytes = Encode(resp);
  auto again = ParseRequest(std::make_shared<kit::StringReader>(bytes));
  ASSERT_TRUE(again.Ok()) << again.err.Text();
  // The two requests are compared through their descriptions, so a difference shows as text.
  EXPECT_EQ(testing_ippwire::Describe(*again.value), testing_ippwire::Describe(req));
}

}  // namespace
}  // namespace ipp
