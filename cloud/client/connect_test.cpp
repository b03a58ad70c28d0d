/*
 * Drives Client::Connect against a local signalling server that also supplies the far peer, and
 * judges each attempt by the returned result, the requests the server recorded and the captured
 * log lines. A fixture starts the server and builds clients from its options. Scripted answers,
 * the server peer callback and the log capture have to be in place before Connect is called,
 * because the whole attempt runs before it returns. The tests cover a connection that carries
 * messages, failures at successive stages, and a peer that finds no path.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/client/client.hpp"
#include "kit/base/chan.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "testing/cloudsignal/cloudsignal.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace cloud::client {
namespace {

namespace cs = testing::cloudsignal;
using cs::Route;
using namespace std::chrono_literals;

// STUN stays allowed although the loopback connection settles on host candidates: with STUN off
// the policy drops the fixture's server, and the attempt fails for want of an ICE server, as a
// case below shows.
const connection::Policy kHostOnly{.Host = true, .STUN = true, .TURN = false, .IdleKeepAlive = kit::Duration(-1)};

// Owns one signalling server, so a test or table case that builds its own fixture starts with no
// recorded requests and no leftover scripted answers.
struct Fixture {
  // EXPECT and not ASSERT here and in Make: the fatal form expands to a plain return, which
  // neither a constructor nor a function with a result can use.
  explicit Fixture(cs::Options o = {}) {
    auto s = cs::SignalServer::Start(std::move(o));
    EXPECT_FALSE(s.err) << s.err.Text();
    srv = std::move(s.value);
  }
  // The poll limit decides how long Connect waits for a peer that does not connect. The timeout,
  // zero by default, selects the wording of its final error.
  Client Make(kit::Duration pollLimit = 5s, kit::Duration timeout = {}) {
    auto opts = srv->ClientOpts();
    opts.Timings.CandidatePollLimit = pollLimit;
    opts.Timeout = timeout;
    auto c = NewClient("share-token", opts);
    EXPECT_FALSE(c.err) << c.err.Text();
    return c.value;
  }
  // Reads the id from the first offer request, so it is empty when the attempt ended before an
  // offer reached the server.
  std::string SessionID() const {
    auto created = srv->Requests(Route::PutOffer);
    return created.empty() ? "" : created[0].sessionID;
  }
  std::unique_ptr<cs::SignalServer> srv;
};

size_t CandidatesIn(const std::string& body) { return kit::jsonutil::ParseOrThrow(body)["iceCandidates"].size(); }

TEST(Connect, ConnectsOverLoopbackAndServesChannels) {
  cs::Options o;
  // The URL and the credential are looked for in the log further down: the first has to appear
  // there, the second must not.
  o.iceServers = {{{"stun:127.0.0.1:9"}, "user", "ice-secret"}};
  o.answerDelay = 100ms;  // local candidates gather before the answer
  Fixture f(o);
  // However late the first poll comes, it finds no answer yet.
  f.srv->Script(Route::GetAnswer, {cs::Status(404, R"({"error":"no answer yet"})")});
  // The print server side echoes every message on channels the client opens.
  f.srv->OnServerPeer([](const std::shared_ptr<peer::Peer>& p, const std::string&) {
    p->OnDataChannel([](const std::shared_ptr<peer::DataChannel>& ch) {
      // The channel stores this callback, so a shared pointer inside it would make the channel
      // keep itself alive.
      std::weak_ptr<peer::DataChannel> weak = ch;
      ch->OnMessage([weak](const peer::Msg& m) {
        if (auto c = weak.lock()) c->SendString("echo:" + m.Binary());
      });
    });
  });

  testing_logcapture::LogCapture logs;
  // Shared with the message callback, which may outlast this scope's own reference.
  auto replies = std::make_shared<kit::Chan<std::string>>(4);
  // Kept outside the handler because the echo is exchanged after Connect has returned.
  std::shared_ptr<peer::DataChannel> channel;
  auto c = f.Make();
  // The job field travels in the context's log entry; finding it on later lines shows that Connect
  // hands that entry on through every stage checked below.
  auto res = c.Connect(kit::log::FromContext().WithFields("job", "j1").NewContext({}), kHostOnly,
                       [&](const kit::Context&, const std::shared_ptr<peer::Peer>& p) -> kit::Error {
                         auto ch = p->CreateDataChannel("PING");
                         if (ch.err) return ch.err;
                         channel = ch.value;
                         channel->OnMessage([replies](const peer::Msg& m) { replies->TrySend(m.Binary()); });
                         return {};
                       });
  ASSERT_FALSE(res.err) << res.err.Text();
  ASSERT_TRUE(res.value);
  EXPECT_TRUE(res.value->IsConnected());
  EXPECT_TRUE(f.srv->Problems().empty()) << f.srv->Problems()[0];

  auto id = f.SessionID();
  // The session is deleted on success too: once the peers are connected, Connect's cleanup drops
  // the signalling session and keeps the peer.
  EXPECT_EQ(f.srv->DeletedSessions(), std::vector<std::string>{id});
  // Candidates gathered before the answer leave in one request once it is applied.
  auto seen = f.srv->Requests();
  // firstPost starts at seen.size() to mean none found, and the loop sets it once; lastAnswer is
  // overwritten until it holds the last answer request.
  size_t lastAnswer = 0, firstPost = seen.size();
  for (size_t i = 0; i < seen.size(); i++) {
    if (seen[i].route == Route::GetAnswer) lastAnswer = i;
    if (seen[i].route == Route::PostCandidates && firstPost == seen.size()) firstPost = i;
  }
  ASSERT_LT(firstPost, seen.size());
  EXPECT_GT(firstPost, lastAnswer);
  EXPECT_GE(CandidatesIn(seen[firstPost].body), 1u);
  // More than one, because the scripted 404 uses up the first request and the client has to ask
  // again.
  EXPECT_GT(f.srv->Count(Route::GetAnswer), 1u);
  // The poll loop starts from a default-built Time, which gives this fixed number; later requests
  // carry the Updated value of the previous reply.
  EXPECT_EQ(f.srv->Requests(Route::GetServerCandidates)[0].rawQuery, "since=-6795364578871");

  auto created = logs.Find("Created client session.");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Field("job"), "j1");
  EXPECT_NE(created->Field("sessionRes")->find("stun:127.0.0.1:9"), std::string::npos);
  EXPECT_EQ(created->Field("connectionPolicy"), kHostOnly.String());
  EXPECT_EQ(logs.AllText().find("ice-secret"), std::string::npos);
  EXPECT_EQ(logs.AllText().find("share-token"), std::string::npos);
  for (auto msg : {"Created ICE offer.", "Sent ICE offer.", "Received ICE answer.", "Applied ICE answer.",
                   "Peer connection succeeded."}) {
    ASSERT_TRUE(logs.Find(msg)) << msg;
    EXPECT_EQ(logs.Find(msg)->Field("job"), "j1") << msg;
  }
  EXPECT_NE(logs.Find("Peer connection succeeded.")->Field("connectionStats")->find("type: host"), std::string::npos);

  // The print server's peer, as the fixture hands it over, serves the channel.
  ASSERT_TRUE(f.srv->WaitServerPeerConnected(5s));
  std::atomic<bool> opened{false};
  channel->OnOpen([&] { opened = true; });
  // Connect may return before the data channel is open, so this waits up to 500 times 10 ms, 5
  // seconds. The flag is atomic because the callback may run on another thread.
  for (int i = 0; i < 500 && !opened; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(opened);
  // SendString returns an error, so false means the message was accepted.
  ASSERT_FALSE(channel->SendString("ping"));
  EXPECT_EQ(replies->RecvFor(5s).value_or("none"), "echo:ping");
  EXPECT_EQ(f.srv->ServerChannels().size(), 1u);
  // A successful Connect leaves the peer open and hands it to the caller, who has to close it.
  res.value->Close();
}

// Each row breaks one stage and names the error text, whether the session gets deleted, and a log
// line that stage must leave.
TEST(Connect, FailuresEndTheAttempt) {
  struct Case {
    std::string name;
    cs::Options options;
    std::vector<std::pair<Route, cs::Answer>> script;
    connection::Policy policy = kHostOnly;
    PeerConnectionHandler handler;
    std::string err;
    // When set, the returned error must also match this one through Is, so wrapping may not hide
    // its identity.
    kit::Error is;
    // False just for the row where no session was created: Connect sets up its deleting cleanup
    // after CreateSession has succeeded.
    bool deleted = true;
    std::string line;
  };
  cs::Options lateAnswer;
  // Far beyond the 100 ms answer timeout set in the loop, so the wait runs out first.
  lateAnswer.answerDelay = 10s;
  // Connect checks the poll's error before the handler's, so this one comes back only if the
  // server-candidate poll ended without an error.
  auto handlerErr = kit::Error::New("channels failed");
  Case cases[] = {
      {"the session is not created",
       {},
       {{Route::CreateSession, cs::Status(503)}},
       kHostOnly,
       nullptr,
       "error creating client session: 503 Service Unavailable",
       {},
       false,
       "Failed to create session."},
      {"the policy leaves no server",
       {},
       {},
       {.Host = true, .STUN = false, .TURN = false},
       nullptr,
       "require at least one ICE server in iceConfig.Servers",
       {},
       true,
       "Ignoring STUN server."},
      {"the offer meets an expired session",
       {},
       {{Route::PutOffer, cs::Status(400)}},
       kHostOnly,
       nullptr,
       "session not found",
       ErrSessionNotFound,
       true,
       "Tried to create offer for expired session."},
      {"no answer in time",
       lateAnswer,
       {},
       kHostOnly,
       nullptr,
       "timeout",
       ErrTimeout,
       true,
       "Timed out waiting for ICE answer."},
      {"the first server-candidate request fails",
       {},
       {{Route::GetServerCandidates, cs::Status(404)}},
       kHostOnly,
       nullptr,
       "error fetching server candidates: 404 Not Found",
       {},
       true,
       "Ending - connection did not succeed"},
      {"the handler fails",
       {},
       {},
       kHostOnly,
       [&](const kit::Context&, const std::shared_ptr<peer::Peer>&) { return handlerErr; },
       "channels failed",
       handlerErr,
       true,
       "Ending - connection did not succeed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.options);
    for (auto& [route, answer] : c.script) f.srv->Script(route, {answer});
    auto client = f.Make();
    auto opts = client.Options();
    testing_logcapture::LogCapture logs;
    // The fixture's client just lends its options; the one under test is rebuilt from them with a
    // short answer timeout, which the rows that do get an answer must meet as well.
    auto quick = NewClient("t",
                           [&] {
                             auto o = opts;
                             o.Timings.AnswerTimeout = 100ms;
                             return o;
                           }())
                     .value;
    auto res = quick.Connect({}, c.policy, c.handler);
    ASSERT_TRUE(res.err);
    EXPECT_FALSE(res.value);
    EXPECT_EQ(res.err.Text(), c.err);
    if (c.is) {
      EXPECT_TRUE(res.err.Is(c.is));
    }
    EXPECT_EQ(f.srv->Count(Route::DeleteSession), c.deleted ? 1u : 0u);
    EXPECT_TRUE(logs.Find(c.line)) << c.line;
  }
}

// With host candidates refused on both sides the poll finds nothing to apply and is ended by the
// limit task after 300 ms, in both rows. A timeout of 10 seconds changes the message, not the
// length of the wait.
TEST(Connect, PeerThatNeverConnectsEndsAtThePollLimit) {
  struct Case {
    kit::Duration timeout;
    std::string err;
  } cases[] = {
      {kit::Duration(0), "connection did not get established"},
      {10s, "connection timed out after 10 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Fixture f;
    testing_logcapture::LogCapture logs;
    // Without host candidates nothing can connect over loopback.
    auto res = f.Make(300ms, c.timeout).Connect({}, {.Host = false, .STUN = true, .TURN = false}, nullptr);
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.Text(), c.err);
    // Logged when the limit's sleep runs its full length; a cancelled sleep logs a different line.
    EXPECT_EQ(logs.Count("Timed out polling for server candidates."), 1u);
    EXPECT_TRUE(logs.Find("Ending - connection did not get established"));
    EXPECT_GE(logs.Count("Ignoring host candidate."), 1u);
    // Neither side's host candidates were used: none was sent, none was added.
    auto id = f.SessionID();
    EXPECT_TRUE(f.srv->ClientCandidates(id).empty());
    // The flush after the answer goes out all the same, with an empty list.
    auto posts = f.srv->Requests(Route::PostCandidates);
    // Exactly one request: a refused candidate returns before it is queued or sent, which leaves
    // the single flush that follows the answer.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"({"iceCandidates":[]})");
    EXPECT_EQ(logs.Count("Applied server candidate."), 0u);
    EXPECT_EQ(f.srv->DeletedSessions(), std::vector<std::string>{id});
  }
}

}  // namespace
}  // namespace cloud::client
