#include "client/api/nimbra/printer.hpp"

#include <gtest/gtest.h>

namespace client::api::nimbra {
namespace {

using util::jsonutil::Dump;
using util::jsonutil::Unmarshal;

TEST(PrinterJSON, ServerAnswerDecodesWithKeysInAnyCase) {
  std::vector<Printer> printers;
  ASSERT_FALSE(Unmarshal(R"js([{"Name":"Office","DESCRIPTION":"Office [srv](Nimbra)","authMode":"per-job",
      "capabilities":{"resolutions":[{"horizontalDpi":600,"verticalDpi":300}],"color":["STANDARD_COLOR"],
      "duplex":null,"unknown":1}}, {"name":"Lab","capabilities":null}])js",
                         printers));
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[0].Name, "Office");
  EXPECT_EQ(printers[0].Description, "Office [srv](Nimbra)");
  EXPECT_EQ(printers[0].AuthMode, "per-job");
  EXPECT_EQ(printers[0].Capabilities.Resolutions, (std::vector<Resolution>{{600, 300}}));
  EXPECT_EQ(printers[0].Capabilities.Color, (std::vector<std::string>{"STANDARD_COLOR"}));
  EXPECT_TRUE(printers[0].Capabilities.Duplex.empty());
  EXPECT_EQ(printers[1], (Printer{"Lab", "", {}, ""}));
}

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

TEST(ServerInfoJSON, RoundTripKeepsKeyOrder) {
  ServerInfo s{"2.1", true, false, true, "client-id"};
  std::string text = Dump(ToJSON(s));
  EXPECT_EQ(text,
            R"({"version":"2.1","chromeEncryption":true,"signInUserPass":false,"signInWithGoogle":true,)"
            R"("googleOAuthClientId":"client-id"})");
  ServerInfo back;
  ASSERT_FALSE(Unmarshal(text, back));
  EXPECT_EQ(back, s);
}

}  // namespace
}  // namespace client::api::nimbra
