/*
 * Tests whole sessions against an in-process print server over a real peer connection, then the
 * block loop, the token parsing, the builder and the channel wait on their own. A Conn connects
 * the two peers, serves one of them and builds the session on the other. A test then scripts the
 * server's next answers on a channel, calls the session and checks both the result and what the
 * server received. Much arrives asynchronously, so server state and late log lines are polled with
 * a time limit. A log capture has to exist before the step whose lines it should catch.
 */
#include <gtest/gtest.h>


#include "client/api/nimbra/error.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "cloud/nimbracloudprint/builder.hpp"
#include "cloud/nimbracloudprint/transfer.hpp"
#include "cloud/peer/datachannel.hpp"
#include "kit/jwt/jwt.hpp"
#include "testing/cloudprintserver/cloudprintserver.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/peerpair/peerpair.hpp"
#include "testing/printserver/multipart_reader.hpp"

namespace cloud::nimbracloudprint {
namespace {

using namespace std::chrono_literals;
using testing_cloudprintserver::Error;
using testing_cloudprintserver::OfficeJob;
using testing_cloudprintserver::RandomDocument;
using testing_cloudprintserver::Reply;
using testing_cloudprintserver::Silence;
using testing_printserver::Sha256Hex;

// Shortens the reply wait and drops the pause between blocks. PingAfterUsePeriod keeps its default
// of 0, so a sent job starts no ping task unless a test sets the period.
ClientOpts fastOpts() {
  ClientOpts o;
  o.RequestTimeout = 5s;
  o.ChunkPause = 0ms;
  return o;
}

// A session over a real peer connection to the test print server.
struct Conn {
  // Building the session already exchanges the share token, so answers to that first TOKEN request
  // have to be scripted through before, which runs ahead of the connection. When connecting or
  // building fails, the constructor records a failure and leaves session null; a constructor
  // cannot stop the test, hence the ASSERT_TRUE on session that follows each Conn.
  explicit Conn(ClientOpts opts = fastOpts(), testing_cloudprintserver::Options so = {},
                std::function<void(testing_cloudprintserver::PrintServer&)> before = {})
      : server(std::move(so)) {
    if (before) before(server);
    testing_peerpair::PairOptions po;
    po.setupAnswerer = [this](peer::Peer& p) { server.Serve(p); };
    auto connected = testing_peerpair::Connect(kit::Context::Background(), po);
    if (connected.err) {
      ADD_FAILURE() << connected.err.Text();
      return;
    }
    pair = connected.value;
    ClientBuilder b("Nimbra Test 1.0/linux", opts, kit::Context::Background(), "the-share-token");
    auto s = b.sessionOnPeer(kit::Context::Background(), pair.offerer);
    if (s.err) {
      ADD_FAILURE() << s.err.Text();
      return;
    }
    session = s.value;
    // Open on our side is not enough: a channel the stack never announced is
    // open nowhere else.
    if (!server.WaitChannels({"SERVERINFO", "TOKEN", "PRINTER", "CAPABILITIES", "JOBDETAILS", "JOB", "PING"}))
      ADD_FAILURE() << "the print server did not see every channel open";
  }

  // The order matters on destruction, which runs in reverse: the session goes first, then the
  // peers, and the server that the answering peer was set up with outlives both.
  testing_cloudprintserver::PrintServer server;
  testing_peerpair::Pair pair;
  std::shared_ptr<Client> session;
};

// Sends doc as a job. Without declared, the length given to the session is the document's real
// size; tests pass another value to make the two disagree.
kit::Result<api::JobResponse> send(Client& s, const std::string& doc, std::optional<int64_t> declared = std::nullopt,
                                   api::JobParams p = OfficeJob()) {
  return s.SendPrintJob(kit::Context::Background(), p, std::make_shared<kit::StringReader>(doc),
                        declared.value_or(static_cast<int64_t>(doc.size())));
}

TEST(Session, OpensTheChannelsInOrderAndExchangesTheShareToken) {
  Conn c;
  ASSERT_TRUE(c.session);
  // Stream IDs follow the order of creation.
  const std::vector<std::string> created = {"SERVERINFO", "TOKEN", "PRINTER", "CAPABILITIES",
                                            "JOBDETAILS", "JOB",   "PING"};
  ASSERT_TRUE(c.server.WaitChannels(created));
  // Compares neighbours only, which is enough: if each ID is larger than the one before it, the
  // seven channels were created in the listed order.
  for (size_t i = 1; i < created.size(); i++) {
    SCOPED_TRACE(created[i]);
    EXPECT_LT(c.server.Channel(created[i - 1])->ID(), c.server.Channel(created[i])->ID());
  }
  EXPECT_EQ(c.server.Requests("TOKEN"), std::vector<std::string>{"the-share-token"});
  EXPECT_FALSE(c.session->printToken().empty());
  EXPECT_TRUE(c.session->IsReady(kit::Context::Background()));
  // rfind with position 0 is a prefix check; the age that follows differs from run to run and is
  // left out.
  EXPECT_EQ(c.session->String().rfind("versionID: Nimbra Test 1.0/linux, age: ", 0), 0u) << c.session->String();
  // Over ICE-TCP the pair that wins may carry a peer-reflexive local
  // candidate for the same address: both are this host.
  std::string text = c.session->String();
  EXPECT_TRUE(text.find("ready: true, peerStats: IP: 127.0.0.1, protocol: host, type: host") != std::string::npos ||
              text.find("ready: true, peerStats: IP: 127.0.0.1, protocol: stun, type: prflx") != std::string::npos)
      << text;

  // With a print token in the options the build has nothing to exchange: the server sees no TOKEN
  // request, and PrintToken hands the known token back.
  ClientOpts known = fastOpts();
  known.PrintToken = "known-print-token";
  Conn k(known);
  ASSERT_TRUE(k.session);
  EXPECT_TRUE(k.server.Requests("TOKEN").empty());
  EXPECT_EQ(k.session->PrintToken().value, "known-print-token");
}

TEST(Session, ServerInfoAndItsFailures) {
  ClientOpts o = fastOpts();
  // Kept short because the last case waits for the whole limit. The other cases must be answered
  // within it too.
  o.RequestTimeout = 300ms;
  Conn c(o);
  ASSERT_TRUE(c.session);
  struct Case {
    const char* name;
    std::optional<testing_cloudprintserver::Answer> answer;
    std::string err;
  } cases[] = {
      {"answered", std::nullopt, ""},
      {"error reply", Error("server busy"), "peer has signalled an error: server busy"},
      {"not JSON", Reply("<html>"), "syntax error"},
      // Far deeper than the limit, in one chunk so that the short time limit holds.
      {"nested", Reply(std::string(cloud::peer::kMaxChunkSize, '[')), "nested deeper than 64 levels"},
      {"no reply", Silence(), "timed out querying server info"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A script covers the next requests on its channel, one answer for each; after that the server
    // returns to its default answer. The first case sets no script and so checks that default.
    if (tc.answer) c.server.Script("SERVERINFO", {*tc.answer});
    auto info = c.session->ServerInfo(kit::Context::Background());
    if (tc.err.empty()) {
      ASSERT_FALSE(info.err) << info.err.Text();
      EXPECT_EQ(info.value, testing_cloudprintserver::Options{}.serverInfo);
      continue;
    }
    ASSERT_TRUE(info.err);
    EXPECT_NE(info.err.Text().find(tc.err), std::string::npos) << info.err.Text();
  }
  // One request for each case: a failure is reported to the caller and not retried behind its
  // back.
  EXPECT_EQ(c.server.Requests("SERVERINFO").size(), 5u);
  EXPECT_TRUE(c.session->IsReady(kit::Context::Background()));  // failures leave the session usable
}

TEST(Session, ALateReplyIsTakenByTheNextRequestOnItsChannel) {
  ClientOpts o = fastOpts();
  o.RequestTimeout = 100ms;
  Conn c(o);
  ASSERT_TRUE(c.session);
  api::ServerInfo late{"late", false, false, false, ""};
  // The first request's answer is held back until Release, and the second request gets none of its
  // own. The only reply that can end the second wait is therefore the late one, and its version
  // "late" proves which reply was taken. Nothing in a reply says which request it belongs to; the
  // handler in the channel's slot takes whatever comes first.
  c.server.Script("SERVERINFO",
                  {testing_cloudprintserver::Held(::kit::jsonutil::Dump(api::ToJSON(late))), Silence()});
  EXPECT_EQ(c.session->ServerInfo(kit::Context::Background()).err.Text(), "timed out querying server info");
  // Releasing only after the server has seen two requests ensures that the first has timed out and
  // the second is under way. Released earlier, the reply could still go to the first request and
  // the test would show nothing.
  std::jthread release([&] {
    if (c.server.WaitRequests("SERVERINFO", 2)) c.server.Release();
  });
  auto second = c.session->ServerInfo(kit::Context::Background());
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(second.value.Version, "late");
}

TEST(Session, QueryPrintersSendsThePrintToken) {
  Conn c;
  ASSERT_TRUE(c.session);
  auto printers = c.session->QueryPrinters(kit::Context::Background());
  ASSERT_FALSE(printers.err) << printers.err.Text();
  EXPECT_EQ(printers.value, testing_cloudprintserver::Options::DefaultPrinters());
  // The print token itself is the whole message on PRINTER, and one query sends one message.
  EXPECT_EQ(c.server.Requests("PRINTER"), std::vector<std::string>{c.session->printToken()});

  c.server.Script("PRINTER", {Reply(R"({"not":"a list"})")});
  EXPECT_TRUE(c.session->QueryPrinters(kit::Context::Background()).err);
  c.server.Script("PRINTER", {Reply(std::string(cloud::peer::kMaxChunkSize, '['))});
  auto nested = c.session->QueryPrinters(kit::Context::Background());
  ASSERT_TRUE(nested.err);
  EXPECT_NE(nested.err.Text().find("nested deeper than 64 levels"), std::string::npos) << nested.err.Text();
  c.server.Script("PRINTER", {Error("link has expired")});
  // Innermost strips the wrapping texts, among them "peer has signalled an error", and leaves the
  // words that the server sent.
  EXPECT_EQ(c.session->QueryPrinters(kit::Context::Background()).err.Innermost().Text(), "link has expired");
}

TEST(Session, AnEmptyPrintTokenListsNoPrinters) {
  // The build's exchange succeeds but returns an empty token, so the session starts without one
  // and the query below has to exchange again. That second answer is scripted empty as well. The
  // query then gives an empty list without an error, and no request goes out on PRINTER.
  Conn c(fastOpts(), {}, [](auto& server) { server.Script("TOKEN", {Reply("")}); });
  ASSERT_TRUE(c.session);
  EXPECT_TRUE(c.session->printToken().empty());
  c.server.Script("TOKEN", {Reply("")});
  auto printers = c.session->QueryPrinters(kit::Context::Background());
  EXPECT_FALSE(printers.err);
  EXPECT_TRUE(printers.value.empty());
  EXPECT_TRUE(c.server.Requests("PRINTER").empty());
}

TEST(Session, AFailedExchangeIsRepeatedOnEveryUseAndNotKept) {
  testing_logcapture::LogCapture logs;
  // The exchange during the build fails, yet a session still comes out of it. The failure is only
  // logged, and the token stays empty for later calls to fetch.
  Conn c(fastOpts(), {}, [](auto& server) { server.Script("TOKEN", {Error("not now")}); });
  ASSERT_TRUE(c.session);
  EXPECT_TRUE(c.session->printToken().empty());
  auto failed = logs.Find("Unable to obtain print token from share token...");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "peer has signalled an error: not now");
  EXPECT_TRUE(logs.Find("Error on token response"));

  c.server.Script("TOKEN", {Reply("not-a-jwt")});
  auto token = c.session->PrintToken();
  EXPECT_EQ(token.value, "not-a-jwt");  // kept all the same
  EXPECT_TRUE(logs.Find("Invalid token returned"));
  EXPECT_FALSE(c.session->PrintToken().err);
  // One request from the build and one from each of the two PrintToken calls. A token exchanged on
  // demand goes to the caller only, which is why the session's own token is still empty
  // afterwards.
  EXPECT_EQ(c.server.Requests("TOKEN").size(), 3u);
  EXPECT_TRUE(c.session->printToken().empty());

  c.server.Script("TOKEN", {Error("still not")});
  EXPECT_EQ(c.session->PrintToken().err.Text(), "failed to get print token: peer has signalled an error: still not");
  // The exchange is exercised here in its failing and its working forms, so this is where a log
  // line that shows the share token would turn up.
  EXPECT_EQ(logs.AllText().find("the-share-token"), std::string::npos);
}

TEST(Session, ARepliesOverTheReceiveLimitFails) {
  testing_logcapture::LogCapture logs;
  ClientOpts o = fastOpts();
  o.DataChannelChunkedRecvLimit = 100000;
  Conn c(o);
  ASSERT_TRUE(c.session);
  // The reply travels in blocks of 65535 bytes. The second block brings the total to 131070, over
  // the limit of 100000, and the request fails there. What is left is 150000 - 131070 = 18930
  // bytes, the totalBytes looked for below.
  c.server.Script("PRINTER", {Reply(std::string(150000, 'x'))});
  auto got = c.session->QueryPrinters(kit::Context::Background());
  EXPECT_EQ(got.err.Text(), "peer has signalled an error: exceeded max buffer limit for chunking: 100000 bytes");
  // The rest of the transfer arrives as one shorter transfer, to the handler still in the slot.
  ASSERT_TRUE(testing_peerpair::WaitFor([&] {
    for (const auto& l : logs.Lines()) {
      if (l.message == "Received transfer over DataChannel." && l.Field("totalBytes") == "18930") return true;
    }
    return false;
  }));
  auto again = c.session->QueryPrinters(kit::Context::Background());  // the receiver starts afresh
  EXPECT_FALSE(again.err) << again.err.Text();
}

TEST(Session, JobsArriveByteIdentical) {
  ClientOpts o = fastOpts();
  o.CompressPrintJobs = true;
  Conn c(o);
  ASSERT_TRUE(c.session);
  c.server.SetRememberedToken("remembered-token");
  std::string compressible;
  // Repetitive text that compresses well, in contrast to the random documents, which hardly do.
  for (int i = 0; compressible.size() < 300000; i++) compressible += kit::Sprintf("line %d of the report\n", i);
  // The sizes sit around the block limit of 65535 bytes: below it, exactly on it and one byte
  // over, where a second block carries a single byte. The case of 200000 bytes counts as three
  // blocks by totalChunks but goes out as four, the last holding 3395 bytes.
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"100 bytes", RandomDocument(100)},
      {"one block", RandomDocument(65535)},
      {"one block and a byte", RandomDocument(65536)},
      {"three blocks", RandomDocument(200000)},
      {"compressible", compressible},
      {"1 MiB", RandomDocument(1 << 20)},
  };
  size_t n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = OfficeJob(kit::Sprintf("job-%d", ++n));
    auto sent = send(*c.session, tc.doc, std::nullopt, p);
    ASSERT_FALSE(sent.err) << sent.err.Text();
    EXPECT_EQ(sent.value.JobID, p.ID);
    EXPECT_EQ(sent.value.RememberedToken, "remembered-token");
    ASSERT_TRUE(c.server.WaitJobs(n));
    auto job = c.server.Jobs().back();
    EXPECT_EQ(job.size, static_cast<int64_t>(tc.doc.size()));
    EXPECT_EQ(job.sha256, Sha256Hex(tc.doc));
    EXPECT_EQ(job.details.Params, p);
    EXPECT_EQ(job.details.ClientVersion, "Nimbra Test 1.0/linux");
    EXPECT_EQ(job.details.PrintToken, c.session->printToken());
  }
  auto first = c.server.Jobs().front().detailsJSON;
  // Pins the order of the JSON fields at both ends, version and token first and fileSize last. The
  // size is that of the document before compression.
  EXPECT_EQ(first.rfind(R"({"clientVersion":"Nimbra Test 1.0/linux","printToken":")", 0), 0u) << first;
  EXPECT_NE(first.find(R"(,"fileSize":100})"), std::string::npos) << first;
  auto stats = c.session->Channels().jobChannel->SentStats();
  // The counters cover the whole channel, not one job. The random documents gain nothing from
  // compression, so the sum can only be smaller because of the repetitive one.
  EXPECT_LT(stats.CompressedByteCount, stats.ByteCount);  // the compressible document shrank
  EXPECT_EQ(c.server.StrayBytes(), 0);
}

TEST(Session, JobRefusalsAndFailures) {
  testing_logcapture::LogCapture logs;
  ClientOpts o = fastOpts();
  o.RequestTimeout = 300ms;
  Conn c(o);
  ASSERT_TRUE(c.session);
  auto noURL = OfficeJob();
  noURL.PrinterName.clear();
  // The cases fall into two groups. Those with -1 are refused by the argument checks, before
  // anything is sent. The others get their details through to the server, which then lists a job,
  // and differ in how much of the document follows: 0 bytes when the details are refused,
  // unanswered or the document is empty.
  struct Case {
    const char* name;
    std::function<kit::Result<api::JobResponse>()> run;
    std::string err;
    int64_t serverBytes;  // document bytes the server got for the job; -1: no job reached it
  } cases[] = {
      {"no printer URL", [&] { return send(*c.session, "doc", std::nullopt, noURL); },
       "failed to send print job: printer URL must be specified", -1},
      {"no content", [&] { return c.session->SendPrintJob(kit::Context::Background(), OfficeJob(), nullptr, 10); },
       "failed to send print job: print content and size must be specified", -1},
      {"zero size", [&] { return send(*c.session, "doc", 0); },
       "failed to send print job: print content and size must be specified", -1},
      {"negative size", [&] { return send(*c.session, "doc", -5); },
       "failed to send print job: print content and size must be specified", -1},
      {"error answer",
       [&] {
         c.server.Script("JOBDETAILS", {Error("user and password required")});
         return send(*c.session, "doc");
       },
       "failed to send print job: peer has signalled an error: user and password required", 0},
      {"no answer",
       [&] {
         c.server.Script("JOBDETAILS", {Silence()});
         return send(*c.session, "doc");
       },
       "timed out during a Nimbra Cloud Print operation", 0},
      {"empty document declared as 200000", [&] { return send(*c.session, "", 200000); },
       "sending job to Cloud Print failed: EOF", 0},
      // The declared size asks for three blocks; the document gives two.
      {"document shorter than the declared blocks", [&] { return send(*c.session, RandomDocument(70000), 200000); },
       "sending job to Cloud Print failed: EOF", 70000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t before = c.server.Jobs().size();
    auto got = tc.run();
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text(), tc.err);
    if (tc.serverBytes < 0) {
      EXPECT_EQ(c.server.Jobs().size(), before);
      continue;
    }
    // For the cases that get this far, a details message and a listed job go together, so the
    // number of jobs before the case also gives the number of requests to wait for. The byte count
    // is polled because blocks sent before the failure may still be arriving.
    ASSERT_TRUE(c.server.WaitRequests("JOBDETAILS", before + 1));
    EXPECT_TRUE(testing_peerpair::WaitFor([&] { return c.server.Jobs().back().size == tc.serverBytes; }, 5000ms))
        << c.server.Jobs().back().size;
  }
  EXPECT_TRUE(logs.Find("Error performing complete data read, premature EOF"));
  EXPECT_EQ(logs.Count("Print job sent."), 0u);
  EXPECT_TRUE(c.session->IsReady(kit::Context::Background()));

  // The declared size is a count of blocks at least: a longer document, or a
  // shorter one that still fills them, goes in full.
  struct Whole {
    size_t length;
    int64_t declared;
  } wholes[] = {{150000, 100000}, {70000, 100000}};
  // Both declared sizes give a minimum of 100000 / 65535 = 1 block. The document of 150000 bytes
  // goes out as three blocks, and the server books 100000 bytes as the job's size and 50000 as
  // extra. The one of 70000 bytes goes out as two blocks and leaves no extra.
  for (const auto& w : wholes) {
    SCOPED_TRACE(w.length);
    size_t before = c.server.Jobs().size();
    std::string doc = RandomDocument(w.length, static_cast<unsigned>(w.length));
    auto sent = send(*c.session, doc, w.declared);
    ASSERT_FALSE(sent.err) << sent.err.Text();
    ASSERT_TRUE(c.server.WaitRequests("JOBDETAILS", before + 1));
    // Asks the server again on each call, since a copy taken once would not show the bytes that
    // arrive later.
    auto job = [&] { return c.server.Jobs().back(); };
    ASSERT_TRUE(testing_peerpair::WaitFor(
        [&] { return job().size + job().extraBytes == static_cast<int64_t>(doc.size()); }, 5000ms));
    EXPECT_EQ(job().size, std::min<int64_t>(w.declared, static_cast<int64_t>(doc.size())));
  }
}

TEST(Session, AnswersToUnaskedChannelsAreOnlyLogged) {
  testing_logcapture::LogCapture logs;
  Conn c;
  ASSERT_TRUE(c.session);
  auto job = c.server.Channel("JOB");
  ASSERT_TRUE(job);
  // The session expects no answers on JOB, so a message there meets a handler that only logs it.
  // The outer ASSERT_FALSE checks that the sending itself worked.
  ASSERT_FALSE(job->SendError("stop sending"));
  EXPECT_TRUE(testing_peerpair::WaitFor([&] { return logs.Find("Unhandled error message from peer...").has_value(); }));
  EXPECT_EQ(logs.Find("Unhandled error message from peer...")->error, "peer has signalled an error: stop sending");

  // Until the first SendPing, ping answers reach nobody.
  ASSERT_TRUE(c.session->IsReady(kit::Context::Background()));
  // The ping that IsReady sent is answered on PING, where no handler of a caller is installed yet.
  // The answer still counts as a sign of life, and it arrives as a binary message.
  EXPECT_TRUE(testing_peerpair::WaitFor([&] { return logs.Find("Unhandled message from peer...").has_value(); }));
  EXPECT_EQ(logs.Find("Unhandled message from peer...")->Field("IsString"), "false");
}

TEST(Session, ReadinessFollowsChannelsAndPeer) {
  Conn c;
  ASSERT_TRUE(c.session);
  ASSERT_TRUE(c.session->IsReady(kit::Context::Background()));
  ASSERT_TRUE(c.server.WaitRequests("PING", 1));
  EXPECT_EQ(c.server.Requests("PING")[0].rfind("PING-", 0), 0u);
  // Eight characters in all: the prefix "PING-" and three more.
  EXPECT_EQ(c.server.Requests("PING")[0].size(), 8u);

  // A channel closed by the server clears ready, though the peer stays connected.
  ASSERT_FALSE(c.server.Channel("CAPABILITIES")->Close());
  // Polled, because the close has to travel from the server first. One closed channel is enough to
  // make the session unready, even one that this test never used.
  EXPECT_TRUE(testing_peerpair::WaitFor([&] { return !c.session->ready(); }));
  EXPECT_TRUE(c.session->Peer()->IsConnected());
  EXPECT_FALSE(c.session->IsReady(kit::Context::Background()));

  testing_logcapture::LogCapture logs;
  // A second session, since the first can no longer become ready. It is closed from its own side,
  // and the operations below must then be refused at once, without waiting for a reply.
  Conn d;
  ASSERT_TRUE(d.session);
  EXPECT_FALSE(d.session->Close());
  EXPECT_TRUE(logs.Find("Closing client"));
  EXPECT_TRUE(testing_peerpair::WaitFor([&] { return !d.session->ready(); }));
  EXPECT_FALSE(d.session->IsReady(kit::Context::Background()));
  struct Case {
    const char* name;
    std::function<kit::Error()> run;
    std::string prefix;
  } down[] = {
      {"server info", [&] { return d.session->ServerInfo(kit::Context::Background()).err; },
       "failed querying server info, connection is down: "},
      {"printers", [&] { return d.session->QueryPrinters(kit::Context::Background()).err; },
       "failed querying printers, connection is down: "},
      {"job", [&] { return send(*d.session, "doc").err; }, "failed sending print job, connection is down: "},
  };
  for (const auto& tc : down) {
    SCOPED_TRACE(tc.name);
    // Only the prefix is compared: what follows describes the peer connection at that moment and
    // is not fixed.
    EXPECT_EQ(tc.run().Text().rfind(tc.prefix, 0), 0u);
  }
}

TEST(Session, APingOnAClosedChannelMarksTheSessionNotReady) {
  testing_logcapture::LogCapture logs;
  Conn c;
  ASSERT_TRUE(c.session);
  // Closing our own end makes the next send fail on the spot. SendPing returns nothing, so the
  // failure shows only in the log and in the cleared ready flag, and both can be checked right
  // away without polling.
  ASSERT_FALSE(c.session->Channels().pingChannel->Close());
  c.session->SendPing(noOpHandler);
  auto failed = logs.Find("Failed to send ping message to server.");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(c.session->ready()) << failed->error;
  EXPECT_TRUE(logs.Find("Marking client as not-ready."));
}

TEST(Session, PingsAfterUseUntilThePeriodEnds) {
  ClientOpts o = fastOpts();
  // A period of 400 ms at one ping every 40 ms leaves room for about ten pings. The test asks for
  // only five at the end, so that a slow machine does not fail it.
  o.PingAfterUsePeriod = 400ms;
  o.PingFrequency = 40ms;
  testing_logcapture::LogCapture logs;
  Conn c(o);
  ASSERT_TRUE(c.session);
  ASSERT_FALSE(send(*c.session, "doc").err);
  // The schedule belongs to the process, not to the session, so a test that starts it should also
  // see it end before the next one relies on it.
  EXPECT_TRUE(PingSchedule().running());
  EXPECT_TRUE(c.server.WaitRequests("PING", 3));
  // A second job only moves the end on.
  ASSERT_FALSE(send(*c.session, "doc").err);
  EXPECT_TRUE(logs.Find("Ping operation already running, extended"));
  EXPECT_TRUE(testing_peerpair::WaitFor([] { return !PingSchedule().running(); }, 5000ms));
  // Every ping that went out has landed.
  size_t pings = logs.Count("Sending ping message to peer.");
  // The task has ended, so the count taken from the log is final; the server may still be a few
  // messages behind and is given time to catch up before the exact comparison.
  ASSERT_TRUE(testing_peerpair::WaitFor([&] { return c.server.Requests("PING").size() >= pings; }, 5000ms));
  EXPECT_EQ(c.server.Requests("PING").size(), pings);
  EXPECT_GE(pings, 5u);
  EXPECT_TRUE(logs.Find("Stopping pings to Nimbra Print server."));
  EXPECT_TRUE(
      testing_peerpair::WaitFor([&] { return logs.Find("Received ping message response from peer.").has_value(); }));
  EXPECT_EQ(logs.Find("Received ping message response from peer.")->Field("msg"), "PONG-PING-");
  // Five ping intervals of quiet: a task that was still running would show up in the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.server.Requests("PING").size(), pings);  // ended
  // Two jobs but one start: the second job found the task running and extended it.
  EXPECT_EQ(logs.Count("Enabled periodic server ping."), 1u);
}

// The ping task after use ends with its session, not at its next tick: a
// closed session is let go at once.
TEST(Session, PingsAfterUseEndWithTheSession) {
  ClientOpts o = fastOpts();
  // Both values are far above the 5 s limit below. If the task waited for its next tick or for the
  // end of its period, the test would fail.
  o.PingAfterUsePeriod = 300s;
  o.PingFrequency = 30s;
  Conn c(o);
  ASSERT_TRUE(c.session);
  ASSERT_FALSE(send(*c.session, "doc").err);
  ASSERT_TRUE(PingSchedule().running());
  // Expires only when the last shared pointer is gone, so it also shows that the ping task no
  // longer holds the session.
  std::weak_ptr<Client> weak = c.session;
  EXPECT_FALSE(c.session->Close());
  c.session.reset();
  EXPECT_TRUE(testing_peerpair::WaitFor([&] { return weak.expired() && !PingSchedule().running(); }, 5000ms));
}

// A server that goes silent fails what is in progress with "peer
// connection failed" within the reply limit, not at the request's own limit.
TEST(Session, AServerThatGoesWithoutAWordFailsTheRequestInProgress) {
  ClientOpts o = fastOpts();
  // The request limit is set so high that it cannot be what ends the call. The liveness watch
  // should: the server is cut after 300 ms, a ping goes out after about 200 ms of silence, and 1 s
  // without an answer fails the session. That makes under two seconds in theory, and the check
  // below allows ten.
  o.RequestTimeout = 60s;
  o.PingReplyLimit = 1s;
  o.LivenessInterval = 200ms;
  Conn c(o);
  ASSERT_TRUE(c.session);
  c.server.Script("SERVERINFO", {Silence()});
  // The server's side goes without a word, as a killed process's would:
  // given up first, it closes without resetting its channels.
  ASSERT_TRUE(c.pair.answerer);
  auto start = std::chrono::steady_clock::now();
  std::jthread cut([&] {
    std::this_thread::sleep_for(300ms);
    c.pair.answerer->Fail();
    (void)c.pair.answerer->Close();
  });
  auto info = c.session->ServerInfo(kit::Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(info.err);
  // The text comes from ErrPeerConnectionFailed, not from a timeout, which tells the two ways of
  // ending the wait apart.
  EXPECT_EQ(info.err.Text(), "failed to query server info: peer connection failed");
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(c.session->IsReady(kit::Context::Background()));
}

TEST(ChunkedTransfer, BlocksPausesAndLogFields) {
  // The pauses follow from the interval, a tenth of totalChunks but at least 1. With 19 chunks it
  // is 1 and all 20 blocks pause. With 20 it is 2, so blocks 0, 2 up to 18 pause, ten in all. With
  // 39 it is 3, so blocks 0, 3 up to 39 pause, 14 in all, the last being the short one of 2048
  // bytes, or 2 KiB.
  struct Case {
    const char* name;
    int64_t size;
    int64_t totalChunks;
    size_t blocks;
    size_t pauses;
    std::string lastKiB;  // readSizeKiB of the last paused block
  } cases[] = {
      {"100 bytes", 100, 1, 1, 1, "0"},
      {"one block", 65535, 1, 1, 1, "64"},
      {"under 20 blocks", 19 * 65535 + 10, 19, 20, 20, "0"},
      {"20 blocks", 20 * 65535, 20, 20, 10, "64"},
      {"39 blocks and a bit", 39 * 65535 + 2048, 39, 40, 14, "2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing_logcapture::LogCapture logs;
    std::string doc = RandomDocument(static_cast<size_t>(tc.size));
    std::string got;
    size_t blocks = 0;
    // A document that ends exactly on a block boundary has no short last block; its end is found
    // by one more read that yields nothing, and no empty block is sent for it.
    chunkedTransfer t{std::make_shared<kit::StringReader>(doc), tc.size, 65535,
                      [&](std::string_view b) {
                        got.append(b);
                        blocks++;
                        return kit::Error();
                      },
                      0ms};
    EXPECT_EQ(t.totalChunks(), tc.totalChunks);
    ASSERT_FALSE(t.execute(kit::Context::Background()));
    EXPECT_EQ(got, doc);
    EXPECT_EQ(blocks, tc.blocks);
    EXPECT_EQ(logs.Count("Sending data chunk(s)..."), tc.pauses);
    std::optional<testing_logcapture::Line> last;
    for (const auto& l : logs.Lines()) {
      // Overwritten on each match, so the last paused block remains. With 20 blocks that is block
      // 18, a full one, which is why 64 is expected there.
      if (l.message == "Sending data chunk(s)...") last = l;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Field("readSizeKiB"), tc.lastKiB);
    auto done = logs.Find("Data transfer completed.");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Field("fileSize"), std::to_string(tc.size));
    EXPECT_EQ(done->Field("totalChunks"), std::to_string(tc.totalChunks));
  }

  // A read error and a send error end the loop with that error.
  class failing : public kit::Reader {
    kit::IoResult Read(std::span<char>) override { return {0, kit::Error::New("disk gone")}; }
  };
  // The reader fails before it has given a byte, so nothing reaches send, and the error comes back
  // as it is, without added text.
  chunkedTransfer bad{std::make_shared<failing>(), 10, 65535, [](std::string_view) { return kit::Error(); }, 0ms};
  EXPECT_EQ(bad.execute(kit::Context::Background()).Text(), "disk gone");
  // Blocks of 4 bytes would split this document into three, but the first refusal ends the loop
  // and the rest is not read.
  chunkedTransfer refused{std::make_shared<kit::StringReader>("0123456789"), 10, 4,
                          [](std::string_view) { return kit::Error::New("channel closed"); }, 0ms};
  EXPECT_EQ(refused.execute(kit::Context::Background()).Text(), "channel closed");
}

// Builds a token of three segments from its claims and header; mind the order, claims first. The
// signature is a dummy, which works because the parsing does not check it.
std::string token(std::string_view claims, std::string_view header) {
  return kit::jwt::EncodeBase64URL(header) + "." + kit::jwt::EncodeBase64URL(claims) + ".sig";
}

TEST(Tokens, IDsExpiryAndErrors) {
  // The two IDs are read from the header and the two times from the claims. 1700003600 is 23:13:20
  // UTC on 14 November 2023, and the expiry format drops the seconds.
  auto id = parseToken(token(R"({"iat":1700000000,"exp":1700003600})", R"({"alg":"HS256","srv":"s1","org":"o1"})"));
  ASSERT_FALSE(id.err) << id.err.Text();
  EXPECT_EQ(id.value.serverID, "s1");
  EXPECT_EQ(id.value.orgID, "o1");
  EXPECT_EQ(FormatExpiry(*id.value.expiresAt), "2023-11-14T23:13Z");
  // An srv that is a number and not a string counts as absent and is no error, and missing times
  // print as the zero time.
  auto bare = parseToken(token(R"({})", R"({"alg":"HS256","srv":5})"));
  ASSERT_FALSE(bare.err);
  EXPECT_EQ(bare.value.serverID, "");
  EXPECT_EQ(bare.value.String(),
            "serverID=, orgID=, issuedAt=0001-01-01 00:00:00 +0000 UTC, expiresAt=0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(parseToken("nope").err.Text(), "JWT parse error: token contains an invalid number of segments");
  EXPECT_EQ(parseToken(token(R"({"exp":"soon"})", R"({"alg":"HS256"})")).err.Text(),
            "JWT parse error: invalid type for claim: exp");

  struct Case {
    std::string token;
    std::string want;  // the expiry, "none", or the error
  } cases[] = {
      {token(R"({"exp":1700003600})", R"({"alg":"HS256"})"), "2023-11-14T23:13Z"},
      {token(R"({"exp":0})", R"({"alg":"HS256"})"), "none"},
      {token(R"({"sub":"x"})", R"({"alg":"HS256"})"), "none"},
      {token(R"({"exp":"later"})", R"({"alg":"HS256"})"), "token missing standard claims"},
      {"a.b", "token contains an invalid number of segments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // Three outcomes are folded into one text: an error, an expiry, or none. An exp of 0 counts as
    // no expiry, just like a missing one, while an exp of the wrong type is an error. Its text
    // differs from the one that parseToken gives for the same mistake.
    auto got = parseTokenExpiry(c.token);
    std::string text = got.err ? got.err.Text() : (got.value ? FormatExpiry(*got.value) : "none");
    EXPECT_EQ(text, c.want);
  }
}

TEST(Builder, TokenChoiceAndConnectErrors) {
  ClientBuilder b("v", {}, kit::Context::Background(), "");
  EXPECT_EQ(b.authToken().err.Text(), "a share token or print token from Nimbra Cloud Print is required");
  b.shareToken = "share";
  EXPECT_EQ(b.authToken().value, "share");
  // The share token is still set here, so this shows that a print token takes precedence when both
  // are present.
  b.opts.PrintToken = "print";
  EXPECT_EQ(b.authToken().value, "print");

  // A 401 while connecting is turned into an expired link, and the API layer must still recognise
  // it through the wrapping. Another error, as in the last case, keeps its own text behind the
  // common prefix.
  auto expired = ClientBuilder::mapConnectError(kit::Error::New("error creating client session: 401 Unauthorized"));
  EXPECT_EQ(expired.Text(), "failed to connect to Nimbra Print: link has expired");
  auto apiErr = ::client::api::nimbra::NewError(expired);
  ASSERT_TRUE(apiErr);
  EXPECT_TRUE(apiErr->IsLinkExpiredError());
  auto other = ClientBuilder::mapConnectError(kit::Error::New("connection did not get established"));
  EXPECT_EQ(other.Text(), "failed to connect to Nimbra Print: connection did not get established");
}

TEST(Channels, AnEndedWaitClosesTheChannelWhenItOpens) {
  testing_logcapture::LogCapture logs;
  auto pair = testing_peerpair::Connect(kit::Context::Background());
  ASSERT_FALSE(pair.err) << pair.err.Text();
  // The context has ended before the wait begins, so the wait gives up although the channel may
  // open a moment later. Nobody would use or close that channel then; the log lines polled for
  // below show that it is closed once it opens.
  auto [ended, cancel] = kit::Context::Background().WithCancel();
  cancel();
  auto late = pair.value.offerer->CreateDataChannel("LATE");
  ASSERT_FALSE(late.err);
  EXPECT_FALSE(waitForChannelReady(ended, late.value));
  EXPECT_TRUE(testing_peerpair::WaitFor([&] {
    auto l = logs.Find("Data-channel cancellation requested...");
    return l && l->Field("datachannel") == "LATE" && logs.Find("DataChannel closed.");
  }));
}

}  // namespace
}  // namespace cloud::nimbracloudprint
