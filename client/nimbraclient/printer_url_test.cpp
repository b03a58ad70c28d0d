/*
 * Checks PrinterURL with a table of printer names on one fixed server URL, covering bytes that are
 * kept and bytes that are escaped.
 */
#include "client/nimbraclient/printer_url.hpp"

#include <gtest/gtest.h>

namespace client::nimbraclient {
namespace {

TEST(PrinterURL, EscapesTheNameAsOnePathSegment) {
  struct Case {
    const char* name;
    const char* printer;
    const char* want;
  } cases[] = {
      {"blank and slash", "Office A/B", "https://srv:9164/printers/Office%20A%2FB"},
      {"kept punctuation", "a-b_c.d~e$f&g+h:i=j@k", "https://srv:9164/printers/a-b_c.d~e$f&g+h:i=j@k"},
      {"escaped punctuation", "a,b;c?d#e%f", "https://srv:9164/printers/a%2Cb%3Bc%3Fd%23e%25f"},
      {"UTF-8 bytes", "Drucker \xc3\xa4", "https://srv:9164/printers/Drucker%20%C3%A4"},
      {"empty", "", "https://srv:9164/printers/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Escaping works per byte: C3 A4 becomes "%C3%A4", and an empty name leaves the address ending
    // in "/printers/".
    EXPECT_EQ(PrinterURL("https://srv:9164", c.printer), c.want);
  }
}

}  // namespace
}  // namespace client::nimbraclient
