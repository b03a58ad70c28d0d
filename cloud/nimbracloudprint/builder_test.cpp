/*
 * Tests of the client build against an in-process signalling service that hands each server-side
 * peer to a fake print server. Cloud owns both ends and builds clients with a signed-looking share
 * token; the tests then read back what the service and the server recorded, and in one case the
 * captured log. They cover the token exchange, a print token known beforehand, the exact error
 * text of failed builds, and an exchange that gets no reply.
 */
#include <gtest/gtest.h>

#include "client/api/nimbra/error.hpp"
#include "cloud/nimbracloudprint/builder.hpp"
#include "kit/jwt/jwt.hpp"
#include "testing/cloudprintserver/cloudprintserver.hpp"
#include "testing/cloudsignal/cloudsignal.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace cloud::nimbracloudprint {
namespace {

namespace cs = testing::cloudsignal;
using namespace std::chrono_literals;

const connection::Policy kAll{.Host = true, .STUN = true, .TURN = true, .IdleKeepAlive = kit::Duration(-1)};

// Two base64url JSON segments and the literal "sig": the build reads the IDs from the header and
// iat from the claims, and must accept the token without a valid signature. There is no exp claim.
std::string shareToken() {
  return kit::jwt::EncodeBase64URL(R"({"alg":"HS256","srv":"server-7","org":"org-3"})") + "." +
         kit::jwt::EncodeBase64URL(R"({"sub":"tokenCreation","iat":1700000000})") + ".sig";
}

// The signalling service with the print server behind it.
struct Cloud {
  // The callback captures this, so a Cloud must stay where it was constructed. Members are
  // destroyed in reverse order, so signal, declared last, goes before the server that its callback
  // uses.
  Cloud() {
    auto s = cs::SignalServer::Start();
    EXPECT_FALSE(s.err) << s.err.Text();
    signal = std::move(s.value);
    signal->OnServerPeer([this](const std::shared_ptr<peer::Peer>& p, const std::string&) { server.Serve(*p); });
  }
  // Checks the server's side of the channels too, since a successful build only tells that the
  // client's side is open. A failed build skips that check and is returned for the test to judge.
  kit::Result<std::shared_ptr<Client>> Build(ClientOpts opts = {}, kit::Context ctx = kit::Context::Background()) {
    ClientBuilder b("Zentrel Test/1.0", opts, ctx, shareToken());
    auto built = b.Build(signal->ClientOpts(), kAll);
    if (!built.err) {
      EXPECT_TRUE(server.WaitChannels({"SERVERINFO", "TOKEN", "PRINTER", "CAPABILITIES", "JOBDETAILS", "JOB", "PING"}))
          << "the print server did not see every channel open";
    }
    return built;
  }
  testing_cloudprintserver::PrintServer server;
  std::unique_ptr<cs::SignalServer> signal;
};

// The default path: with no print token in the options, the share token both authorises the
// signalling request and is sent once on TOKEN.
TEST(Build, ConnectsOpensTheChannelsAndExchangesTheShareToken) {
  testing_logcapture::LogCapture logs;
  Cloud cloud;
  auto built = cloud.Build();
  ASSERT_FALSE(built.err) << built.err.Text();
  auto& s = *built.value;
  EXPECT_TRUE(s.IsReady(kit::Context::Background()));
  EXPECT_EQ(s.ID().serverID, "server-7");
  EXPECT_EQ(s.ID().orgID, "org-3");
  EXPECT_EQ(cloud.server.Requests("TOKEN"), std::vector<std::string>{shareToken()});
  EXPECT_FALSE(s.printToken().empty());

  auto created = cloud.signal->Requests(cs::Route::CreateSession);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].header.Get("Authorization"), "Bearer " + shareToken());
  EXPECT_EQ(created[0].header.Get("User-Agent"), "Zentrel Test/1.0");
  // Seen before Close is called, so the signalling session is already deleted while the print
  // session goes on working over its peer connection.
  EXPECT_TRUE(cloud.signal->WaitFor(cs::Route::DeleteSession, 1));

  auto creating = logs.Find("Creating client...");
  ASSERT_TRUE(creating);
  EXPECT_EQ(creating->Field("ServerID"), "server-7");
  EXPECT_EQ(creating->Field("versionID"), "Zentrel Test/1.0");
  EXPECT_TRUE(logs.Find("CloudPrint client is ready"));
  // No limit is set in the options, so the default of 10 * 1024 * 1024 = 10485760 bytes applies.
  EXPECT_EQ(logs.Find("Creating data channels...")->Field("maxBytesRecv"), "10485760");
  // The iat of 1700000000 is 22:13:20 UTC on that day; the format cuts the seconds.
  EXPECT_EQ(logs.Find("Parsed Cloud Print token...")->Field("issuedAt"), "2023-11-14T22:13Z");
  // The share token is a credential, so no log entry may hold it in full.
  EXPECT_EQ(logs.AllText().find(shareToken()), std::string::npos);

  // The session outlives the build: its requests still work.
  auto info = s.ServerInfo(kit::Context::Background());
  EXPECT_FALSE(info.err) << info.err.Text();
  EXPECT_FALSE(s.Close());
}

// A print token in the options replaces the share token in the Authorization header, and the TOKEN
// channel stays unused.
TEST(Build, AKnownPrintTokenAuthorisesAndNeedsNoExchange) {
  Cloud cloud;
  ClientOpts o;
  o.PrintToken = testing_cloudprintserver::MakeToken(R"({"sub":"print"})");
  auto built = cloud.Build(o);
  ASSERT_FALSE(built.err) << built.err.Text();
  EXPECT_EQ(cloud.signal->Requests(cs::Route::CreateSession)[0].header.Get("Authorization"), "Bearer " + o.PrintToken);
  EXPECT_TRUE(cloud.server.Requests("TOKEN").empty());
  EXPECT_EQ(built.value->printToken(), o.PrintToken);
}

// Each case pins the whole error text, prefix included. The first two fail on the token before any
// connection is needed; the others share one Cloud and script its next answer where they need one.
TEST(Build, Failures) {
  Cloud cloud;
  struct Case {
    const char* name;
    std::function<kit::Result<std::shared_ptr<Client>>()> run;
    std::string err;
  } cases[] = {
      {"no token", [] { return ClientBuilder("v", {}, kit::Context::Background(), "").Build({}, kAll); },
       "failed to create client: a share token or print token from Nimbra Cloud Print is required"},
      {"not a token", [] { return ClientBuilder("v", {}, kit::Context::Background(), "x.y").Build({}, kAll); },
       "failed to create client: JWT parse error: token contains an invalid number of segments"},
      {"link expired",
       [&] {
         cloud.signal->Script(cs::Route::CreateSession, {cs::Status(401, "token expired")});
         return cloud.Build();
       },
       "failed to connect to Nimbra Print: link has expired"},
      {"no server left by the policy",
       [&] {
         ClientBuilder b("v", {}, kit::Context::Background(), shareToken());
         // Host alone leaves out the STUN and TURN servers, so the list of ICE servers ends up
         // empty.
         return b.Build(cloud.signal->ClientOpts(), connection::Policy{.Host = true});
       },
       "failed to connect to Nimbra Print: require at least one ICE server in iceConfig.Servers"},
      {"cancelled",
       [&] {
         cloud.signal->Script(cs::Route::CreateSession, {cs::Hold()});
         // The held request never answers, so the 200 ms deadline ends the build. cancel() runs
         // only after Build has returned, which is why the text names the deadline.
         auto [ctx, cancel] = kit::Context::Background().WithTimeout(200ms);
         auto r = cloud.Build({}, ctx);
         cancel();
         return r;
       },
       "client creation cancelled: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.run();
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text(), c.err);
  }
  // Index 2 is the "link expired" case, so keep its place in the table. Running it again scripts a
  // fresh 401, and the wrapped error must still be recognised as an expired link.
  auto expired = ::client::api::nimbra::NewError(cases[2].run().err);
  ASSERT_TRUE(expired);
  EXPECT_TRUE(expired->IsLinkExpiredError());
}

// A failed exchange does not fail the build: after 300 ms without a reply the session is returned
// ready, with an empty print token.
TEST(Build, AnExchangeThatTimesOutStillGivesASession) {
  Cloud cloud;
  cloud.server.Script("TOKEN", {testing_cloudprintserver::Silence()});
  ClientOpts o;
  o.RequestTimeout = 300ms;
  auto got = cloud.Build(o);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_TRUE(got.value->ready());
  EXPECT_TRUE(got.value->printToken().empty());
}

}  // namespace
}  // namespace cloud::nimbracloudprint
