// The print service as the client service runs it, with cloud printing on: the
// fake cloud signalling service and the print server behind it run in the same
// process, and a small control API lets the end-to-end script link queues and
// read what the print server received.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "client/nimbra/cloudprint/cloudprint/cloudprint.hpp"
#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"
#include "client/nimbra/nimbraapi/authmode.hpp"
#include "client/nimbra/service.hpp"
#include "kit/base/flag.hpp"
#include "kit/httpserver/router.hpp"
#include "kit/httpserver/server.hpp"
#include "kit/jwt/jwt.hpp"
#include "kit/log/log.hpp"
#include "testing/cloudprintserver/cloudprintserver.hpp"
#include "testing/cloudsignal/cloudsignal.hpp"
#include "testing/process/process.hpp"
#include "testing/servicedriver/servicedriver.hpp"

namespace {

using kit::httpserver::Request;
using kit::httpserver::ResponseWriter;
using nlohmann::json;

// The print server's address as the queues' port addresses name it; cloud
// print never connects to it.
constexpr const char* kServerURL = "https://printserver.nimbra.test:9164";

// The third segment is a constant rather than something computed from the first two, so the result
// has the three-part shape of a JWT and is the same on every call.
std::string shareToken() {
  return kit::jwt::EncodeBase64URL(R"({"alg":"HS256","typ":"JWT"})") + "." +
         kit::jwt::EncodeBase64URL(R"({"sub":"tokenCreation","org":"org-e2e","srv":"server-e2e"})") + ".c2ln";
}

// Starting from an explicit array makes a server without jobs yield [] rather than null. fileSize
// comes from the job's details while size is kept on the job itself, so a reader can compare the
// two.
json jobsJSON(const testing_cloudprintserver::PrintServer& server) {
  json out = json::array();
  for (const auto& job : server.Jobs()) {
    out.push_back({{"printer", job.details.Params.PrinterNameOnly()},
                   {"documentName", job.details.Params.DocumentName},
                   {"fileSize", job.details.FileSize},
                   {"size", job.size},
                   {"sha256", job.sha256},
                   {"complete", job.Complete()}});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto& cl = kit::flag::CommandLine();
  int* listenerPort = cl.Int("listenerPort", client::nimbra::FreePort, "listener port (-1: a free port)");
  std::string* portFile = cl.String("portfile", "", "file that receives the ports once everything listens");
  kit::flag::Parse(argc, argv);

  // Runs before the signalling and print services start, because a new thread inherits the signal
  // mask of the thread that creates it.
  testing_servicedriver::BlockStopSignals();

  // Declared ahead of the signalling server, and so destroyed after it, because the peer callback
  // below keeps a reference to it. The one instance serves every peer, which lets /jobs report on
  // all of them.
  testing_cloudprintserver::PrintServer printServer;
  auto started = testing::cloudsignal::SignalServer::Start();
  if (started.err) {
    std::fprintf(stderr, "signalling service: %s\n", started.err.Text().c_str());
    return 1;
  }
  auto& signal = *started.value;
  signal.OnServerPeer(
      [&printServer](const std::shared_ptr<cloud::peer::Peer>& p, const std::string&) { printServer.Serve(*p); });
  cloud::restclient::ScopedSettings cloudSettings(signal.Settings());
  cloud::client::NewClientOpts fake = signal.ClientOpts();
  // The hook captures its own copy of the fake options. It replaces just these three fields and
  // leaves the rest of o, and the second argument, as the caller filled them.
  client::nimbra::cloudprint::cloudprint::SetOptionsAdjuster(
      [fake](cloud::client::NewClientOpts& o, cloud::nimbracloudprint::ClientOpts&) {
        o.Transport = fake.Transport;
        o.PeerOptions = fake.PeerOptions;
        o.Timings = fake.Timings;
      });
  const std::string link = "https://print.nimbra.test/link?token=" + shareToken();

  client::nimbra::ServiceOptions o;
  o.ProxyPort = *listenerPort;
  // Started only once the cloud settings and the options hook are in place, so the service cannot
  // create a cloud client without them. A null result ends the process with exit code 1.
  auto built = testing_servicedriver::StartPrintService(o);
  if (!built) return 1;
  auto& service = *built;

  kit::httpserver::Router router;
  // Links a queue's printer to the cloud print link, as the deployment does.
  (void)router.Handle("POST", "/link", [&link](ResponseWriter& w, Request& r) {
    std::string printer = r.Query().Get("printer");
    // The link is the same for each printer; only the auth mode varies with the request. The empty
    // object in the reply carries no outcome of either store call.
    client::nimbra::cloudprint::cloudprintlink::StoreForPrinter(printer, link);
    client::nimbra::nimbraapi::StorePrinterAuthMode(printer, r.Query().Get("mode"));
    testing_servicedriver::Reply(w, json::object());
  });
  (void)router.Handle("GET", "/proxy-url", [&service](ResponseWriter& w, Request& r) {
    // A failure becomes a 400 with the error text. Success is plain text ending in a newline,
    // unlike the JSON of the other routes.
    auto url = service.CreateProxyURL(kServerURL, r.Query().Get("install"), r.Query().Get("printer"));
    if (url.err) return kit::httpserver::ReplyError(w, url.err.Text(), 400);
    (void)w.Write(url.value + "\n");
  });
  (void)router.Handle("GET", "/jobs", [&printServer](ResponseWriter& w, Request&) {
    testing_servicedriver::Reply(w, jobsJSON(printServer));
  });
  (void)router.Handle("GET", "/sessions", [&signal](ResponseWriter& w, Request&) {
    testing_servicedriver::Reply(w, {{"created", signal.Count(testing::cloudsignal::Route::CreateSession)}});
  });
  (void)router.Handle("GET", "/rss", [](ResponseWriter& w, Request&) {
    // The peak covers the whole process, fakes included, and never falls, so a caller has to
    // compare readings taken before and after a print.
    testing_servicedriver::Reply(w, {{"peakKiB", testing::process::PeakRSSKiB()}});
  });

  // Blocks until the driver is stopped. The ports are asked of the running servers because the
  // flag may be -1, in which case the real port is known only after the start.
  int code = testing_servicedriver::ServeUntilStopped(
      service, router, *portFile, {{"listener", service.ListenerPort()}, {"server", signal.Port()}});
  // The hook is set process-wide, so it is cleared before main's locals go out of scope.
  client::nimbra::cloudprint::cloudprint::SetOptionsAdjuster(nullptr);
  return code;
}
