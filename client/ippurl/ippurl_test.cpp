#include "client/ippurl/ippurl.hpp"

#include <gtest/gtest.h>

namespace client::ippurl {
namespace {

TEST(NewIPPURL, ParsesPortPaths) {
  struct Case {
    const char* target;
    std::string err;  // empty: parses
    std::string serverURL, installed, printer;
  };
  const Case cases[] = {
      {"/ipp/srv_9164/4f6666696365/printers/x", "", "https://srv:9164", "Office", "Office"},
      {"/ipp/10.0.0.7_9164/4F6666696365/printers/Office%20A", "", "https://10.0.0.7:9164", "Office", "Office"},
      {"/ipp/print.example.com/4c6162/printers/Lab", "", "https://print.example.com", "Lab", "Lab"},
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
    if (!c.err.empty()) {
      ASSERT_TRUE(u.err);
      EXPECT_EQ(u.err.Text(), c.err);
      continue;
    }
    ASSERT_FALSE(u.err) << u.err.Text();
    EXPECT_EQ(u.value.URI(), c.target);
    EXPECT_EQ(u.value.ServerURL, c.serverURL);
    EXPECT_EQ(u.value.InstalledPrinterName, c.installed);
    EXPECT_EQ(u.value.PrinterName, c.printer);
    auto server = u.value.ToServerURL();
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(server->buffer(), c.serverURL);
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
  };
  for (const char* segment : segments) {
    SCOPED_TRACE(segment);
    auto u = NewIPPURL(std::string("/ipp/") + segment + "/4f6666696365/printers/Office");
    ASSERT_FALSE(u.err) << u.err.Text();
    EXPECT_EQ(u.value.ServerURL, "");
    EXPECT_FALSE(u.value.ToServerURL().has_value());
    EXPECT_EQ(u.value.PrinterName, "Office");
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
    std::string path = got.value.substr(std::string("http://127.0.0.1:9167").size());
    auto back = NewIPPURL(path);
    ASSERT_FALSE(back.err) << back.err.Text();
    EXPECT_EQ(back.value.ServerURL, "https://srv:9164");
    EXPECT_EQ(back.value.InstalledPrinterName, c.installName);
  }
}

TEST(IPPURLContext, CarriedAddressIsUsedWithoutParsingAgain) {
  auto u = NewIPPURL("/ipp/srv_9164/4f6666696365/printers/x");
  ASSERT_FALSE(u.err);
  kit::Context ctx = u.value.ToContext(kit::Context::Background());
  ASSERT_NE(FromContext(ctx), nullptr);
  auto fromCtx = FromContextOrTarget(ctx, "/not/a/port/path");
  ASSERT_FALSE(fromCtx.err);
  EXPECT_EQ(fromCtx.value.InstalledPrinterName, "Office");

  EXPECT_EQ(FromContext(kit::Context::Background()), nullptr);
  auto parsed = FromContextOrTarget(kit::Context::Background(), "/ipp/srv_9164/4c6162/printers/x");
  ASSERT_FALSE(parsed.err);
  EXPECT_EQ(parsed.value.PrinterName, "Lab");
  EXPECT_EQ(FromContextOrTarget(kit::Context::Background(), "/").err.Text(), "serverURL is missing");
}

}  // namespace
}  // namespace client::ippurl
