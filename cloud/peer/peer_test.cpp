/*
 * Runs real peers against each other inside one process and checks what callers see: returned
 * errors, callback order, log lines, counters and released resources. Most connected tests get a
 * ready pair and channel from the peerpair helpers, while the handshake test passes offer, answer
 * and candidates by hand. Callbacks arrive on a peer's own event thread, so they write into
 * atomics, locked vectors or Chan queues, and the test thread waits on those before it checks
 * them. The channel tests share a fixture that copies every message reaching the remote end into
 * one queue, where wire-level pieces can be compared with reassembled transfers.
 */
#include "cloud/peer/peer.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "cloud/peer/sdptext.hpp"
#include "kit/base/chan.hpp"
#include "kit/base64/base64.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/peerpair/peerpair.hpp"

namespace cloud::peer {
namespace {

using namespace std::chrono_literals;
using testing_peerpair::WaitFor;

// Upper bound for steps that need a handshake, a transfer or a remote close; it limits a failing
// run and is not an expected duration.
constexpr auto kWait = 15s;

// The fixed seed gives the same bytes on every run, so a failure can be repeated. The bytes are
// close to random and gain nothing from gzip, which the compression test relies on.
std::string Noise(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The default keepAlive of -1 switches the idle monitor off, so a slow test is not closed under
// its own feet. A failed Create is recorded here without stopping the test, which is why callers
// check the returned pointer before using it.
std::shared_ptr<Peer> NewPeer(
    Peer::CandidateCallback cb = [](const std::string&) {}, kit::Duration keepAlive = kit::Duration(-1),
    kit::Duration interval = {}, Options options = testing_peerpair::LoopbackOptions()) {
  auto p = Peer::Create(kit::Context::Background(), std::move(cb), testing_peerpair::LoopbackServers(), keepAlive,
                        interval, options);
  EXPECT_TRUE(p.Ok()) << p.err.Text();
  return p.value;
}

TEST(Peer, CreateNeedsAServer) {
  auto p = Peer::Create(kit::Context::Background(), nullptr, {}, {}, {});
  EXPECT_EQ(p.err.Text(), "require at least one ICE server in iceConfig.Servers");
  EXPECT_FALSE(p.value);
}

TEST(Peer, ICEServerCredentialsStayOutOfTheLog) {
  testing_logcapture::LogCapture logs;
  // The password contains a colon and an at sign, which separate the parts of a URL's user info,
  // so a server URL built from it has to escape them. Nothing needs to listen on these ports, as
  // the test goes no further than an offer.
  std::vector<ice::RTCICEServer> servers = {
      {{"stun:127.0.0.1:9", "stuns:127.0.0.1:9"}, "", ""},
      {{"turn:127.0.0.1:9?transport=udp", "turns:127.0.0.1:9"}, "alice", "s3cret:pass@word"},
  };
  auto p = Peer::Create(
      kit::Context::Background(), [](const std::string&) {}, servers, kit::Duration(-1), {},
      testing_peerpair::LoopbackOptions());
  ASSERT_TRUE(p.Ok()) << p.err.Text();
  // Made before the log is searched, so that the search for the password also covers what is
  // logged while the offer is created.
  auto offer = p.value->CreateOffer();
  ASSERT_TRUE(offer.Ok()) << offer.err.Text();
  auto created = logs.Find("Peer created.");
  ASSERT_TRUE(created);
  // The user name may be logged; only the password has to stay out.
  EXPECT_NE(created->Field("servers")->find("alice"), std::string::npos);
  EXPECT_EQ(logs.AllText().find("s3cret"), std::string::npos);
  // The stack has no secure STUN; that URL is left out and said so.
  EXPECT_EQ(logs.Find("ICE server URL not used.")->Field("iceURL"), "stuns:127.0.0.1:9");
  // A kit::Error reads as true when it holds an error, so EXPECT_FALSE on a call means that it
  // succeeded.
  EXPECT_FALSE(p.value->Close());
}

TEST(Peer, FailuresBeforeConnecting) {
  testing_logcapture::LogCapture logs;
  auto peer = NewPeer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(logs.Count("Idle-keep alive disabled by configuration"), 1u);
  EXPECT_FALSE(peer->IsConnected());
  // No candidate pair can be nominated before descriptions are exchanged, so both lookups report
  // an error and not an empty result.
  EXPECT_EQ(peer->FindNominatedLocalCandidateStats().err.Text(), "unable to get nominated candidateID");
  EXPECT_EQ(peer->FindNominatedRemoteCandidateStats().err.Text(), "unable to get nominated candidateID");

  EXPECT_TRUE(peer->AddCandidate("no json"));
  EXPECT_EQ(logs.Count("Unable to deserialise candidate to struct."), 1u);
  // Well-formed, but there is no remote description to add it to.
  EXPECT_TRUE(peer->AddCandidate(R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 5 typ host","sdpMLineIndex":0})"));

  // The blank and the exclamation mark are outside the Base64 alphabet, so this fails at decoding,
  // before any description reaches the stack.
  EXPECT_TRUE(peer->ProvideAnswer("not base64!"));
  EXPECT_EQ(logs.Count("Unable to decode answer."), 1u);
  EXPECT_TRUE(peer->CreateAnswer("not base64!").err);
  EXPECT_EQ(logs.Count("Unable to decode offer."), 1u);
  // This text decodes well and fails one stage later, because a description of type answer is
  // applied where an offer is due. The separate log line tells the two stages apart.
  EXPECT_TRUE(peer->CreateAnswer(internal::EncodeDescription({"answer", "v=0\r\n"}).value).err);
  EXPECT_EQ(logs.Count("Unable to update remote session description with offer."), 1u);

  // Two closes must give one callback. The callback runs on the event thread, so the count is
  // waited for and not read straight after Close.
  std::atomic<int> closes{0};
  peer->OnClose([&] { ++closes; });
  EXPECT_FALSE(peer->Close());
  EXPECT_FALSE(peer->Close());
  EXPECT_TRUE(WaitFor([&] { return closes.load() == 1; }));
  EXPECT_FALSE(peer->IsConnected());
  EXPECT_TRUE(peer->CreateOffer().err);
  EXPECT_TRUE(peer->CreateDataChannel("X").err);
}

TEST(Peer, HandshakeThroughTextsConnectsAndCloses) {
  testing_logcapture::LogCapture logs;
  auto toB = std::make_shared<testing_peerpair::CandidateRelay>();
  auto toA = std::make_shared<testing_peerpair::CandidateRelay>();
  // Guards candidatesOfA, which the candidate callback fills from another thread and may still
  // extend while the test reads it.
  std::mutex mu;
  std::vector<std::string> candidatesOfA;
  // UDP here (the production path); the channel tests run over TCP.
  auto udp = testing_peerpair::LoopbackOptions();
  udp.udp = true;
  udp.tcp = false;
  auto a = NewPeer(
      [&](const std::string& c) {
        {
          // The inner scope releases the lock before the candidate is passed on, so the relay
          // never runs under it.
          std::lock_guard lock(mu);
          candidatesOfA.push_back(c);
        }
        toB->Push(c);
      },
      kit::Duration(-1), {}, udp);
  auto b = NewPeer([&](const std::string& c) { toA->Push(c); }, kit::Duration(-1), {}, udp);
  ASSERT_TRUE(a && b);
  std::mutex orderMu;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    std::lock_guard lock(orderMu);
    order.push_back(std::move(what));
  };
  // Two callbacks for one event show that registration order is kept. All of them are in place
  // before the offer, so no event of the handshake can precede them.
  a->OnConnect([&] { record("connect 1"); });
  a->OnConnect([&] { record("connect 2"); });
  a->OnConnectFailed([&] { record("failed"); });
  a->OnDisconnect([&] { record("disconnect"); });
  a->OnClose([&] { record("close"); });

  auto offer = a->CreateOffer();
  ASSERT_TRUE(offer.Ok()) << offer.err.Text();
  auto answer = b->CreateAnswer(offer.value);
  ASSERT_TRUE(answer.Ok()) << answer.err.Text();
  // Only now has b applied the offer. A candidate added without a remote description is refused,
  // so the relay is opened towards b after CreateAnswer, and towards a after ProvideAnswer.
  toB->Open(b);
  // The type is read without regard to case.
  auto desc = internal::DecodeDescription(answer.value);
  ASSERT_TRUE(desc.Ok());
  EXPECT_EQ(desc.value.type, "answer");
  // The answer is unpacked, given an upper-case type and packed again; its SDP stays as b wrote
  // it, so nothing but the type can make ProvideAnswer fail.
  auto raw = kit::jsonutil::ParseOrThrow(kit::base64::DecodeStd(answer.value).value);
  raw["type"] = "ANSWER";
  ASSERT_FALSE(a->ProvideAnswer(kit::base64::EncodeStd(kit::jsonutil::Text(raw))));
  toA->Open(a);

  ASSERT_TRUE(WaitFor([&] { return a->IsConnected() && b->IsConnected(); }, kWait));
  // IsConnected can turn true before the event thread has run both connect callbacks. Without this
  // wait the close below could mix with them.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(orderMu);
    return order.size() == 2;
  }));
  EXPECT_TRUE(toA->Errors().empty());
  EXPECT_TRUE(toB->Errors().empty());
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(candidatesOfA.empty());
    for (const auto& c : candidatesOfA) {
      SCOPED_TRACE(c);
      auto j = kit::jsonutil::ParseOrThrow(c);
      EXPECT_TRUE(j["candidate"].get<std::string>().starts_with("candidate:"));
      // A session with data channels alone has a single media section, so the index is 0. The user
      // name fragment is present but empty, and sdpMid is left out altogether.
      EXPECT_EQ(j["sdpMLineIndex"], 0);
      EXPECT_EQ(j["usernameFragment"], "");
      EXPECT_FALSE(j.contains("sdpMid"));
      // TCP is switched off in the options, so a candidate with another transport would mean that
      // the setting was not applied.
      EXPECT_NE(j["candidate"].get<std::string>().find(" UDP "), std::string::npos);
    }
  }
  // Each side is asked for both ends of the pair, which makes four lookups; over loopback they
  // must all give the same text.
  for (auto* side : {&a, &b}) {
    for (bool local : {true, false}) {
      auto stats = local ? (*side)->FindNominatedLocalCandidateStats() : (*side)->FindNominatedRemoteCandidateStats();
      ASSERT_TRUE(stats.Ok()) << stats.err.Text();
      EXPECT_EQ(stats.value.String(), "IP: 127.0.0.1, protocol: host, type: host");
    }
  }
  auto changed = logs.Find("Peer connection state changed.");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Field("state"), "connecting");

  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(a->IsConnected());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(orderMu);
    return order.size() == 3;
  }));
  {
    std::lock_guard lock(orderMu);
    // The exact list also shows what did not run: a close by the user reports neither a failure
    // nor a disconnect.
    EXPECT_EQ(order, (std::vector<std::string>{"connect 1", "connect 2", "close"}));
  }
  // Registered after the close: runs once all the same.
  a->OnClose([&] { record("late close"); });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(orderMu);
    return order.size() == 4;
  }));
  auto closed = logs.Find("Peer closed.");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->Field("transportBytesSent"));
  EXPECT_TRUE(closed->Field("transportBytesReceived"));
  EXPECT_FALSE(a->Close());
}

// Gives every SCTP transport the same association number, as two sessions of
// one process now and then draw. Runs before the peer's own handlers.
gboolean DrawTheSameNumber(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  // The element-added signal passes the bin as its first parameter and the new child as its
  // second.
  auto* child = GST_ELEMENT(g_value_get_object(&params[1]));
  GstElementFactory* f = gst_element_get_factory(child);
  // An element made without a factory yields an empty name, which matches neither kind and is left
  // alone.
  std::string kind = f ? GST_OBJECT_NAME(f) : "";
  if (kind == "sctpdec" || kind == "sctpenc") g_object_set(child, "sctp-association-id", 4242u, nullptr);
  // TRUE keeps the hook installed. FALSE would remove it after the first element, and the later
  // transports would draw their own numbers.
  return TRUE;
}

TEST(Peer, SessionsWhoseTransportsDrawTheSameNumberBothOpenChannels) {
  // GStreamer has to be initialised before its types are used, and this test may be the first in
  // the process to touch it.
  gst_init(nullptr, nullptr);
  // A signal exists only once its class has been initialised. Taking and dropping a class
  // reference forces that; otherwise the lookup gives 0 when no bin has been made yet.
  g_type_class_unref(g_type_class_ref(GST_TYPE_BIN));
  guint added = g_signal_lookup("element-added", GST_TYPE_BIN);
  // An emission hook applies to every bin in the process, not to one peer, so it must be removed
  // again before other tests build their pipelines.
  gulong hook = g_signal_add_emission_hook(added, 0, DrawTheSameNumber, nullptr, nullptr);
  std::vector<testing_peerpair::Pair> pairs;
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    auto pair = testing_peerpair::Connect(kit::Context::Background());
    ASSERT_TRUE(pair.Ok()) << pair.err.Text();
    // Keeps the first session alive while the second is set up. Without that the equal numbers
    // would never be in use at the same time.
    pairs.push_back(pair.value);
    auto ch = testing_peerpair::OpenChannel(pairs.back(), "JOB", 10s);
    EXPECT_TRUE(ch.Ok()) << ch.err.Text();
  }
  g_signal_remove_emission_hook(added, hook);
  for (auto& p : pairs) {
    EXPECT_FALSE(p.offerer->Close());
    EXPECT_FALSE(p.answerer->Close());
  }
}

TEST(Peer, CallbacksThatHoldThePeerLetItGoOnceClosed) {
  auto peer = NewPeer();
  ASSERT_TRUE(peer);
  // Each callback below holds the peer that stores it, a cycle that reference counting cannot
  // free. The weak pointer expires only if closing drops the stored callbacks, even those that
  // never ran.
  std::weak_ptr<Peer> watch = peer;
  peer->OnConnect([peer] {});
  peer->OnDataChannel([peer](const std::shared_ptr<DataChannel>&) {});
  peer->OnClose([peer] {});
  EXPECT_FALSE(peer->Close());
  peer.reset();
  EXPECT_TRUE(WaitFor([&] { return watch.expired(); }));
}

TEST(Peer, IdleMonitorClosesAnUnusedPeer) {
  testing_logcapture::LogCapture logs;
  // A limit of 30 ms looked at every 5 ms leaves kWait ample room even on a slow machine.
  auto peer = NewPeer([](const std::string&) {}, 30ms, 5ms);
  ASSERT_TRUE(peer);
  std::atomic<bool> closed{false};
  peer->OnClose([&] { closed = true; });
  ASSERT_TRUE(WaitFor([&] { return closed.load(); }, kWait));
  auto start = logs.Find("Starting idle keep alive monitor...");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Field("interval"), "5ms");
  EXPECT_EQ(start->Field("keepalive"), "30ms");
  // Waited for on its own, since the close callback can run before the monitor has written this
  // line.
  ASSERT_TRUE(WaitFor([&] { return logs.Count("Closed idle peer connection.") == 1; }));
  // Zero selects the defaults.
  auto defaults = NewPeer([](const std::string&) {}, {}, {});
  ASSERT_TRUE(defaults);
  auto lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  // Searched from the end, because the first peer logged the same message with 5ms and 30ms and
  // the line wanted here is the newest.
  auto last = std::find_if(lines.rbegin(), lines.rend(),
                           [](const auto& l) { return l.message == "Starting idle keep alive monitor..."; });
  ASSERT_NE(last, lines.rend());
  EXPECT_EQ(last->Field("interval"), "30s");
  EXPECT_EQ(last->Field("keepalive"), "2m0s");
  EXPECT_TRUE(logs.Find("Closed idle peer connection.")->Field("lastUsed"));
  // The monitor has already closed this peer, so this is a second close and must still succeed.
  EXPECT_FALSE(peer->Close());
}

// A connected pair with one channel open on both ends.
class ChannelTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes googletest skip the test body, so the tests may use the pair and
  // both channels without checking them again.
  void SetUp() override {
    auto pair = testing_peerpair::Connect(kit::Context::Background());
    ASSERT_TRUE(pair.Ok()) << pair.err.Text();
    pair_ = pair.value;
    auto ch = testing_peerpair::OpenChannel(pair_, "JOB");
    ASSERT_TRUE(ch.Ok()) << ch.err.Text();
    local_ = ch.value.local;
    remote_ = ch.value.remote;
    // Runs on the event thread, hence TrySend, which does not hold that thread up. This callback
    // stays registered beside those the tests add, so plain_ also sees the single pieces of
    // chunked transfers.
    remote_->OnMessage([this](const Msg& m) { plain_.TrySend(m); });
  }

  // Waits up to kWait for each message, not for all together, and returns fewer than n when one
  // stays away. Callers therefore check the size before they index.
  std::vector<Msg> TakePlain(size_t n) {
    std::vector<Msg> out;
    while (out.size() < n) {
      auto m = plain_.RecvFor(kWait);
      if (!m) break;
      out.push_back(*m);
    }
    return out;
  }

  // Declared first, so it is built before the pair and destroyed after it, and the lines logged
  // during SetUp are captured too.
  testing_logcapture::LogCapture logs_;
  testing_peerpair::Pair pair_;
  std::shared_ptr<DataChannel> local_, remote_;
  kit::Chan<Msg> plain_{1024};
};

TEST_F(ChannelTest, PlainMessagesCompressionAndCounters) {
  EXPECT_EQ(local_->Label(), "JOB");
  EXPECT_EQ(remote_->Label(), "JOB");
  EXPECT_EQ(local_->ID(), remote_->ID());

  std::string compressible(20000, 'x');
  std::string noise = Noise(5000);
  // The first three bytes are a valid gzip start, so the receiver tries to inflate. The next byte,
  // the flags, is then 'n' or 0x6e; its bits 0x60 are reserved, which gives the unknown header
  // flags error expected below. The explicit length 3 keeps the prefix exact.
  std::string badGzip = std::string("\x1f\x8b\x08", 3) + "not really";
  ASSERT_FALSE(local_->SendString("hello"));
  // Only the two magic bytes, too short for a gzip header: it must arrive unchanged and not as a
  // failed inflation.
  ASSERT_FALSE(local_->SendBinary(std::string("\x1f\x8b", 2)));
  ASSERT_FALSE(local_->SendBinary(badGzip));
  // Switched on only now, so the hand-made bytes above went out as they are, and the receiver
  // judged them by content alone.
  local_->UseCompression(true);
  ASSERT_FALSE(local_->SendBinary(compressible));
  ASSERT_FALSE(local_->SendBinary(noise));

  auto got = TakePlain(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0].IsString());
  EXPECT_EQ(got[0].String().value, "hello");
  EXPECT_EQ(got[1].Binary(), std::string("\x1f\x8b", 2));
  EXPECT_FALSE(got[1].IsCompressed());
  // What cannot be inflated reaches the callbacks as an error, never as gzip bytes.
  EXPECT_TRUE(got[2].IsError());
  EXPECT_TRUE(got[2].IsCompressed());
  EXPECT_EQ(got[2].AsError().Text(),
            "peer has signalled an error: failed to decompress data message: gzip: unknown header flags set");
  EXPECT_EQ(logs_.Count("DataChannel message decompression error."), 1u);
  EXPECT_FALSE(got[3].IsString());
  EXPECT_TRUE(got[3].IsCompressed());
  EXPECT_EQ(got[3].Binary(), compressible);
  // Compression was on for this message, yet it arrives plain, because noise does not shrink.
  EXPECT_FALSE(got[4].IsCompressed());
  EXPECT_EQ(got[4].Binary(), noise);

  auto sent = local_->SentStats();
  // ByteCount counts payloads before compression: 5 + 2 + 13 + 20000 + 5000 = 25020.
  EXPECT_EQ(sent.ByteCount, 5 + 2 + badGzip.size() + compressible.size() + noise.size());
  // All messages but the run of 'x' went out at full size, 5020 bytes together. What is left after
  // subtracting them is the compressed size of those 20000 bytes.
  uint64_t compressedLen = sent.CompressedByteCount - (5 + 2 + badGzip.size() + noise.size());
  EXPECT_LT(compressedLen, 1000u);
  auto recv = remote_->ReceivedStats();
  // On the receiving side the two counters swap roles: ByteCount holds what came over the wire and
  // CompressedByteCount the size after inflation. The message that could not be inflated counts 13
  // bytes in both.
  EXPECT_EQ(recv.ByteCount, sent.CompressedByteCount);
  EXPECT_EQ(recv.CompressedByteCount, sent.ByteCount);
  EXPECT_EQ(sent.String(),
            kit::Sprintf("ByteCount: %d, CompressedByteCount: %d", sent.ByteCount, sent.CompressedByteCount));

  // The stack cannot carry empty messages: an empty text goes as one blank,
  // an empty binary message is refused, and the channel stays usable.
  EXPECT_TRUE(local_->SendBinary(""));
  ASSERT_FALSE(local_->SendString(""));
  ASSERT_FALSE(local_->SendString("after"));
  auto more = TakePlain(2);
  ASSERT_EQ(more.size(), 2u);
  // The blank comes first in the queue, so the refused binary message put nothing on the wire.
  EXPECT_EQ(more[0].String().value, " ");
  EXPECT_EQ(more[1].String().value, "after");
}

TEST_F(ChannelTest, ChunkedTransfers) {
  kit::Chan<Msg> whole(64);
  // The queue whole receives reassembled transfers, while plain_ goes on receiving every piece and
  // the end mark.
  remote_->OnChunkedMessage([&](const Msg& m) { whole.TrySend(m); });
  std::string big = Noise(150000);
  struct Case {
    const char* name;
    int chunkSize;
    bool compress;
    std::string payload;
    bool asError;
    // Pieces are full until the remainder: 150000 bytes at 65535 give 65535, 65535 and 18930.
    // Compressed pieces are listed at their inflated size. The error piece is 6 bytes longer than
    // its 12-byte text, and the reassembled message holds the text alone.
    std::vector<size_t> wire;  // sizes of the binary messages, then "FINISH"
  } cases[] = {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the stack's SCTP reader falls so far behind that
    // large bursts sit in its zero-window back-off for tens of seconds.
    {"three chunks", 16384, false, big.substr(0, 40000), false, {16384, 16384, 7232}},
#else
    {"default chunk size", kDefaultChunkSize, false, big, false, {65535, 65535, 18930}},
#endif
    {"exactly one chunk", 1000, false, std::string(1000, 'a'), false, {1000}},
    {"one byte more", 1000, false, std::string(1001, 'a'), false, {1000, 1}},
    {"empty payload (its empty piece stays off the wire)", kDefaultChunkSize, false, "", false, {}},
    {"compressed chunks", 4000, true, std::string(10000, 'c'), false, {4000, 4000, 2000}},
    {"error transfer", kDefaultChunkSize, false, "out of paper", true, {18}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(local_->UseChunkSize(c.chunkSize));
    local_->UseCompression(c.compress);
    if (c.asError) {
      ASSERT_FALSE(local_->SendError(c.payload));
    } else {
      auto n = local_->SendBinaryChunked(c.payload, true);
      ASSERT_FALSE(n.err) << n.err.Text();
      // The returned count leaves out the end mark. An empty payload still counts as one chunk
      // although its wire list is empty, hence the lower bound of 1.
      EXPECT_EQ(n.value, std::max<int>(1, static_cast<int>(c.wire.size())));
    }
    // One more than the binary pieces, for the end mark. Taking it also empties plain_, so the
    // next case starts with its own first piece.
    auto got = TakePlain(c.wire.size() + 1);
    ASSERT_EQ(got.size(), c.wire.size() + 1);
    for (size_t i = 0; i < c.wire.size(); ++i) {
      EXPECT_FALSE(got[i].IsString());
      EXPECT_EQ(got[i].Binary().size(), c.wire[i]);
      EXPECT_EQ(got[i].IsCompressed(), c.compress);
    }
    EXPECT_TRUE(got.back().IsEndChunk());
    auto m = whole.RecvFor(kWait);
    ASSERT_TRUE(m);
    if (c.asError) {
      EXPECT_TRUE(m->IsError());
      EXPECT_EQ(m->Binary(), c.payload);
      EXPECT_EQ(m->AsError().Text(), "peer has signalled an error: out of paper");
    } else {
      EXPECT_FALSE(m->IsError());
      EXPECT_FALSE(m->IsString());
      EXPECT_EQ(m->Binary(), c.payload);
    }
  }
  EXPECT_TRUE(logs_.Find("Sent transfer over DataChannel."));
  EXPECT_EQ(logs_.Find("Peer signalled an error over DataChannel.")->Field("msg"), "out of paper");

  // Only a terminated transfer is delivered.
  auto n = local_->SendBinaryChunked("no end", false);
  EXPECT_EQ(n.value, 1);
  // Seeing the piece in plain_ shows that it came across, so the empty queue below is not due to a
  // lost message.
  ASSERT_EQ(TakePlain(1).size(), 1u);
  EXPECT_FALSE(whole.TryRecv());
}

TEST_F(ChannelTest, ReassemblyLimitAndStrayText) {
  kit::Chan<Msg> whole(64);
  // With chunks of 500 the buffer holds 500, then 1000, which the limit still allows. The third
  // chunk would make 1500, so the error is delivered and the first 1500 bytes are gone. The last
  // two chunks make exactly 1000 and pass as a transfer of their own.
  remote_->OnChunkedMessageWithLimit([&](const Msg& m) { whole.TrySend(m); }, 1000);
  ASSERT_FALSE(local_->UseChunkSize(500));
  std::string payload = Noise(2500);
  ASSERT_FALSE(local_->SendBinaryChunked(payload, true).err);
  auto overflow = whole.RecvFor(kWait);
  ASSERT_TRUE(overflow);
  EXPECT_EQ(overflow->AsError().Text(),
            "peer has signalled an error: exceeded max buffer limit for chunking: 1000 bytes");
  // The chunks after the overflow arrive as a new, shorter transfer.
  auto rest = whole.RecvFor(kWait);
  ASSERT_TRUE(rest);
  EXPECT_FALSE(rest->IsError());
  EXPECT_EQ(rest->Binary(), payload.substr(1500));

  // These bytes wait in the reassembly buffer. The end mark is case-sensitive, so "finish" is
  // stray text: it reports an error and discards the buffer, and the real mark that follows ends
  // an empty transfer.
  ASSERT_FALSE(local_->SendBinary("buffered"));
  ASSERT_FALSE(local_->SendString("finish"));
  auto stray = whole.RecvFor(kWait);
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->AsError().Text(), "peer has signalled an error: unexpected string chunk data");
  EXPECT_EQ(logs_.Find("Peer sent unexpected string data chunk")->Field("msg"), "finish");
  ASSERT_FALSE(local_->SendString("FINISH"));
  auto empty = whole.RecvFor(kWait);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->IsError());
  EXPECT_EQ(empty->Binary(), "");

  // The accepted range is 1 to 65535. A refused value leaves the size set earlier, 500, in force.
  for (int bad : {0, 65536, -1}) {
    EXPECT_EQ(local_->UseChunkSize(bad).Text(), kit::Sprintf("invalid chunk size: %d", bad));
    EXPECT_EQ(local_->ChunkSize(), 500);
  }
}

TEST_F(ChannelTest, OpenAndCloseReachLateAndEarlyCallbacks) {
  // Registered after the channel opened: runs once all the same.
  std::atomic<int> lateOpen{0};
  local_->OnOpen([&] { ++lateOpen; });
  std::atomic<int> localClosed{0}, remoteClosed{0};
  local_->OnClose([&] { ++localClosed; });
  remote_->OnClose([&] { ++remoteClosed; });
  ASSERT_TRUE(WaitFor([&] { return lateOpen.load() == 1; }));
  // The message callback below holds the channel that stores it, so the weak pointer can expire
  // only after the close has released that callback.
  std::weak_ptr<DataChannel> watch = local_;
  local_->OnMessage([dc = local_](const Msg&) {});
  ASSERT_FALSE(local_->Close());
  ASSERT_TRUE(WaitFor([&] { return localClosed.load() == 1 && remoteClosed.load() == 1; }, kWait));
  EXPECT_TRUE(local_->SendString("after close"));
  EXPECT_EQ(logs_.Count("Unable to send string message."), 1u);
  std::atomic<int> lateClose{0};
  local_->OnClose([&] { ++lateClose; });
  ASSERT_TRUE(WaitFor([&] { return lateClose.load() == 1; }));
  // Checked again at the end: closing must not run the open callback a second time.
  EXPECT_EQ(lateOpen.load(), 1);
  // Once closed, a callback that holds the channel no longer keeps it.
  local_.reset();
  EXPECT_TRUE(WaitFor([&] { return watch.expired(); }));
}

TEST_F(ChannelTest, PeerClosedFromItsOwnCallback) {
  // The answerer is closed and dropped by a callback running on its own event thread.
  std::atomic<bool> peerClosed{false}, channelClosed{false};
  pair_.answerer->OnClose([&] { peerClosed = true; });
  remote_->OnClose([&] { channelClosed = true; });
  // The extra level of pointer lets the callback empty the holder, although its own captures are
  // const, and makes copies of the callback share one reference to the peer.
  auto holder = std::make_shared<std::shared_ptr<Peer>>(pair_.answerer);
  // From here on the holder has the test's only reference to the answerer.
  pair_.answerer.reset();
  remote_->OnMessage([holder](const Msg& m) {
    if (m.IsString() && m.Binary() == "close") {
      EXPECT_FALSE((*holder)->Close());
      // May drop the last reference, so the peer can be destroyed on its own event thread; a
      // teardown that waited for that thread to end would then never finish.
      holder->reset();
    }
  });
  ASSERT_FALSE(local_->SendString("close"));
  ASSERT_TRUE(WaitFor([&] { return peerClosed.load() && channelClosed.load(); }, kWait));
}

// As a print server does that lets go of a peer once its client has closed
// every channel: the remote side closes its peer off its own threads the
// moment its channel reports closed. Its answering resets still reach us, so
// our close ends with the handshake, not at its linger (5 s).
TEST_F(ChannelTest, ARemoteSideClosedOnceItsChannelsCloseLetsOurCloseEndAtOnce) {
  std::vector<std::shared_ptr<DataChannel>> locals{local_}, remotes{remote_};
  for (const char* label : {"PING", "TOKEN", "PRINTER"}) {
    auto ch = testing_peerpair::OpenChannel(pair_, label);
    ASSERT_FALSE(ch.err) << ch.err.Text();
    locals.push_back(ch.value.local);
    remotes.push_back(ch.value.remote);
  }
  // Starts at 4, JOB and the three channels opened above. fetch_sub returns the value before the
  // subtraction, so only the last channel to close sees 1 and sends the signal.
  auto open = std::make_shared<std::atomic<int>>(static_cast<int>(remotes.size()));
  kit::Chan<bool> allClosed(1);
  for (auto& r : remotes)
    r->OnClose([open, &allClosed] {
      if (open->fetch_sub(1) == 1) allClosed.TrySend(true);
    });
  std::atomic<int> localClosed{0};
  for (auto& l : locals) l->OnClose([&] { ++localClosed; });
  // A thread of its own, because the answerer must not be closed from its callbacks here. It is
  // declared after allClosed, so it is joined before that queue is destroyed.
  std::jthread closer([&allClosed, answerer = pair_.answerer] {
    if (allClosed.RecvFor(kWait)) {
      EXPECT_FALSE(answerer->Close());
    }
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pair_.offerer->Close());
  auto took = std::chrono::steady_clock::now() - start;
  // A bound of 4 s stays clear of the 5 s linger, so a close that ran into the linger cannot pass.
  EXPECT_LT(took, 4s) << "the close waited out its linger for resets that never came";
  // Read without waiting: a close that ended by the handshake implies that all remote channels
  // have already reported closed.
  EXPECT_EQ(open->load(), 0);
  EXPECT_TRUE(WaitFor([&] { return localClosed.load() == static_cast<int>(locals.size()); }, kWait));
}

// Listing /proc/self/fd opens a descriptor that is counted as well. It is in every sample alike,
// so differences are not affected.
size_t countEntries(const char* dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) n++;
  return n;
}

// Threads and open files of the process.
std::pair<size_t, size_t> processUsage() { return {countEntries("/proc/self/task"), countEntries("/proc/self/fd")}; }

// Closing gives back the pipeline's threads and sockets, though the peer,
// its channels and a channel's callbacks are all still held.
TEST(Peer, AClosedPeerStillHeldLetsItsThreadsAndFilesGo) {
  {
    // The process-wide parts (GStreamer's and ours) come up with the first pair.
    auto warm = testing_peerpair::Connect(kit::Context::Background());
    ASSERT_FALSE(warm.err) << warm.err.Text();
    EXPECT_FALSE(warm.value.offerer->Close());
    EXPECT_FALSE(warm.value.answerer->Close());
  }
  // The baseline is taken after the warm-up pair is closed, so threads and files that stay for the
  // life of the process are not blamed on the peers below.
  auto before = processUsage();
  std::vector<testing_peerpair::Pair> held;
  std::vector<std::shared_ptr<DataChannel>> channels;
  for (int i = 0; i < 3; i++) {
    auto pair = testing_peerpair::Connect(kit::Context::Background());
    ASSERT_FALSE(pair.err) << pair.err.Text();
    auto ch = testing_peerpair::OpenChannel(pair.value, "JOB", 10s);
    ASSERT_FALSE(ch.err) << ch.err.Text();
    // Makes the channel hold its peer through a callback, so nothing here can be released by
    // reference counts alone; the close itself has to do it.
    ch.value.local->OnMessage([p = pair.value.offerer](const Msg&) {});
    channels.push_back(ch.value.local);
    channels.push_back(ch.value.remote);
    held.push_back(pair.value);
  }
  auto during = processUsage();
  // Makes sure the count reacts to open peers at all; otherwise the comparison after the close
  // would prove nothing.
  EXPECT_GT(during.first, before.first);
  for (auto& p : held) {
    EXPECT_FALSE(p.offerer->Close());
    EXPECT_FALSE(p.answerer->Close());
  }
  auto after = processUsage();
  EXPECT_TRUE(WaitFor(
      [&] {
        // Stored outside the lambda so that the failure message prints the last sample. Threads
        // may end a little after Close returns, hence the polling and the tolerance of one.
        after = processUsage();
        return after.first <= before.first + 1 && after.second <= before.second + 1;
      },
      10s))
      << "threads " << before.first << " -> " << during.first << " -> " << after.first << ", files " << before.second
      << " -> " << during.second << " -> " << after.second;
  EXPECT_FALSE(held[0].offerer->IsConnected());
  // The channel object outlives its transport, and a late send must return an error.
  EXPECT_TRUE(channels[0]->SendString("late"));
}

// A peer given up by its user fails as one the stack gave up: once, with its
// sends refused as "peer connection failed".
TEST(Peer, FailEndsTheConnectionAsFailedOnce) {
  auto pair = testing_peerpair::Connect(kit::Context::Background());
  ASSERT_FALSE(pair.err) << pair.err.Text();
  auto ch = testing_peerpair::OpenChannel(pair.value, "JOB", 10s);
  ASSERT_FALSE(ch.err) << ch.err.Text();
  // Opening the channel already took SCTP packets in both directions, so a time must be present.
  ASSERT_TRUE(pair.value.offerer->LastReceived());
  std::atomic<int> failed{0};
  pair.value.offerer->OnConnectFailed([&] { failed++; });
  pair.value.offerer->Fail();
  pair.value.offerer->Fail();
  EXPECT_FALSE(pair.value.offerer->IsConnected());
  auto err = ch.value.local->SendString("after");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "peer connection failed");
  EXPECT_TRUE(WaitFor([&] { return failed.load() == 1; }));
  // The wait above ends at the first call. This pause gives a second one, from the repeated Fail,
  // time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(failed.load(), 1);
  // A failed peer still has to be closed, and that close succeeds.
  EXPECT_FALSE(pair.value.offerer->Close());
  EXPECT_FALSE(pair.value.answerer->Close());
}

}  // namespace
}  // namespace cloud::peer
