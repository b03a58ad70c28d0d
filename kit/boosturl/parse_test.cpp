/*
 * Checks that parsing keeps the authority of a URL whole, above all for host names that begin like
 * an IPv4 address. A table gives the parts expected of each text. The second test covers text
 * without an authority, which is left to Boost.URL, and the demand for a scheme.
 */
#include "kit/boosturl/parse.hpp"

#include <gtest/gtest.h>

namespace kit::boosturl {
namespace {

TEST(ParseURLReference, AuthorityIsAlwaysWhole) {
  struct Case {
    const char* text;
    std::string host, port, path;  // host empty: an error
  };
  const Case cases[] = {
      {"https://192.168.1.10.nip.io:9164", "192.168.1.10.nip.io", "9164", ""},
      {"https://192.168.1.10.nip.io:9164/printers/Office%20A?x=1", "192.168.1.10.nip.io", "9164",
       "/printers/Office A"},
      {"https://10.0.0.1q:9164", "10.0.0.1q", "9164", ""},
      {"https://10.0.0.1.example/p", "10.0.0.1.example", "", "/p"},
      {"https://user@10.0.0.1.example:1/", "10.0.0.1.example", "1", "/"},
      {"https://10.0.0.1:9164/printers/x", "10.0.0.1", "9164", "/printers/x"},
      {"https://srv", "srv", "", ""},
      {"https://[::1]:9164/", "::1", "9164", "/"},
      {"https://[srv", "", "", ""},
      {"https://10.0.0.1q:9164 x", "", "", ""},
      {"https://10\xd0\xcf:9164/", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURLReference(c.text);
    // The value of a failed parse is not looked at.
    if (c.host.empty()) {
      EXPECT_TRUE(u.err);
      continue;
    }
    ASSERT_FALSE(u.err) << u.err.Text();
    // host_address gives an IPv6 host without its brackets, and path below is percent-decoded,
    // hence "::1" and "Office A" in the table.
    EXPECT_EQ(u.value.host_address(), c.host);
    EXPECT_EQ(u.value.port(), c.port);
    EXPECT_EQ(u.value.path(), c.path);
    EXPECT_EQ(u.value.scheme(), "https");
  }
}

TEST(ParseURLReference, RelativeAndSchemeOnlyFormsAreBoostsOwn) {
  auto rel = ParseURLReference("/printers/x?q");
  ASSERT_FALSE(rel.err);
  EXPECT_EQ(rel.value.path(), "/printers/x");
  // Without "//", "srv" is read as the scheme and "9164" as the path, so there is no host.
  auto noAuthority = ParseURLReference("srv:9164");
  ASSERT_FALSE(noAuthority.err);
  EXPECT_EQ(noAuthority.value.host_address(), "");
  EXPECT_TRUE(ParseAbsoluteURL("/printers/x").err);
  // The whole text must come back, with no trace of the placeholder host used while parsing.
  EXPECT_EQ(ParseAbsoluteURL("https://10.0.0.1q:9164").value.buffer(), "https://10.0.0.1q:9164");
}

}  // namespace
}  // namespace kit::boosturl
