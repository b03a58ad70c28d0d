#include "cloud/peer/framing.hpp"

#include <gtest/gtest.h>

#include <random>

#include "cloud/peer/sdptext.hpp"
#include "kit/base64/base64.hpp"

namespace cloud::peer::internal {
namespace {

std::string Noise(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Gzip, RoundTripMembersLimitsAndDamage) {
  std::string text(100000, 'a');
  auto gz = Gzip(text, 9);
  ASSERT_TRUE(gz.Ok());
  EXPECT_TRUE(LooksCompressed(gz.value));
  EXPECT_LT(gz.value.size(), 1000u);
  auto back = Gunzip(gz.value, 1 << 20);
  ASSERT_TRUE(back.Ok()) << back.err.Text();
  EXPECT_EQ(back.value, text);

  // Concatenated members read as one stream.
  auto two = Gunzip(Gzip("ab", 9).value + Gzip("cd", 9).value, 100);
  ASSERT_TRUE(two.Ok()) << two.err.Text();
  EXPECT_EQ(two.value, "abcd");

  // The output limit stops a small message that inflates hugely.
  EXPECT_TRUE(Gunzip(gz.value, 99999).err);
  EXPECT_TRUE(Gunzip(gz.value, 100000).Ok());
  EXPECT_EQ(Gunzip(gz.value.substr(0, gz.value.size() - 4), 1 << 20).err, kit::ErrUnexpectedEOF);
  EXPECT_TRUE(Gunzip(gz.value + "junk", 1 << 20).err);
  EXPECT_TRUE(Gunzip(std::string("\x1f\x8b\x08") + "not gzip at all", 1 << 20).err);
}

TEST(DecodeReceived, CompressionIsDetectedByThreeByteSignature) {
  struct Case {
    const char* name;
    bool isString;
    std::string wire;
    std::string data;
    bool compressed;
    bool inflateErr;
  } cases[] = {
      {"plain binary", false, "hello", "hello", false, false},
      {"two signature bytes only", false, "\x1f\x8b", "\x1f\x8b", false, false},
      {"gzip binary", false, Gzip("payload", 9).value, "payload", true, false},
      {"gzip text is inflated too", true, Gzip("text", 9).value, "text", true, false},
      {"signature without gzip", false, std::string("\x1f\x8b\x08garbage"),
       "failed to decompress data message: gzip: unknown header flags set", true, true},
      {"empty", false, "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeReceived(c.isString, c.wire, 1 << 20);
    EXPECT_EQ(d.msg.Binary(), c.data);
    EXPECT_EQ(d.msg.IsCompressed(), c.compressed);
    // A message that cannot be inflated is an error message (a text).
    EXPECT_EQ(d.msg.IsString(), c.isString || c.inflateErr);
    EXPECT_EQ(d.msg.IsError(), c.inflateErr);
    EXPECT_EQ(static_cast<bool>(d.inflateErr), c.inflateErr);
  }
}

TEST(Msg, ErrorsTextsAndTerminator) {
  EXPECT_FALSE(Msg::Bytes("x").AsError());
  EXPECT_EQ(Msg::Failure("disk full").AsError().Text(), "peer has signalled an error: disk full");
  EXPECT_EQ(Msg::Failure("").AsError().Text(), "peer has signalled an error: ");
  EXPECT_EQ(Msg(false, "x", true).AsError().Text(), "peer has signalled an error but provided no details");
  EXPECT_TRUE(Msg::Text("FINISH").IsEndChunk());
  EXPECT_FALSE(Msg::Text("finish").IsEndChunk());
  EXPECT_FALSE(Msg::Bytes("FINISH").IsEndChunk());
  EXPECT_EQ(Msg::Text("t").String().value, "t");
  EXPECT_EQ(Msg::Bytes("b").String().err.Text(), "msg is not string");
  EXPECT_EQ(Msg().Binary(), "");
  // Copies share the bytes, so a kept message stays valid.
  Msg kept;
  {
    Msg m = Msg::Bytes(std::string(1000, 'z'));
    kept = m;
  }
  EXPECT_EQ(kept.Binary(), std::string(1000, 'z'));
}

// What a chunked receiver hands its callback, written compactly: "B:<data>"
// for a transfer, "E:<text>" for an error message.
std::string Show(const Msg& m) { return (m.IsError() ? "E:" : "B:") + m.Binary(); }

TEST(ChunkAssembler, Transfers) {
  struct Case {
    const char* name;
    int64_t limit;
    std::vector<Msg> in;
    std::vector<std::string> out;
  } cases[] = {
      {"chunks joined in order", 100, {Msg::Bytes("ab"), Msg::Bytes("cd"), Msg::Text("FINISH")}, {"B:abcd"}},
      {"terminator alone delivers nothing buffered", 100, {Msg::Text("FINISH")}, {"B:"}},
      {"one empty chunk", 100, {Msg::Bytes(""), Msg::Text("FINISH")}, {"B:"}},
      {"an empty text is an empty chunk", 100, {Msg::Bytes("a"), Msg::Text(""), Msg::Text("FINISH")}, {"B:a"}},
      {"total equal to the limit", 4, {Msg::Bytes("ab"), Msg::Bytes("cd"), Msg::Text("FINISH")}, {"B:abcd"}},
      {"over the limit: error, then a fresh transfer",
       4,
       {Msg::Bytes("abc"), Msg::Bytes("de"), Msg::Bytes("f"), Msg::Text("FINISH")},
       {"E:exceeded max buffer limit for chunking: 4 bytes", "B:f"}},
      {"error transfer", 100, {Msg::Bytes("ERROR:no "), Msg::Bytes("paper"), Msg::Text("FINISH")}, {"E:no paper"}},
      {"error prefix alone", 100, {Msg::Bytes("ERROR:"), Msg::Text("FINISH")}, {"E:"}},
      {"short body is no error", 100, {Msg::Bytes("ERROR"), Msg::Text("FINISH")}, {"B:ERROR"}},
      {"lower-case terminator is stray and drops the buffer",
       100,
       {Msg::Bytes("ab"), Msg::Text("finish"), Msg::Bytes("c"), Msg::Text("FINISH")},
       {"E:unexpected string chunk data", "B:c"}},
      {"a damaged chunk fails its transfer",
       100,
       {Msg::Bytes("ab"), Msg::Failure("failed to decompress data message: EOF"), Msg::Bytes("c"), Msg::Text("FINISH")},
       {"E:failed to decompress data message: EOF", "B:c"}},
      {"negative limit takes only empty chunks",
       -5,
       {Msg::Bytes(""), Msg::Bytes("x"), Msg::Text("FINISH")},
       {"E:exceeded max buffer limit for chunking: 0 bytes", "B:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkAssembler a(c.limit);
    std::vector<std::string> out;
    for (const auto& m : c.in) {
      auto step = a.Feed(m);
      if (step.outcome != ChunkAssembler::Outcome::Buffered) out.push_back(Show(step.deliver));
      EXPECT_LE(a.Buffered(), a.MaxBytes());
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(a.Buffered(), 0u);
  }
}

TEST(ChunkAssembler, DeliveredTransferOutlivesTheNextOne) {
  ChunkAssembler a(1 << 20);
  a.Feed(Msg::Bytes("first"));
  Msg first = a.Feed(Msg::Text("FINISH")).deliver;
  a.Feed(Msg::Bytes("second"));
  EXPECT_EQ(a.Feed(Msg::Text("FINISH")).deliver.Binary(), "second");
  EXPECT_EQ(first.Binary(), "first");
}

TEST(SessionText, DescriptionsAndBase64) {
  auto text = EncodeDescription({"offer", "v=0\r\n"}).value;
  auto raw = kit::base64::DecodeStd(text);
  ASSERT_TRUE(raw.Ok());
  EXPECT_EQ(raw.value, R"({"type":"offer","sdp":"v=0\r\n"})");

  auto upper = DecodeDescription(kit::base64::EncodeStd(R"({"type":"ANSWER","sdp":"v=0"})"));
  ASSERT_TRUE(upper.Ok()) << upper.err.Text();
  EXPECT_EQ(upper.value.type, "answer");
  EXPECT_EQ(upper.value.sdp, "v=0");

  for (const char* bad : {"***", "YQ", "YQ=a", "=AAA"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(kit::base64::DecodeStd(bad).err);
  }
  EXPECT_TRUE(DecodeDescription(kit::base64::EncodeStd("[1]")).err);
  EXPECT_TRUE(DecodeDescription(kit::base64::EncodeStd(R"({"type":"hello","sdp":""})")).err);
  EXPECT_TRUE(DecodeDescription(kit::base64::EncodeStd("{")).err);
  for (size_t n = 0; n < 7; ++n) {
    std::string s = Noise(n, unsigned(n));
    EXPECT_EQ(kit::base64::DecodeStd(kit::base64::EncodeStd(s)).value, s);
  }
  EXPECT_EQ(kit::base64::EncodeStd("ab"), "YWI=");
  EXPECT_EQ(kit::base64::DecodeStd("YW\r\nI=").value, "ab");
}

TEST(SessionText, Candidates) {
  CandidateInit local{"candidate:1 1 UDP 2015364095 127.0.0.1 50910 typ host", std::nullopt, 0, ""};
  EXPECT_EQ(
      EncodeCandidate(local).value,
      R"({"candidate":"candidate:1 1 UDP 2015364095 127.0.0.1 50910 typ host","sdpMLineIndex":0,"usernameFragment":""})");
  EXPECT_TRUE(EncodeCandidate({"candidate:\xff", std::nullopt, 0, ""}).err);
  EXPECT_TRUE(EncodeDescription({"offer", "\xc3"}).err);
  auto full = DecodeCandidate(R"({"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":3,"usernameFragment":"u"})");
  ASSERT_TRUE(full.Ok());
  EXPECT_EQ(full.value.sdpMid, "0");
  EXPECT_EQ(full.value.sdpMLineIndex, 3);
  EXPECT_EQ(full.value.usernameFragment, "u");
  auto bare = DecodeCandidate(R"({"candidate":"c","sdpMid":null})");
  ASSERT_TRUE(bare.Ok());
  EXPECT_FALSE(bare.value.sdpMid);
  EXPECT_FALSE(bare.value.sdpMLineIndex);
  for (const char* bad : {"not json", "[]", R"({"candidate":5})", R"({"sdpMLineIndex":70000})",
                          R"({"sdpMLineIndex":-1})", R"({"sdpMid":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(DecodeCandidate(bad).err);
  }

  struct Line {
    const char* line;
    bool ok;
  } lines[] = {
      {"candidate:1 1 UDP 2015364095 127.0.0.1 50910 typ host", true},
      {"a=candidate:3 1 TCP 1010828287 10.0.0.1 35455 typ host tcptype passive", true},
      {"candidate:5 1 udp 100 203.0.113.9 3478 typ relay raddr 0.0.0.0 rport 0", true},
      {"1 1 UDP 2015364095 127.0.0.1 50910 typ host", false},
      {"candidate:1 1 SCTP 1 127.0.0.1 5 typ host", false},
      {"candidate:1 1 UDP 1 127.0.0.1 70000 typ host", false},
      {"candidate:1 1 UDP 1 127.0.0.1 5 type host", false},
      {"candidate:1 1 UDP 1 127.0.0.1 5 typ magic", false},
      {"candidate:1 1 UDP 1 127.0.0.1 5 typ host\r\na=ice-pwd:x", false},
      {"candidate:1 1 UDP", false},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.line);
    EXPECT_EQ(CheckCandidateLine(l.line).Ok(), l.ok) << CheckCandidateLine(l.line).Text();
  }
  EXPECT_EQ(CandidateField("candidate:3 1 TCP 1 10.0.0.1 5 typ host tcptype passive", "protocol"), "tcp");
  EXPECT_EQ(CandidateField("candidate:3 1 TCP 1 10.0.0.1 5 typ srflx", "typ"), "srflx");
}

TEST(SessionText, NominatedCandidateKinds) {
  struct Case {
    const char* type;
    ice::Protocol protocol;
    const char* shown;
    bool known;
  } cases[] = {
      {"host", ice::Protocol::Host, "host", true},      {"srflx", ice::Protocol::Stun, "srflx", true},
      {"prflx", ice::Protocol::Stun, "prflx", true},    {"relay", ice::Protocol::Turn, "relay", true},
      {"other", ice::Protocol::Stun, "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto k = KindOf(c.type);
    EXPECT_EQ(k.protocol, c.protocol);
    EXPECT_EQ(k.type, c.shown);
    EXPECT_EQ(k.known, c.known);
  }
}

TEST(SessionText, ICEServerURLs) {
  struct Case {
    const char* url;
    const char* user;
    const char* pass;
    const char* want;  // nullptr: refused
    bool turn;
  } cases[] = {
      {"stun:stun.example.com:19302", "", "", "stun://stun.example.com:19302", false},
      {"stun:stun.example.com", "", "", "stun://stun.example.com:3478", false},
      {"stun:[2001:db8::1]:3478", "", "", "stun://[2001:db8::1]:3478", false},
      {"turn:turn.example.com:3478?transport=udp", "u", "p", "turn://u:p@turn.example.com:3478?transport=udp", true},
      {"turns:turn.example.com", "us:er", "p@ss/w", "turns://us%3Aer:p%40ss%2Fw@turn.example.com:5349", true},
      {"stuns:stun.example.com:5349", "", "", nullptr, false},
      {"http://example.com", "", "", nullptr, false},
      {"turn:", "", "", nullptr, false},
      {"turn:host:99999", "", "", nullptr, false},
      {"turn:a@b:1", "", "", nullptr, false},
      {"nocolon", "", "", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ToStackURL(c.url, c.user, c.pass);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->url, c.want);
    EXPECT_EQ(got->turn, c.turn);
  }
}

}  // namespace
}  // namespace cloud::peer::internal
