/*
 * Pins down the naming rules from raw printer to finished definition. A table drives the display
 * and queue names, then come the two forms of connection name, and last a definition built under a
 * configured known host.
 */
#include "client/deployservice/naming.hpp"

#include <gtest/gtest.h>

#include "testing/deploytest/deploytest.hpp"

namespace client::deployservice {
namespace {

TEST(QueueNamingTest, DisplayAndQueueNames) {
  struct Case {
    std::string name;
    std::string printer, description;
    std::string display, queue;
  };
  // Backslashes are escaped here, so "a\\\\b" holds two of them. The invalid UTF-8 row splits its
  // literals before "B" because that letter is a hex digit and would be read as part of the \xc3
  // escape.
  const Case cases[] = {
      {"name and description", "Library", "Floor 2", "Library [Floor 2](Nimbra)", "Library [Floor 2](Nimbra)"},
      {"comma", "Lib,rary", "F", "Lib,rary [F](Nimbra)", "Lib;rary [F](Nimbra)"},
      {"two backslashes become one, then a slash", "P", "a\\\\b", "P [a\\b](Nimbra)", "P [a/b](Nimbra)"},
      {"a single backslash stays", "P", "a\\b", "P [a\\b](Nimbra)", "P [a/b](Nimbra)"},
      {"pairs left to right", "P", "a\\\\\\b", "P [a\\\\b](Nimbra)", "P [a//b](Nimbra)"},
      {"accented letter", "Imprimante \xc3\xa9tage", "x", "Imprimante \xc3\xa9tage [x](Nimbra)",
       "Imprimante tage [x](Nimbra)"},
      {"empty description", "P", "", "P [](Nimbra)", "P [](Nimbra)"},
      {"brackets leave the description", "P", "a[b]c", "P [abc](Nimbra)", "P [abc](Nimbra)"},
      {"already suffixed", "Lib [F](Nimbra)", "F", "Lib [F](Nimbra)", "Lib [F](Nimbra)"},
      {"suffix without a blank", "Lib[F](Nimbra)", "F", "Lib[F](Nimbra)", "Lib[F](Nimbra)"},
      {"suffix check is case-sensitive", "Lib [f](Nimbra)", "F", "Lib [f](Nimbra) [F](Nimbra)",
       "Lib [f](Nimbra) [F](Nimbra)"},
      {"control characters go, 127 stays", "A\tB\x7f", "d\n", "A\tB\x7f [d\n](Nimbra)", "AB\x7f [d](Nimbra)"},
      {"invalid UTF-8 bytes go",
       "A\xff\xc3"
       "B",
       "d",
       "A\xff\xc3"
       "B [d](Nimbra)",
       "AB [d](Nimbra)"},
      {"empty name", "", "d", " [d](Nimbra)", " [d](Nimbra)"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the loop carries on after a failed EXPECT.
    SCOPED_TRACE(c.name);
    api::nimbra::Printer p;
    p.Name = c.printer;
    p.Description = c.description;
    std::string display = createPrintQueueName(p);
    EXPECT_EQ(display, c.display);
    // Normalises the name just produced, not the expected one, so the two steps are tested as a
    // chain.
    EXPECT_EQ(normalizeQueueName(display), c.queue);
  }
}

TEST(QueueNamingTest, ConnectionName) {
  // Query escaping turns the blank into "+" and the slash into "%2F", which keeps the name a
  // single path segment.
  EXPECT_EQ(getPrinterConnName("My Printer/1", ""), "https://localhost:9164/printers/My+Printer%2F1");
  EXPECT_EQ(getPrinterConnName("My Printer/1", "https://srv.example:9164"), "https://srv.example:9164");
}

TEST(QueueNamingTest, DefinitionOfAnOfferedPrinter) {
  // Has to be in place before the conversion, which reads the known host from the current
  // configuration.
  testing_deploytest::ConfigScope cfg("https://srv.example:9164");
  api::nimbra::Printer p;
  p.Name = " Front Desk ";
  p.Description = "Hall [B], west";
  p.AuthMode = "per-printer";
  p.Capabilities.Color = {"color"};
  auto d = convertToPrinterDef(p);
  // The two blanks before the bracket are the name's own trailing one and the one the format adds.
  // The comma becomes ";" here but stays in the description below.
  EXPECT_EQ(d.Name, " Front Desk  [Hall B; west](Nimbra)");
  EXPECT_EQ(d.Description, " Front Desk  [Hall B, west](Nimbra)");
  EXPECT_EQ(d.Driver.Name, "Zentrel Global PostScript");
  EXPECT_EQ(d.Driver.File, "ztglobal.inf");
  EXPECT_EQ(d.Driver.Zip.Name, "Zentrel-Global-PostScript-Win.zip");
  EXPECT_EQ(d.Connection.Type, "nimbraprint");
  EXPECT_EQ(d.Connection.Name, "https://srv.example:9164");
  EXPECT_EQ(d.AuthMode, "per-printer");
  EXPECT_EQ(d.CloudPrintLink, "");
  EXPECT_FALSE(d.Optional);
  EXPECT_EQ(d.ZoneName, "");
  // The suffix and the outer blanks are both gone from the key, although Name and Description keep
  // them.
  EXPECT_EQ(d.NormalisedName(), "Front Desk") << "the printer key is the server's name";
}

}  // namespace
}  // namespace client::deployservice
