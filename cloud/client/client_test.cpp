/*
 * Runs the client's session calls against a scripted signalling service and checks both sides: the
 * value or error the client returns, and the requests the service recorded. The fixture starts a
 * new server for each test and a client bound to it through ClientOpts. Script queues answers for
 * one route that are given before the service's normal behaviour, which is how failures are
 * produced. A LogCapture has to exist before the calls whose log lines a test looks for.
 */
#include "cloud/client/client.hpp"

#include <gtest/gtest.h>

#include "testing/cloudsignal/cloudsignal.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace cloud::client {
namespace {

namespace cs = testing::cloudsignal;
using cs::Route;
using namespace std::chrono_literals;

// A signalling service without a print server: offers get a fixed answer.
class SignalClient : public ::testing::Test {
 protected:
  void SetUp() override {
    cs::Options o;
    o.printServer = false;
    auto srv = cs::SignalServer::Start(o);
    // A fatal failure in SetUp also skips the test body, so no test runs with a null srv_.
    ASSERT_FALSE(srv.err) << srv.err.Text();
    srv_ = std::move(srv.value);
    client_ = Make(srv_->ClientOpts());
  }

  // Uses EXPECT because gtest's fatal ASSERT macros work only in functions returning void; after a
  // failure the test goes on with whatever value the result holds.
  Client Make(NewClientOpts opts, std::string_view token = "share-token") {
    auto c = NewClient(token, std::move(opts));
    EXPECT_FALSE(c.err) << c.err.Text();
    return c.value;
  }

  std::string NewSession() {
    auto s = client_.CreateSession({});
    EXPECT_FALSE(s.err) << s.err.Text();
    return s.value.ID;
  }

  // Declared before client_, so the client is destroyed first and the server outlives it.
  std::unique_ptr<cs::SignalServer> srv_;
  Client client_;
};

TEST_F(SignalClient, NewClientFillsDefaults) {
  // While this object lives, NewClient reads the server's host and transport from the cloud
  // settings, which is what the empty options below fall back to.
  cloud::restclient::ScopedSettings settings(srv_->Settings());
  // The fixture's cloud domains stand in for the maker's.
  EXPECT_TRUE(cloud::restclient::InCloudDomains("print.nimbra.test"));
  // A cloud domain followed by further labels is a foreign host and must not match.
  EXPECT_FALSE(cloud::restclient::InCloudDomains("print.nimbra.test.example.org"));
  NewClientOpts opts;
  opts.PeerOptions = srv_->ClientOpts().PeerOptions;
  auto c = Make(opts, "print-token");
  EXPECT_EQ(c.Options().Host, srv_->Host());
  EXPECT_EQ(c.Options().UserAgent, DefaultUserAgent);
  EXPECT_EQ(c.Options().Timeout, kit::Duration(0));
  EXPECT_EQ(c.REST().Timeout(), 10s);
  EXPECT_EQ(c.REST().BaseURL(), "https://" + srv_->Host() + "/client/v1");

  // The settings' transport reaches the service at the link's host on the default port.
  ASSERT_FALSE(c.CreateSession({}).err);
  auto seen = srv_->Requests(Route::CreateSession);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].origin, "https://" + srv_->Host());
  EXPECT_EQ(seen[0].path, "/client/v1/session");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer print-token");
  EXPECT_EQ(seen[0].header.Get("User-Agent"), DefaultUserAgent);
  EXPECT_EQ(seen[0].body, "{}");

  // Given options win over the settings still in force. The server's transport delivers the
  // request despite the foreign host name, so the recorded origin shows the host and port the
  // client put in the URL.
  auto own = Make({.Host = "other.nimbra.test", .Port = 8443, .UserAgent = "ua/2", .Transport = srv_->Transport()});
  ASSERT_FALSE(own.CreateSession({}).err);
  EXPECT_EQ(srv_->Requests(Route::CreateSession).back().origin, "https://other.nimbra.test:8443");
  EXPECT_EQ(srv_->Requests(Route::CreateSession).back().header.Get("User-Agent"), "ua/2");
}

TEST_F(SignalClient, SessionRoundTrip) {
  // Created before NewSession so that the "Session created." line is caught.
  testing_logcapture::LogCapture logs;
  auto id = NewSession();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(logs.Find("Session created.")->Field("sessionId"), id);

  ASSERT_FALSE(client_.CreateICEOffer({}, id, "b2ZmZXI="));
  EXPECT_EQ(srv_->Offers(id), std::vector<std::string>{"b2ZmZXI="});
  EXPECT_EQ(srv_->Requests(Route::PutOffer)[0].method, "PUT");

  // The service has an answer ready because the offer was stored just above; without an offer this
  // call would run into its limit.
  auto answer = client_.AwaitICEAnswer({}, id, 1s);
  ASSERT_FALSE(answer.err) << answer.err.Text();
  EXPECT_EQ(answer.value.ICEAnswer, cs::Options{}.staticAnswer);

  ASSERT_FALSE(client_.NotifyClientCandidates({}, id, {"c1", "c2"}));
  // An empty list still makes a request, the one at index 1 below. Its body must hold an empty
  // array, and the stored candidates stay "c1" and "c2".
  ASSERT_FALSE(client_.NotifyClientCandidates({}, id, {}));
  EXPECT_EQ(srv_->ClientCandidates(id), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(srv_->Requests(Route::PostCandidates)[1].body, R"({"iceCandidates":[]})");
  // Both notifications log this message, with counts 2 and 0; the expected "2" belongs to the
  // first.
  EXPECT_EQ(logs.Find("Client candidates notified.")->Field("numCandidates"), "2");

  srv_->AddServerCandidate(id, "s1");
  srv_->AddServerCandidate(id, "s2");
  auto first = client_.GetServerCandidates({}, id, Time{});
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.value.ICECandidates, (std::vector<std::string>{"s1", "s2"}));
  // Pins the text that a zero Time takes in the query.
  EXPECT_EQ(srv_->Requests(Route::GetServerCandidates)[0].rawQuery, "since=-6795364578871");
  // Feeds Updated back as since. Nothing was added in between, so the list is empty and Updated
  // does not move.
  auto again = client_.GetServerCandidates({}, id, Time::FromUnixMilli(first.value.Updated));
  ASSERT_FALSE(again.err);
  EXPECT_TRUE(again.value.ICECandidates.empty());
  EXPECT_EQ(again.value.Updated, first.value.Updated);
  EXPECT_EQ(srv_->Requests(Route::GetServerCandidates)[1].rawQuery, kit::Sprintf("since=%d", first.value.Updated));

  ASSERT_FALSE(client_.DeleteSession({}, id));
  EXPECT_EQ(srv_->DeletedSessions(), std::vector<std::string>{id});
  // The service answers 400 for the deleted session, which the offer route turns into
  // ErrSessionNotFound.
  EXPECT_TRUE(client_.CreateICEOffer({}, id, "x").Is(ErrSessionNotFound));

  for (const auto& s : srv_->Requests()) {
    EXPECT_EQ(s.header.Get("Accept"), "application/json");
    // Only POST and PUT carry a JSON body here; the GET and DELETE calls pass std::nullopt and
    // must not announce a type.
    EXPECT_EQ(s.header.Has("Content-Type"), s.method == "POST" || s.method == "PUT") << s.path;
  }
  for (const auto& line : logs.Lines()) {
    // The search text ends in a slash, which leaves out the creating request to "/session": it is
    // sent before any ID is known.
    if (line.message == "request completed" && line.Field("Request")->find("/session/") != std::string::npos) {
      EXPECT_EQ(line.Field("sessionId"), id);
    }
  }
  // The fixture's token travels in the Authorization header and must not appear in any log line.
  EXPECT_EQ(logs.AllText().find("share-token"), std::string::npos);
}

TEST_F(SignalClient, StatusesBecomeErrors) {
  using Op = std::function<kit::Error(const Client&, const std::string&)>;
  // The operations share one signature so that a table row can name any of them; this one ignores
  // the ID.
  Op create = [](const Client& c, const std::string&) { return c.CreateSession({}).err; };
  Op offer = [](const Client& c, const std::string& id) { return c.CreateICEOffer({}, id, "o"); };
  // The short limit keeps the row quick even if the 400 did not end the polling.
  Op answer = [](const Client& c, const std::string& id) { return c.AwaitICEAnswer({}, id, 200ms).err; };
  Op notify = [](const Client& c, const std::string& id) { return c.NotifyClientCandidates({}, id, {"c"}); };
  Op fetch = [](const Client& c, const std::string& id) { return c.GetServerCandidates({}, id, Time{}).err; };
  Op remove = [](const Client& c, const std::string& id) { return c.DeleteSession({}, id); };

  // Each row scripts one answer for a route, runs op and compares what comes back. An empty err,
  // is or warning skips that check: the "not JSON" row leaves err empty and so does not depend on
  // the parser's wording. Rows with status 200 or 204 fail too, because the missing or malformed
  // body cannot be decoded.
  struct Case {
    std::string name;
    Route route;
    cs::Answer answer;
    Op op;
    std::string err;           // the error's text
    kit::Error is;             // or the error it must be
    std::string warning = "";  // a WARN line that must be logged
  } cases[] = {
      {"create: 503",
       Route::CreateSession,
       cs::Status(503),
       create,
       "error creating client session: 503 Service Unavailable",
       {},
       "Failed to create session."},
      {"create: 400 is an ordinary failure", Route::CreateSession, cs::Status(400), create,
       "error creating client session: 400 Bad Request"},
      {"create: 401", Route::CreateSession, cs::Status(401, "{}"), create,
       "error creating client session: 401 Unauthorized"},
      {"create: empty body", Route::CreateSession, cs::Status(200), create, "EOF", kit::ErrEOF,
       "Failed to create session."},
      {"create: not JSON",
       Route::CreateSession,
       cs::Status(200, "<html></html>"),
       create,
       "",
       {},
       "Failed to create session."},
      {"offer: 400", Route::PutOffer, cs::Status(400), offer, "session not found", ErrSessionNotFound,
       "Tried to create offer for expired session."},
      {"offer: 404",
       Route::PutOffer,
       cs::Status(404),
       offer,
       "error creating client offer: 404 Not Found",
       {},
       "Failed to create client offer."},
      {"offer: 204 without body", Route::PutOffer, cs::Status(204), offer, "EOF", kit::ErrEOF},
      {"answer: 400", Route::GetAnswer, cs::Status(400), answer, "session not found", ErrSessionNotFound,
       "Tried to fetch answer for expired session."},
      {"candidates: 400", Route::PostCandidates, cs::Status(400), notify, "session not found", ErrSessionNotFound,
       "Tried to notify client candidates for expired session."},
      {"candidates: 500",
       Route::PostCandidates,
       cs::Status(500),
       notify,
       "error notifying client candidates: 500 Internal Server Error",
       {},
       "Failed to notify client candidates."},
      {"server candidates: 400", Route::GetServerCandidates, cs::Status(400), fetch, "session not found",
       ErrSessionNotFound, "Tried to fetch server candidates for expired session."},
      {"server candidates: 500",
       Route::GetServerCandidates,
       cs::Status(500),
       fetch,
       "error fetching server candidates: 500 Internal Server Error",
       {},
       "Failed to fetch server candidates."},
      {"server candidates: 404", Route::GetServerCandidates, cs::Status(404), fetch,
       "error fetching server candidates: 404 Not Found"},
      {"delete: 400 is an ordinary failure",
       Route::DeleteSession,
       cs::Status(400),
       remove,
       "error deleting session: 400 Bad Request",
       {},
       "Failed to delete session."},
      {"delete: unknown session", Route::DeleteSession, cs::Status(0),
       [](const Client& c, const std::string&) { return c.DeleteSession({}, "no-such-session"); },
       "error deleting session: 404 Not Found"},
      {"delete: 204 without body", Route::DeleteSession, cs::Status(204), remove, "EOF", kit::ErrEOF,
       "Failed to delete session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before Script: the create rows script the same route that NewSession uses, and it
    // would use up the answer meant for op.
    auto id = NewSession();
    srv_->Script(c.route, {c.answer});
    // New for each row, so a warning from an earlier row or from the setup cannot satisfy the
    // check.
    testing_logcapture::LogCapture logs;
    auto err = c.op(client_, id);
    ASSERT_TRUE(err);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err);
    }
    if (c.is) {
      EXPECT_TRUE(err.Is(c.is));
    }
    if (!c.warning.empty()) {
      auto line = logs.Find(c.warning);
      // Guards the dereference below when the line was not logged.
      ASSERT_TRUE(line);
      EXPECT_EQ(line->level, kit::log::WarnLevel);
    }
  }
}

TEST_F(SignalClient, AwaitICEAnswerAsksUntilAnswerOrLimit) {
  testing_logcapture::LogCapture logs;
  // No offer: never an answer. The client asks again at once, until the limit
  // (long enough for a second request on a machine busy with other tests).
  auto id = NewSession();
  auto start = kit::Clock::now();
  auto none = client_.AwaitICEAnswer({}, id, 1s);
  EXPECT_TRUE(none.err.Is(ErrTimeout));
  EXPECT_EQ(none.err.Text(), "timeout");
  // Holds on a slow machine too: the client sets its deadline after start was taken and gives up
  // only once that deadline has passed.
  EXPECT_GE(kit::Clock::now() - start, 1s);
  EXPECT_GT(srv_->Count(Route::GetAnswer), 1u);
  EXPECT_GE(logs.Count("No answer yet."), 1u);
  ASSERT_TRUE(logs.Find("Timed out waiting for ICE answer."));
  EXPECT_EQ(logs.Find("Timed out waiting for ICE answer.")->Field("timeout"), "1s");

  // Failures and odd statuses are logged and asked again.
  auto id2 = NewSession();
  ASSERT_FALSE(client_.CreateICEOffer({}, id2, "o"));
  // Three queued answers, so the fourth request is the first to get the stored answer.
  srv_->Script(Route::GetAnswer, {cs::Status(503), cs::Status(200, "{broken"), cs::Status(404)});
  // Drops the lines of the first half, so the counts below cover only the second session.
  logs.Clear();
  auto got = client_.AwaitICEAnswer({}, id2, 5s);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value.ICEAnswer, cs::Options{}.staticAnswer);
  // Two, from the 503 and from the broken JSON, which log the same text in different branches; the
  // 404 logs "No answer yet." instead.
  EXPECT_EQ(logs.Count("Failed to fetch answer."), 2u);
  EXPECT_EQ(logs.Count("Answer fetched."), 1u);
}

TEST_F(SignalClient, EndedContextStopsRequests) {
  auto id = NewSession();
  testing_logcapture::LogCapture logs;
  auto [ctx, cancel] = kit::Context().WithCancel();
  // Cancelled before the first request, so each call below starts under an ended context.
  cancel();

  // Polling under an ended context fails at once instead of asking for the whole limit.
  auto start = kit::Clock::now();
  auto answer = client_.AwaitICEAnswer(ctx, id, 5s);
  // The request's own error comes back, not ErrTimeout, so a caller can tell a cancelled wait from
  // one that ran out.
  EXPECT_TRUE(answer.err.Is(kit::ErrCanceled)) << answer.err.Text();
  // Far below the 5 s limit, which shows that the loop did not keep asking.
  EXPECT_LT(kit::Clock::now() - start, 1s);

  // The end of candidate polling is quiet.
  auto fetch = client_.GetServerCandidates(ctx, id, Time{});
  EXPECT_TRUE(fetch.err.Is(kit::ErrCanceled));
  // GetServerCandidates returns the error but logs no warning for a cancellation.
  EXPECT_EQ(logs.Count("Failed to fetch server candidates."), 0u);

  // A request held by the service ends with the per-request limit.
  auto limited = NewClientOpts(srv_->ClientOpts());
  // Only this limit can end the held request. The bound of 5 s below leaves room for a busy
  // machine, yet lies under the 10 s default, so the test fails if the option is ignored.
  limited.Timeout = 50ms;
  auto quick = Make(limited);
  srv_->Script(Route::CreateSession, {cs::Hold()});
  start = kit::Clock::now();
  EXPECT_TRUE(quick.CreateSession({}).err);
  EXPECT_LT(kit::Clock::now() - start, 5s);
}

}  // namespace
}  // namespace cloud::client
