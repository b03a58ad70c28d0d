/*
 * Checks the JSON form of printers and server info against literal texts. One test decodes a
 * server-style answer with odd key case, nulls and an unknown key, and another feeds input that
 * must be refused. The remaining two write a record, compare the exact text, then read it back and
 * expect an equal record.
 */
#include "client/api/nimbra/printer.hpp"

#include <gtest/gtest.h>

#include "kit/jsonutil/jsonutil.hpp"

namespace client::api::nimbra {
namespace {

using kit::jsonutil::Dump;
using kit::jsonutil::Unmarshal;

TEST(PrinterJSON, ServerAnswerDecodesWithKeysInAnyCase) {
  std::vector<Printer> printers;
  // The raw string needs its "js" delimiter: the description contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  ASSERT_FALSE(Unmarshal(R"js([{"Name":"Office","DESCRIPTION":"Office [srv](Nimbra)","authMode":"per-job",
      "capabilities":{"mediaSizes":[{"name":"ISO_A4","widthMicrons":210000,"heightMicrons":297000,
      "isDefault":true,"iscontinuousfeed":true}],
      "resolutions":[{"horizontalDpi":600,"verticalDpi":300}],"color":["STANDARD_COLOR"],
      "duplex":null,"unknown":1}}, {"name":"Lab","capabilities":null}])js",
                         printers));
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[0].Name, "Office");
  EXPECT_EQ(printers[0].Description, "Office [srv](Nimbra)");
  EXPECT_EQ(printers[0].AuthMode, "per-job");
  ASSERT_EQ(printers[0].Capabilities.MediaSizes.size(), 1u);
  // "iscontinuousfeed" still sets the last flag, and the missing display name stays "".
  EXPECT_EQ(printers[0].Capabilities.MediaSizes[0],
            (ipp::printsys::mediasize::MediaSizeOption{"ISO_A4", "", 210000, 297000, true, true}));
  EXPECT_EQ(printers[0].Capabilities.Resolutions, (std::vector<Resolution>{{600, 300}}));
  EXPECT_EQ(printers[0].Capabilities.Color, (std::vector<std::string>{"STANDARD_COLOR"}));
  EXPECT_TRUE(printers[0].Capabilities.Duplex.empty());
  // Null capabilities give the same result as absent ones, and the missing description and mode
  // stay empty.
  EXPECT_EQ(printers[1], (Printer{"Lab", "", {}, ""}));
}

// Lenient about key case and nulls, the reader is strict about kinds: a number isn't a text, and
// "600" isn't a number. 4294967296 is 2^32, which would wrap to 0 in 32 bits, and 1.5 would lose
// its fraction, so both must fail instead of being converted. The last two are an array in place
// of an object and a text without its closing brace.
TEST(PrinterJSON, WrongKindsFail) {
  const char* bad[] = {
      R"({"name":1})",
      R"({"capabilities":{"resolutions":[{"horizontalDpi":"600"}]}})",
      R"({"capabilities":{"resolutions":[{"horizontalDpi":4294967296}]}})",
      R"({"capabilities":{"resolutions":[{"horizontalDpi":1.5}]}})",
      R"([])",
      R"({"name":"x")",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Printer p;
    EXPECT_TRUE(Unmarshal(text, p));
  }
}

TEST(PrinterJSON, CapabilitiesRoundTripInKeyOrder) {
  Printer p{"Office",
            "d",
            {{{"NA_LETTER", "", 215900, 279400, false, false}},
             {{300, 300}},
             {"STANDARD_MONOCHROME"},
             {"NO_DUPLEX", "LONG_EDGE"}},
            "per-printer"};
  std::string text = Dump(ToJSON(p));
  // "IsContinuousFeed" is written with a capital I, unlike its neighbours; that spelling is part
  // of the pinned output.
  EXPECT_EQ(text, R"({"name":"Office","description":"d","capabilities":{"mediaSizes":[{"name":"NA_LETTER",)"
                  R"("customDisplayName":"","widthMicrons":215900,"heightMicrons":279400,"isDefault":false,)"
                  R"("IsContinuousFeed":false}],"resolutions":[{"horizontalDpi":300,"verticalDpi":300}],)"
                  R"("color":["STANDARD_MONOCHROME"],"duplex":["NO_DUPLEX","LONG_EDGE"]},"authMode":"per-printer"})");
  Printer back;
  ASSERT_FALSE(Unmarshal(text, back));
  EXPECT_EQ(back, p);
}

TEST(ServerInfoJSON, RoundTripKeepsKeyOrder) {
  // Neighbouring flags differ, so swapping two adjacent ones in the writer changes the text.
  ServerInfo s{"2.1", true, false, true, "client-id"};
  std::string text = Dump(ToJSON(s));
  EXPECT_EQ(text, R"({"version":"2.1","chromeEncryption":true,"signInUserPass":false,"signInWithGoogle":true,)"
                  R"("googleOAuthClientId":"client-id"})");
  ServerInfo back;
  ASSERT_FALSE(Unmarshal(text, back));
  EXPECT_EQ(back, s);
}

}  // namespace
}  // namespace client::api::nimbra
