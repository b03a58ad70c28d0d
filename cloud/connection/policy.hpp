// Policy: which kinds of ICE route a cloud print connection may use, and how long an idle peer stays open.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cloud/ice/ice.hpp"
#include "kit/base/context.hpp"
#include "kit/base/format.hpp"

namespace cloud::connection {

// The idle period that an IdleKeepAlive of 0 stands for.
inline constexpr kit::Duration DefaultIdleKeepAlive = std::chrono::seconds(30);

struct Policy {
  bool Host = false;  // the client's own addresses
  bool STUN = false;  // STUN servers; server- and peer-reflexive candidates
  bool TURN = false;  // TURN servers; relay candidates
  // 0 stands for DefaultIdleKeepAlive; negative switches the peer's idle check off.
  kit::Duration IdleKeepAlive{0};

  // "Host:%t, STUN:%t, TURN:%t, IdleKeepAlive:%s"
  std::string String() const;

  // False for a candidate (its JSON text) of a kind the policy does not allow;
  // a dropped candidate is logged at DEBUG on the context's entry builder.
  bool CandidatePredicate(const kit::Context& ctx, std::string_view candidate, bool local) const;

  // The servers with only the URLs the policy allows, in order; a server left
  // without URLs is dropped. User names and credentials are kept as they are.
  std::vector<ice::RTCICEServer> FilterICEServers(const kit::Context& ctx,
                                                  const std::vector<ice::RTCICEServer>& servers) const;

  kit::Duration GetIdleKeepAlive() const;
};

}  // namespace cloud::connection
