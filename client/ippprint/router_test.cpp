/*
 * Sends jobs through the router against a print server started for the test, and checks where each
 * job goes and how the router decided. A table pairs option flags, a request path, a known host
 * and a server answer with the expected route. The client function handed to the router counts its
 * calls, which tells a decision made from the path alone from one that asked the server. Captured
 * log messages tell apart the cases that end in the same empty route.
 */
#include "client/ippprint/router.hpp"

#include <gtest/gtest.h>
#include <boost/url/url.hpp>

#include <atomic>

#include "client/localprint/localprint.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/printserver/printserver.hpp"

namespace client::ippprint {
namespace {

// A job as the IPP library hands it over: one request for the target.
ipp::Job jobFor(const std::string& target) {
  // The router is given the target through this HTTP request, so the path under test has to be set
  // here and not on the job.
  auto r = std::make_shared<ipp::Request>();
  r->HTTPRequest =
      std::make_shared<ipp::HTTPRequestInfo>(ipp::HTTPRequestInfo{"POST", target, 100, kit::Context::Background()});
  ipp::Job job;
  job.IPPId = 1;
  job.IPPRequests = {r};
  return job;
}

std::string portPath(const std::string& server) { return "/ipp/" + server + "/4f6666696365/printers/Office"; }

TEST(Router, DecidesOncePerJobByOptionsPathAndServer) {
  auto server = testing_printserver::PrintServer::Start();
  ASSERT_FALSE(server.err) << server.err.Text();
  auto& srv = *server.value;
  std::string live = "127.0.0.1_" + std::to_string(srv.Port());
  // The port of a server that has already gone. The inner scope destroys the server before the
  // cases run, so the address is well formed but nobody should answer there.
  int downPort = 0;
  {
    auto gone = testing_printserver::PrintServer::Start();
    ASSERT_FALSE(gone.err);
    downPort = gone.value->Port();
  }
  std::string down = "127.0.0.1_" + std::to_string(downPort);

  localprint::ClientFactory factory;
  std::atomic<int> probes{0};
  LocalClientFunc clients = [&](const kit::Context& ctx, const std::string& baseURL,
                                bool insecure) -> kit::Result<std::shared_ptr<api::nimbra::Client>> {
    // Counted before the client is made, so an attempt that fails to get a client still shows as a
    // probe.
    probes++;
    auto c = factory.GetClient(ctx, baseURL, insecure);
    if (c.err) return c.err;
    return std::shared_ptr<api::nimbra::Client>(c.value);
  };

  struct Case {
    const char* name;
    // In the cases the first flag turns cloud printing on and the second prefers local printing.
    // Empty braces keep the defaults, which the first case expects to mean cloud print.
    Flags flags;
    std::string target;
    std::string knownHost;
    testing_printserver::Answer serverConfig;
    std::string want;  // the route, "" for cloud print
    bool probed;
    const char* logged;  // a message that must be written, or ""
  } cases[] = {
      {"defaults: cloud print, no probe", {}, portPath(live), "", testing_printserver::Ok(), "", false, ""},
      {"timeout option changes nothing",
       {true, false, false, 1},
       portPath(live),
       "",
       testing_printserver::Ok(),
       "",
       false,
       ""},
      {"cloud off: the port address's server without a probe",
       {false, false},
       portPath("srv_9164"),
       "",
       testing_printserver::Ok(),
       "https://srv:9164",
       false,
       ""},
      {"cloud off, other path: the known host",
       {false, false},
       "/printers/Office",
       "https://known:9164",
       testing_printserver::Ok(),
       "https://known:9164",
       false,
       "Fall back to known host server URL"},
      {"cloud off, other path, no known host",
       {false, false},
       "/printers/Office",
       "",
       testing_printserver::Ok(),
       "",
       false,
       "Unable to determine local printing URL"},
      {"cloud off, other path, unusable known host",
       {false, false},
       "/",
       "::no scheme",
       testing_printserver::Ok(),
       "",
       false,
       "Invalid known host URL"},
      {"cloud off, host with an underscore",
       {false, false},
       portPath("print_srv_9164"),
       "",
       testing_printserver::Ok(),
       "",
       false,
       ""},
      {"prefer local: the server answers",
       {true, true},
       portPath(live),
       "",
       testing_printserver::Ok(),
       "https://" + live.substr(0, live.find('_')) + ":" + std::to_string(srv.Port()),
       true,
       ""},
      {"prefer local: the server refuses",
       {true, true},
       portPath(live),
       "",
       testing_printserver::JsonMessage(500, "x"),
       "",
       true,
       "Checked if Nimbra Print is accessible."},
      {"prefer local: no server",
       {true, true},
       portPath(down),
       "",
       testing_printserver::Ok(),
       "",
       true,
       "Checked if Nimbra Print is accessible."},
      {"prefer local: unusable server segment",
       {true, true},
       portPath("print_srv_9164"),
       "",
       testing_printserver::Ok(),
       "",
       false,
       "Failed to check if server is locally accessible"},
      {"prefer local: not a port path",
       {true, true},
       "/printers/Office",
       "https://known:9164",
       testing_printserver::Ok(),
       "",
       false,
       "Cannot parse IPP URI from request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so a message written by an earlier case can't satisfy a later one.
    testing_logcapture::LogCapture logs;
    srv.SetServerConfig(c.serverConfig);
    // The counter is shared by the cases through the client function and has to start from zero
    // for the probed check below.
    probes = 0;
    Flags flags = c.flags;
    // Strict checking is off here; the test below covers the strict setting and the flag it hands
    // to the client function.
    auto router = newPrintJobRouter(c.knownHost, false, {[flags] { return flags; }, clients});
    auto route = router->RouteJobToLocalURL(jobFor(c.target));
    EXPECT_EQ(route ? std::string(route->buffer()) : "", c.want);
    EXPECT_EQ(probes > 0, c.probed);
    // An empty expectation skips the check; it doesn't demand a silent log.
    if (*c.logged) {
      EXPECT_TRUE(logs.Find(c.logged)) << logs.AllText();
    }
  }
}

// Goes through CanPrintLocally directly, with local printing preferred, so the result depends on
// the server's answer.
TEST(Router, ProbeLogsTheServerAndTheAnswer) {
  auto server = testing_printserver::PrintServer::Start();
  ASSERT_FALSE(server.err);
  localprint::ClientFactory factory;
  auto router = newPrintJobRouter("", true,
                                  {[] {
                                     return Flags{true, true};
                                   },
                                   [&](const kit::Context& ctx, const std::string& url,
                                       bool insecure) -> kit::Result<std::shared_ptr<api::nimbra::Client>> {
                                     EXPECT_FALSE(insecure);  // strict checking allows no unverified certificate
                                     // Passes true whatever the router asked for: the flag is
                                     // checked above, and the connection to the test server still
                                     // has to succeed for the rest of the test.
                                     auto c = factory.GetClient(ctx, url, true);
                                     if (c.err) return c.err;
                                     return std::shared_ptr<api::nimbra::Client>(c.value);
                                   }});
  testing_logcapture::LogCapture logs;
  std::string seg = "127.0.0.1_" + std::to_string(server.value->Port());
  ASSERT_TRUE(router->CanPrintLocally(jobFor(portPath(seg))));
  auto checking = logs.Find("Checking if Nimbra Print is accessible on the network...");
  ASSERT_TRUE(checking);
  EXPECT_EQ(checking->Field("serverURL"), "https://127.0.0.1:" + std::to_string(server.value->Port()));
  EXPECT_EQ(checking->Field("printerName"), "Office");
  auto checked = logs.Find("Checked if Nimbra Print is accessible.");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->Field("sendLocally"), "true");
  // One decision costs exactly one request for the server's configuration.
  EXPECT_EQ(server.value->Count("/server-config"), 1u);
}

}  // namespace
}  // namespace client::ippprint
