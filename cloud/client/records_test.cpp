/*
 * Checks the signalling records and the time type by their exact text. JSON is decoded into
 * records, compared field by field, and encoded again to prove both directions agree. The time
 * cases run one table through the query value and the printed form.
 */
#include "cloud/client/records.hpp"

#include <gtest/gtest.h>

#include "kit/jsonutil/jsonutil.hpp"

namespace cloud::client {
namespace {

namespace ju = ::kit::jsonutil;

// Key case varies on purpose between the two servers, and "other" and "more" are unknown keys that
// must not cause an error. The expected text shows both user names but not "pw".
TEST(Records, SessionAnswerReadsKeysInAnyCaseAndHidesCredentials) {
  CreateSessionResponse res;
  ASSERT_FALSE(ju::Unmarshal(R"({"ID":"s1","IceConfig":{"Servers":[{"URLS":["stun:a","turn:b"],"UserName":"u",
      "Credential":"pw"},{"urls":["stun:c"]}],"maxChunkSize":16384,"other":1},"more":[]})",
                             res));
  EXPECT_EQ(res.ID, "s1");
  ASSERT_EQ(res.ICEConfig.Servers.size(), 2u);
  EXPECT_EQ(res.ICEConfig.Servers[0], (ice::RTCICEServer{{"stun:a", "turn:b"}, "u", "pw"}));
  EXPECT_EQ(res.ICEConfig.Servers[1], (ice::RTCICEServer{{"stun:c"}, "", ""}));
  EXPECT_EQ(res.ICEConfig.MaxChunkSize, 16384);
  EXPECT_EQ(res.String(),
            "{ID:s1 ICEConfig:{Servers:[{URLs:[stun:a turn:b] Username:u} {URLs:[stun:c] Username:}] "
            "MaxChunkSize:16384}}");

  // What the service sends and what the client reads agree.
  CreateSessionResponse back;
  ASSERT_FALSE(ju::Unmarshal(ju::Dump(ToJSON(res)), back));
  EXPECT_EQ(back.ICEConfig.Servers, res.ICEConfig.Servers);

  CreateSessionResponse bad;
  // A value of the wrong type is an error, unlike a missing key: here an object stands where the
  // server list belongs, then a number where the ID text belongs.
  EXPECT_TRUE(ju::Unmarshal(R"({"id":"s","iceConfig":{"servers":{}}})", bad));
  EXPECT_TRUE(ju::Unmarshal(R"({"id":7})", bad));
}

TEST(Records, RequestBodies) {
  EXPECT_EQ(ju::Dump(ToJSON(CreateSessionRequest{})), "{}");
  EXPECT_EQ(ju::Dump(ToJSON(CreateOfferRequest{"b2ZmZXI="})), R"({"iceOffer":"b2ZmZXI="})");
  // An empty list must still be sent as [], not left out.
  EXPECT_EQ(ju::Dump(ToJSON(NotifyCandidatesRequest{})), R"({"iceCandidates":[]})");
  // Each candidate is a string that itself holds JSON, so its quotes are escaped in the body.
  EXPECT_EQ(ju::Dump(ToJSON(NotifyCandidatesRequest{{"{\"candidate\":\"c\"}"}})),
            R"({"iceCandidates":["{\"candidate\":\"c\"}"]})");
  GetServerCandidatesResponse res;
  ASSERT_FALSE(ju::Unmarshal(R"({"iceCandidates":["a","b"],"updated":1700000000123})", res));
  EXPECT_EQ(res.ICECandidates, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(res.Updated, 1700000000123);
}

// The zero time pins the wrapping: -62135596800 s is -62135596800000000000 ns, which wraps (plus
// three times 2^64) to -6795364578871345152, and division by 1,000,000 toward zero gives
// -6795364578871. For -1500 ms the text must borrow a second: 58.5 is 1.5 s before midnight.
TEST(Time, SinceValueAndText) {
  struct Case {
    std::string name;
    Time t;
    int64_t since;
    std::string text;
  } cases[] = {
      {"zero time", Time{}, -6795364578871, "0001-01-01 00:00:00 +0000 UTC"},
      {"epoch", Time::FromUnixMilli(0), 0, "1970-01-01 00:00:00 +0000 UTC"},
      {"a stamp comes back unchanged", Time::FromUnixMilli(1700000000123), 1700000000123,
       "2023-11-14 22:13:20.123 +0000 UTC"},
      {"before 1970", Time::FromUnixMilli(-1500), -1500, "1969-12-31 23:59:58.5 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.SinceMillis(), c.since);
    EXPECT_EQ(c.t.String(), c.text);
  }
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(Time::FromUnixMilli(0).IsZero());
}

}  // namespace
}  // namespace cloud::client
