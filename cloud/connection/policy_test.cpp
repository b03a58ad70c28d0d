/*
 * Runs the policy through tables of switch settings and compares text, kept candidates and kept
 * servers. Log lines are captured as well, since a dropped route is otherwise invisible to the
 * caller. The policies are written as positional initialisers in the order Host, STUN, TURN,
 * IdleKeepAlive.
 */
#include "cloud/connection/policy.hpp"

#include <gtest/gtest.h>

#include "testing/logcapture/logcapture.hpp"

namespace cloud::connection {
namespace {

// Builds a candidate in the JSON form the predicate receives; only the word after "typ" varies.
std::string Candidate(std::string_view typ) {
  return kit::Sprintf(
      R"({"candidate":"candidate:1 1 UDP 2015363327 192.0.2.7 51234 typ %s","sdpMLineIndex":0,"usernameFragment":""})",
      typ);
}

// An idle period of 0 prints as 0s but is read back as 30 s, so the text shows the stored value
// and not the effective one. The negative value must come back unchanged, because it has a meaning
// of its own.
TEST(Policy, TextAndIdleKeepAlive) {
  struct Case {
    Policy p;
    std::string text;
    kit::Duration keepAlive;
  } cases[] = {
      {{}, "Host:false, STUN:false, TURN:false, IdleKeepAlive:0s", std::chrono::seconds(30)},
      {{false, true, true, std::chrono::nanoseconds(-1)},
       "Host:false, STUN:true, TURN:true, IdleKeepAlive:-1ns",
       std::chrono::nanoseconds(-1)},
      {{true, false, true, std::chrono::seconds(90)},
       "Host:true, STUN:false, TURN:true, IdleKeepAlive:1m30s",
       std::chrono::seconds(90)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.p.String(), c.text);
    EXPECT_EQ(c.p.GetIdleKeepAlive(), c.keepAlive);
  }
}

// Both reflexive kinds follow the STUN switch. The last row has every switch off and still keeps
// its candidate, because no rule knows that kind.
TEST(Policy, CandidatePredicateDropsDisallowedKinds) {
  struct Case {
    Policy p;
    std::string typ;
    bool keep;
    std::string message;  // the DEBUG line of a dropped candidate
  } cases[] = {
      {{false, true, true}, "host", false, "Ignoring host candidate."},
      {{true, false, true}, "host", true, ""},
      {{true, false, true}, "srflx", false, "Ignoring STUN candidate."},
      {{true, false, true}, "prflx", false, "Ignoring STUN candidate."},
      {{false, true, false}, "srflx", true, ""},
      {{true, true, false}, "relay", false, "Ignoring TURN candidate."},
      {{false, false, true}, "relay", true, ""},
      {{}, "unknownkind", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.String() + " " + c.typ);
    // A fresh capture for each case, so that a line from an earlier case cannot satisfy the search
    // or break the check for silence.
    testing_logcapture::LogCapture logs;
    auto cand = Candidate(c.typ);
    EXPECT_EQ(c.p.CandidatePredicate({}, cand, true), c.keep);
    if (c.keep) {
      EXPECT_TRUE(logs.Lines().empty());
    } else {
      auto line = logs.Find(c.message);
      ASSERT_TRUE(line);
      // The whole candidate text is logged, not only its kind.
      EXPECT_EQ(line->Field("candidate"), cand);
      EXPECT_EQ(line->Field("local"), "true");
    }
  }
}

// The first server mixes both kinds and shows that URLs are filtered one by one. The second has a
// single STUN URL and vanishes with STUN off. The scheme comparison is case-sensitive, so
// "STUN:upper.example" matches neither prefix and stays in each row.
TEST(Policy, FilterICEServersKeepsAllowedURLs) {
  std::vector<ice::RTCICEServer> servers = {
      {{"stun:stun.example:3478", "turn:turn.example:3478?transport=udp"}, "u1", "secret1"},
      {{"stuns:stun.example:5349"}, "", ""},
      {{"turns:turn.example:5349", "STUN:upper.example"}, "u3", "secret3"},
  };
  struct Case {
    std::string name;
    Policy p;
    std::vector<ice::RTCICEServer> want;
  } cases[] = {
      {"everything allowed", {true, true, true}, servers},
      {"no STUN",
       {true, false, true},
       {{{"turn:turn.example:3478?transport=udp"}, "u1", "secret1"},
        {{"turns:turn.example:5349", "STUN:upper.example"}, "u3", "secret3"}}},
      {"no TURN",
       {true, true, false},
       {{{"stun:stun.example:3478"}, "u1", "secret1"},
        {{"stuns:stun.example:5349"}, "", ""},
        {{"STUN:upper.example"}, "u3", "secret3"}}},
      {"neither: only the upper-case scheme stays", {true, false, false}, {{{"STUN:upper.example"}, "u3", "secret3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.FilterICEServers({}, servers), c.want);
  }

  // The capture starts after the table, so the lines found below come from these two calls. An
  // empty server list gives an empty result.
  testing_logcapture::LogCapture logs;
  EXPECT_TRUE((Policy{true, false, false}.FilterICEServers({}, {}).empty()));
  (void)Policy{true, false, false}.FilterICEServers({}, {{{"stun:a", "turn:b"}, "u", "pw"}});
  ASSERT_TRUE(logs.Find("Ignoring STUN server."));
  EXPECT_EQ(logs.Find("Ignoring STUN server.")->Field("iceURL"), "stun:a");
  EXPECT_EQ(logs.Find("Ignoring TURN server.")->Field("iceURL"), "turn:b");
  // The dropped URLs are logged without the credential of their server.
  EXPECT_EQ(logs.AllText().find("pw"), std::string::npos);
}

}  // namespace
}  // namespace cloud::connection
