/*
 * Runs the client against a fake signalling service with a fake print server behind it, from
 * building and caching to printer queries and jobs. The Cloud fixture starts both and sets an
 * options adjuster, so NewClient's own code runs unchanged but connects to the fakes. A Cloud must
 * therefore exist before a test builds a client. The link map and the client cache outlive each
 * test, which is why tests use different link names and check reuse by counting requests and log
 * lines.
 */
#include "client/nimbra/cloudprint/cloudprint/cloudprint.hpp"

#include <gtest/gtest.h>

#include "client/api/nimbra/error.hpp"
#include "kit/jwt/jwt.hpp"
#include "testing/cloudprintserver/cloudprintserver.hpp"
#include "testing/cloudsignal/cloudsignal.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/printserver/multipart_reader.hpp"

namespace client::nimbra::cloudprint::cloudprint {
namespace {

namespace cs = testing::cloudsignal;
using namespace std::chrono_literals;

// Makes a token that passes ParseLink: three parts, an algorithm other than "none" and the subject
// "tokenCreation". The ".sig" part is no real signature, which is enough because signatures are
// not checked. srv comes back as the link's ServerID.
std::string shareToken(std::string_view srv) {
  return kit::jwt::EncodeBase64URL(R"({"alg":"HS256"})") + "." +
         kit::jwt::EncodeBase64URL(kit::Sprintf(R"({"sub":"tokenCreation","org":"org-1","srv":"%s"})", srv)) + ".sig";
}

// A link of its own per test: the link map and the client cache are the process's.
std::string linkURL(std::string_view name) {
  return kit::Sprintf("https://print.nimbra.test/%s?token=%s", name, shareToken(name));
}

// The signalling service with the print server behind it, and NewClient pointed at them.
struct Cloud {
  Cloud() {
    auto s = cs::SignalServer::Start();
    EXPECT_FALSE(s.err) << s.err.Text();
    signal = std::move(s.value);
    // The callback holds this, so the fixture has to stay at one address while the signalling
    // service runs.
    signal->OnServerPeer([this](const std::shared_ptr<cloud::peer::Peer>& p, const std::string&) { server.Serve(*p); });
    settings.emplace(signal->Settings());
    cloud::client::NewClientOpts fake = signal->ClientOpts();
    // fake is captured by value because the adjuster is kept after this constructor returns.
    SetOptionsAdjuster([fake](cloud::client::NewClientOpts& o, auto& session) {
      o.Transport = fake.Transport;
      o.PeerOptions = fake.PeerOptions;
      o.Timings = fake.Timings;
      // These replace what NewClient has already set, for example its 300 second
      // PingAfterUsePeriod.
      session.RequestTimeout = 5s;
      session.ChunkPause = 0ms;
      session.PingAfterUsePeriod = 0s;
    });
  }
  // Runs before the members are destroyed, so no client built later picks up the transport of a
  // stopped service.
  ~Cloud() { SetOptionsAdjuster(nullptr); }

  // Declared before signal and so destroyed after it: the peer callback uses server for as long as
  // the signalling service exists.
  testing_cloudprintserver::PrintServer server;
  std::unique_ptr<cs::SignalServer> signal;
  std::optional<cloud::restclient::ScopedSettings> settings;
};

TEST(CloudPrint, VersionAndPolicy) {
  EXPECT_EQ(VersionID(), "Zentrel Nimbra Print Client 1.0.1602/NimbraPrintClientVexl_windows");
  config::NPClientConfig cfg;
  cfg.CloudPrint.DisableHost = true;
  testing_logcapture::LogCapture logs;
  EXPECT_EQ(connectionPolicy(cfg).String(), "Host:false, STUN:true, TURN:true, IdleKeepAlive:-1ns");
  EXPECT_EQ(logs.Find("Configured connection policy")->Field("policy"),
            "Host:false, STUN:true, TURN:true, IdleKeepAlive:-1ns");
  // In the order host, STUN, TURN, these are the disable switches, so the policy shows the
  // opposite of each.
  cfg.CloudPrint = {false, true, true};
  EXPECT_EQ(connectionPolicy(cfg).String(), "Host:true, STUN:false, TURN:false, IdleKeepAlive:-1ns");
}

// The second GetClient must return the same pointer without another CreateSession request, which
// shows that the ready client came from the cache.
TEST(GetClient, ReusesAReadyClientAndStoresThePrintToken) {
  Cloud cloud;
  testing_logcapture::LogCapture logs;
  const std::string url = linkURL("reuse");
  auto first = GetClient(kit::Context::Background(), url);
  ASSERT_FALSE(first.err) << first.err.Text();
  auto second = GetClient(kit::Context::Background(), url);
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(first.value, second.value);
  EXPECT_EQ(cloud.signal->Count(cs::Route::CreateSession), 1u);
  EXPECT_EQ(logs.Count("No cached Cloud Print client. Creating a new one now..."), 1u);
  EXPECT_TRUE(logs.Find("no link in memory parsing URL"));
  EXPECT_EQ(logs.Find("Parsed Cloud Print link for server")->Field("linkServerID"), "reuse");

  // The link now carries the print token, so the next client starts with it.
  auto stored = cloudprintlink::GetServerLink(url);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->PrintToken, first.value->Session().printToken());
  EXPECT_EQ(first.value->Link().PrintToken, stored->PrintToken);
  // Calls NewClient directly to get past the cache, which would return the first client again. The
  // new session must authorise with the stored print token, and the TOKEN count must stay at 1
  // because the exchange is skipped when the record has one.
  auto fresh = NewClient(kit::Context::Background(), url);
  ASSERT_FALSE(fresh.err) << fresh.err.Text();
  EXPECT_EQ(cloud.signal->Requests(cs::Route::CreateSession).back().header.Get("Authorization"),
            "Bearer " + stored->PrintToken);
  EXPECT_EQ(cloud.server.Requests("TOKEN").size(), 1u);  // the share token was exchanged once
  EXPECT_TRUE(logs.Find("Retrieved link for server from memory"));
  // The capture began before the first client was made, so this covers parsing, building and the
  // token exchange.
  EXPECT_EQ(logs.AllText().find(shareToken("reuse")), std::string::npos);
  (void)fresh.value->Close();
}

TEST(GetClient, AStaleClientIsClosedAndReplaced) {
  Cloud cloud;
  const std::string url = linkURL("stale");
  auto first = GetClient(kit::Context::Background(), url);
  ASSERT_FALSE(first.err) << first.err.Text();
  // Closes the peer beneath the cached client without telling the cache, which has to notice at
  // the next look-up that the client is no longer ready. ASSERT_FALSE here means that Close
  // returned no error.
  ASSERT_FALSE(first.value->Session().Peer()->Close());
  testing_logcapture::LogCapture logs;
  auto second = GetClient(kit::Context::Background(), url);
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_NE(first.value, second.value);
  EXPECT_TRUE(logs.Find("Closing stale cached client"));
  EXPECT_TRUE(second.value->IsReady(kit::Context::Background()));
  // One session for the first client and one for its replacement.
  EXPECT_EQ(cloud.signal->Count(cs::Route::CreateSession), 2u);
}

// The cases fail at three successive stages: the check for an empty URL, the parsing of the link
// and the request for a session. They go through GetClient because the "Failed to create" line is
// written by the cache's maker.
TEST(GetClient, LinksItCannotUse) {
  Cloud cloud;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string url;
    std::string err;
    bool linkExpired;
  } cases[] = {
      {"no link", nullptr, "", "no link set - Cloud Print connection is disabled", false},
      {"outside the cloud domains", nullptr, "https://elsewhere.example/l?token=" + shareToken("x"),
       "failed creating client: unexpected link domain: elsewhere.example", false},
      {"expired", [&] { cloud.signal->Script(cs::Route::CreateSession, {cs::Status(401, "expired")}); },
       linkURL("expired"), "failed creating client: failed to connect to Nimbra Print: link has expired", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts the 401 answer just before its own case.
    if (c.prepare) c.prepare();
    testing_logcapture::LogCapture logs;
    auto got = GetClient(kit::Context::Background(), c.url);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text(), c.err);
    auto line = logs.Find("Failed to create Cloud Print client.");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->error, c.err);
    // Just the 401 counts as an expired link; it has to be recognised through the "failed creating
    // client" wrapping, which keeps the inner error.
    EXPECT_EQ(api::nimbra::NewError(got.err)->IsLinkExpiredError(), c.linkExpired);
  }
}

TEST(GetClient, AStoredLinkIsUsedWithoutParsing) {
  Cloud cloud;
  // Not a URL ParseLink would accept: only the stored record can make it work.
  cloudprintlink::Link stored{"nimbraprint:stored-link", "print.nimbra.test", shareToken("stored"), "", "o", "stored"};
  cloudprintlink::StoreServerLink(stored);
  // The look-up by stored.URL finds the record, so the signalling host and the share token come
  // from its fields and not from the URL's text.
  auto got = NewClient(kit::Context::Background(), stored.URL);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value->Link().ServerID, "stored");
  (void)got.value->Close();
}

TEST(Client, PrintersAndJobsThroughTheLink) {
  Cloud cloud;
  auto c = NewClient(kit::Context::Background(), linkURL("printers"));
  ASSERT_FALSE(c.err) << c.err.Text();
  testing_logcapture::LogCapture logs;
  auto printers = c.value->GetPrinters(kit::Context::Background());
  ASSERT_FALSE(printers.err) << printers.err.Text();
  EXPECT_EQ(printers.value, testing_cloudprintserver::Options::DefaultPrinters());
  EXPECT_EQ(logs.Count("Printer retrieved"), 2u);

  // Replaces the default answer with an empty list, which must give an empty result and not an
  // error.
  cloud.server.Script("PRINTER", {testing_cloudprintserver::Reply("[]")});
  auto none = c.value->GetPrinters(kit::Context::Background());
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());
  EXPECT_TRUE(logs.Find("No printers published by Nimbra Server"));

  std::string doc(300000, 'p');
  api::nimbra::JobParams p;
  p.ID = "j1";
  p.PrinterName = "https://srv:9164/printers/Office";
  auto sent = c.value->SendPrintJob(kit::Context::Background(), p, std::make_shared<kit::StringReader>(doc),
                                    static_cast<int64_t>(doc.size()));
  ASSERT_FALSE(sent.err) << sent.err.Text();
  ASSERT_TRUE(cloud.server.WaitJobs(1));
  // Comparing hashes covers the content and order of all 300000 bytes, so a lost or swapped piece
  // would show, which a length check could miss.
  EXPECT_EQ(cloud.server.Jobs()[0].sha256, testing_printserver::Sha256Hex(doc));
  EXPECT_EQ(cloud.server.Jobs()[0].details.ClientVersion, VersionID());

  // A link that expired on the print server's side: the server's own text is the innermost error.
  cloud.server.ExpireLink();
  auto printersGone = c.value->GetPrinters(kit::Context::Background());
  EXPECT_EQ(printersGone.err.Text(), "peer has signalled an error: link has expired");
  auto jobGone = c.value->SendPrintJob(kit::Context::Background(), p, std::make_shared<kit::StringReader>(doc),
                                       static_cast<int64_t>(doc.size()));
  // Sending adds its own prefix while the printer query returns the session's error as it is, so
  // the two texts differ although the cause is the same.
  EXPECT_EQ(jobGone.err.Text(), "failed to send print job: peer has signalled an error: link has expired");
  EXPECT_TRUE(api::nimbra::NewError(jobGone.err)->IsLinkExpiredError());
  // The refused job's entry has size 0: none of the document's content was taken.
  EXPECT_EQ(cloud.server.Jobs().back().size, 0);
  (void)c.value->Close();
}

}  // namespace
}  // namespace client::nimbra::cloudprint::cloudprint
