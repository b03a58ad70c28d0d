/*
 * Checks the port address in both directions and its passage through a context. The parsing tests
 * separate three outcomes: a path with a usable server, a path that parses but names no server,
 * and a target that is refused outright. The building test feeds each address it makes back into
 * NewIPPURL, so writer and parser must agree on the format. The context test shows that a carried
 * address takes precedence over the target.
 */
#include "client/ippurl/ippurl.hpp"

#include <gtest/gtest.h>
#include <boost/url/url.hpp>

#include "testing/logcapture/logcapture.hpp"

namespace client::ippurl {
namespace {

// Rows with an err text must fail with exactly that text; the others list the three expected
// fields. The printer segment is often "x" or differs from the install name, as in "Office%20A"
// beside "Office", which shows that PrinterName follows the hex segment.
TEST(NewIPPURL, ParsesPortPaths) {
  struct Case {
    const char* target;
    std::string err;  // empty: parses
    std::string serverURL, installed, printer;
  };
  const Case cases[] = {
      {"/ipp/srv_9164/4f6666696365/printers/x", "", "https://srv:9164", "Office", "Office"},
      {"/ipp/10.0.0.7_9164/4F6666696365/printers/Office%20A", "", "https://10.0.0.7:9164", "Office", "Office"},
      {"/ipp/print.example.com_9164/4c6162/printers/Lab", "", "https://print.example.com:9164", "Lab", "Lab"},
      // hosts that begin with a dotted IPv4 address keep their whole name
      {"/ipp/192.168.1.10.nip.io_9164/4c6162/printers/Lab", "", "https://192.168.1.10.nip.io:9164", "Lab", "Lab"},
      {"/ipp/10.0.0.1q_9164/4c6162/printers/Lab", "", "https://10.0.0.1q:9164", "Lab", "Lab"},
      {"/ipp/255.255.255.255_65535/4c6162/printers/Lab", "", "https://255.255.255.255:65535", "Lab", "Lab"},
      {"/ipp/srv-2.x9_1/4c6162/printers/Lab", "", "https://srv-2.x9:1", "Lab", "Lab"},
      // the deployment's queue-name form gives the bare printer name
      {"/ipp/srv_9164/4c6162205b7372765d284e696d62726129/printers/Lab", "", "https://srv:9164", "Lab [srv](Nimbra)",
       "Lab"},
      {"/ipp/srv_9164/4f666/printers/x", "installedPrinterName is invalid. error: encoding/hex: odd length hex string"},
      {"/ipp/srv_9164/4g/printers/x", "installedPrinterName is invalid. error: encoding/hex: invalid byte: U+0067 'g'"},
      {"/ipp/srv_9164/4f6666696365/printers/x/y", "serverURL is missing"},
      {"/ipp/srv_9164/4f6666696365/printers/", "serverURL is missing"},
      {"/ipp//4f6666696365/printers/x", "serverURL is missing"},
      {"/", "serverURL is missing"},
      {"", "serverURL is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto u = NewIPPURL(c.target);
    // No value is looked at after an expected failure.
    if (!c.err.empty()) {
      ASSERT_TRUE(u.err);
      EXPECT_EQ(u.err.Text(), c.err);
      continue;
    }
    ASSERT_FALSE(u.err) << u.err.Text();
    // The target is kept as received, with its escapes and the letter case of its hex digits.
    EXPECT_EQ(u.value.URI(), c.target);
    EXPECT_EQ(u.value.ServerURL, c.serverURL);
    EXPECT_EQ(u.value.InstalledPrinterName, c.installed);
    EXPECT_EQ(u.value.PrinterName, c.printer);
    auto server = u.value.ToServerURL();
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(server->buffer(), c.serverURL);
    EXPECT_EQ("https://" + std::string(server->encoded_host_and_port()), c.serverURL) << "host and port whole";
  }
}

TEST(NewIPPURL, HostileServerSegmentsNameNoServer) {
  // Each still parses (the queue and printer are known) but names no server, so
  // the job cannot be pointed at an address of the request's choosing.
  const char* segments[] = {
      "print_srv_9164",            // a host name with "_": "https://print:srv_9164" does not parse either
      "user@evil.example_443",     // user info
      "user:pw@evil.example_443",  // user info with password
      "evil.example%2F_443",       // escaped path separator
      "evil.example?x=1_443",      // query
      "evil.example#frag_443",     // fragment
      "evil.example_443#",         // fragment after the port
      "[::1]_9164",                // address literal
      "srv_99999",                 // port out of range
      "srv_",                      // empty port
      "srv_9164_1",                // two ports
      "srv%00_9164",               // escaped control character
      "srv%20x_9164",
      "print.example.com",  // no port: the address always names the server's port
      "srv_0",              // port 0
      "srv_09164",          // a port with a leading zero
      "2130706434_9164",    // numeric IPv4 forms the resolver would dial
      "0x7f000002_9164",
      "127.2_9164",
      "0177.0.0.1_9164",
      "10.0x1_9164",
      "srv.0X1f_9164",
      "1.2.3.4.5_9164",
      "256.1.1.1_9164",
      "srv.1_9164",  // an all-digit last label
      "-srv_9164",   // not a host name
      "srv-_9164",
      "a..b_9164",
      ".srv_9164",
  };
  for (const char* segment : segments) {
    SCOPED_TRACE(segment);
    auto u = NewIPPURL(std::string("/ipp/") + segment + "/4f6666696365/printers/Office");
    // A refused server segment must not fail the parse, or the request would lose its queue and
    // printer too.
    ASSERT_FALSE(u.err) << u.err.Text();
    EXPECT_EQ(u.value.ServerURL, "");
    // Callers that go through ToServerURL see no server at all, not a URL with an empty host.
    EXPECT_FALSE(u.value.ToServerURL().has_value());
    EXPECT_EQ(u.value.PrinterName, "Office");
  }
}

// The refusal reaches the caller only as an empty ServerURL, so the log entry is the one place
// where the reason can be checked. The cases cover a missing port, a bad port, a short numeric
// host and a hexadecimal host.
TEST(NewIPPURL, RefusedSegmentIsLoggedWithTheReason) {
  struct Case {
    const char* segment;
    const char* why;
  };
  const Case cases[] = {
      {"print.example.com", "the segment has no \"_<port>\""},
      {"srv_0", "port \"0\" is not in 1-65535"},
      {"127.2_9164", "host \"127.2\": a numeric host is not a dotted-quad IPv4 address"},
      {"0x7f000002_9164", "host \"0x7f000002\": a hexadecimal host is not a dotted-quad IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    // Declared inside the loop and before the call, so that it is in place when the warning is
    // written and each case starts with its own capture.
    testing_logcapture::LogCapture logs;
    ASSERT_FALSE(NewIPPURL(std::string("/ipp/") + c.segment + "/4f6666696365/printers/Office").err);
    auto line = logs.Find("The port address names no print server; the job cannot go straight to one");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Field("serverSegment"), c.segment);
    // Port and host reasons quote the refused part, not the whole segment: "127.2_9164" is
    // reported as host "127.2".
    EXPECT_EQ(line->error, c.why);
  }
}

TEST(MakePortAddress, BuildsTheQueuePortAndParsesBack) {
  struct Case {
    const char* serverURL;
    const char* installName;
    const char* printerName;
    std::string want;  // or the error
    bool ok;
  };
  const Case cases[] = {
      {"https://srv:8443", "Office", "Office", "http://127.0.0.1:9167/ipp/srv_9164/4f6666696365/printers/Office", true},
      {"https://srv", "Office A", "Office A", "http://127.0.0.1:9167/ipp/srv_9164/4f66666963652041/printers/Office%20A",
       true},
      {"https://srv:9164/base", "a/b?c", "a/b?c#d",
       "http://127.0.0.1:9167/ipp/srv_9164/612f623f63/printers/a%2Fb%3Fc%23d", true},
      {"srv:9164", "Office", "Office", "nimbraServerURL \"srv:9164\" is an invalid URL. hostname is empty", false},
      {"https://192.168.1.10.nip.io:8443", "Office", "Office",
       "http://127.0.0.1:9167/ipp/192.168.1.10.nip.io_9164/4f6666696365/printers/Office", true},
      {"https://10.0.0.1q:9164/x", "Office", "Office",
       "http://127.0.0.1:9167/ipp/10.0.0.1q_9164/4f6666696365/printers/Office", true},
      {"https://srv", "", "x", "printerInstallName=\"\" or printerName=\"x\" can't be empty'", false},
      {"https://srv", "x", "", "printerInstallName=\"x\" or printerName=\"\" can't be empty'", false},
      {"https://[srv", "x", "x", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverURL);
    auto got = MakePortAddress("127.0.0.1", 9167, c.serverURL, 9164, c.installName, c.printerName);
    if (!c.ok) {
      ASSERT_TRUE(got.err);
      if (!c.want.empty()) {
        EXPECT_EQ(got.err.Text(), c.want);
      }
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, c.want);
    // A request carries only the path, so the listener's scheme, host and port are cut off before
    // parsing back.
    std::string path = got.value.substr(std::string("http://127.0.0.1:9167").size());
    auto back = NewIPPURL(path);
    ASSERT_FALSE(back.err) << back.err.Text();
    std::string host = got.value.substr(got.value.find("/ipp/") + 5);
    // Cutting at the first "_" yields the whole host, since no host in the successful cases
    // contains one.
    host = host.substr(0, host.find('_'));
    EXPECT_EQ(back.value.ServerURL, "https://" + host + ":9164");
    // The install name must survive the round trip byte for byte, as "a/b?c" does through
    // "612f623f63".
    EXPECT_EQ(back.value.InstalledPrinterName, c.installName);
  }
}

TEST(IPPURLContext, CarriedAddressIsUsedWithoutParsingAgain) {
  auto u = NewIPPURL("/ipp/srv_9164/4f6666696365/printers/x");
  ASSERT_FALSE(u.err);
  kit::Context ctx = u.value.ToContext(kit::Context::Background());
  ASSERT_NE(FromContext(ctx), nullptr);
  // This target is not a port path and would fail if it were parsed, so success proves that the
  // carried address was returned.
  auto fromCtx = FromContextOrTarget(ctx, "/not/a/port/path");
  ASSERT_FALSE(fromCtx.err);
  EXPECT_EQ(fromCtx.value.InstalledPrinterName, "Office");

  // With nothing carried, FromContext gives nullptr and the target decides: "4c6162" decodes to
  // "Lab", while "/" returns the parser's own error.
  EXPECT_EQ(FromContext(kit::Context::Background()), nullptr);
  auto parsed = FromContextOrTarget(kit::Context::Background(), "/ipp/srv_9164/4c6162/printers/x");
  ASSERT_FALSE(parsed.err);
  EXPECT_EQ(parsed.value.PrinterName, "Lab");
  EXPECT_EQ(FromContextOrTarget(kit::Context::Background(), "/").err.Text(), "serverURL is missing");
}

}  // namespace
}  // namespace client::ippurl
