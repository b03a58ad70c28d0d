/*
 * Checks the JSON form of a server record in both directions and the names of the route kinds.
 */
#include "cloud/ice/ice.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/jsonutil/jsonutil.hpp"

namespace cloud::ice {
namespace {

TEST(RTCICEServer, JSONRoundTripAndMissingKeys) {
  auto j = kit::jsonutil::ParseOrThrow(
      R"({"urls":["stun:a:3478","turn:b:3478?transport=udp"],"username":"u","credential":"p"})");
  auto s = j.get<RTCICEServer>();
  EXPECT_EQ(s.URLs, (std::vector<std::string>{"stun:a:3478", "turn:b:3478?transport=udp"}));
  EXPECT_EQ(s.Username, "u");
  EXPECT_EQ(s.Credential, "p");
  EXPECT_EQ(nlohmann::json(s).get<RTCICEServer>(), s);
  // The keys come out in alphabetical order, because nlohmann::json keeps objects sorted by key,
  // not in the order to_json lists them.
  EXPECT_EQ(kit::jsonutil::Text(nlohmann::json(s)),
            R"({"credential":"p","urls":["stun:a:3478","turn:b:3478?transport=udp"],"username":"u"})");

  auto partial = kit::jsonutil::ParseOrThrow(R"({"urls":["stun:a"]})").get<RTCICEServer>();
  EXPECT_EQ(partial.Username, "");
  EXPECT_EQ(partial.Credential, "");
  // A single URL given as plain text is not accepted as a list of one.
  EXPECT_THROW(kit::jsonutil::ParseOrThrow(R"({"urls":"stun:a"})").get<RTCICEServer>(), nlohmann::json::exception);
}

TEST(Protocol, Text) {
  EXPECT_EQ(String(Protocol::Stun), "stun");
  EXPECT_EQ(String(Protocol::Turn), "turn");
  EXPECT_EQ(String(Protocol::Host), "host");
  // The enum has a fixed underlying type, so 7 is a valid value without a name and reaches the
  // fallback.
  EXPECT_EQ(String(static_cast<Protocol>(7)), "unknown");
}

}  // namespace
}  // namespace cloud::ice
