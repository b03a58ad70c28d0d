#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"

#include <gtest/gtest.h>

#include "testing/logcapture/logcapture.hpp"

namespace client::nimbra::cloudprint::cloudprintlink {
namespace {

TEST(Link, WrittenUnderFieldNamesReadInAnyCase) {
  Links links{{"nimbraprint://a", "cloud.example", "share", "print", "org", "srv1"}, {"u2", "", "", "", "", "srv2"}};
  EXPECT_EQ(util::jsonutil::Dump(ToJSON(links[0])),
            R"({"URL":"nimbraprint://a","Hostname":"cloud.example","ShareToken":"share","PrintToken":"print",)"
            R"("OrgID":"org","ServerID":"srv1"})");
  EXPECT_EQ(links.ServerIDs(), (std::vector<std::string>{"srv1", "srv2"}));

  Links stored;
  ASSERT_FALSE(util::jsonutil::Unmarshal(
      R"([{"url":"nimbraprint://a","hostname":"cloud.example","shareToken":"share","printToken":"print",)"
      R"("orgID":"org","serverID":"srv1"},{"URL":"u2","ServerId":"srv2"}])",
      stored));
  EXPECT_EQ(stored, links);
  EXPECT_TRUE(util::jsonutil::Unmarshal(R"([{"url":1}])", stored));
}

TEST(PrinterLinkMap, LooksUpByPrinterName) {
  testing_logcapture::LogCapture logs;
  PrinterLinkMap map;
  EXPECT_FALSE(map.GetForPrinter("Office").has_value());
  map.StoreForPrinter("Office", "nimbraprint://a");
  map.StoreForPrinter("Office", "nimbraprint://b");
  EXPECT_EQ(map.GetForPrinter("Office"), "nimbraprint://b");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "PrinterLinkMap: retrieved printer link");
  EXPECT_EQ(lines[0].Field("printerName"), "Office");
  EXPECT_EQ(lines[0].Field("ok"), "false");
  EXPECT_EQ(lines[1].Field("ok"), "true");
  EXPECT_EQ(logs.AllText().find("nimbraprint://"), std::string::npos);
}

}  // namespace
}  // namespace client::nimbra::cloudprint::cloudprintlink
