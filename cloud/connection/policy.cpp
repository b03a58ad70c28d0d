/*
 * Applies the three route switches at two points: to the server list, by URL scheme, and to single
 * candidates, by the "typ" word in their text. Both work by exclusion: something is dropped only
 * when it matches a kind that is switched off, so unrecognised kinds pass. The methods change no
 * state, and what they drop is logged at DEBUG.
 */
#include "cloud/connection/policy.hpp"

#include "kit/log/log.hpp"

namespace cloud::connection {

std::string Policy::String() const {
  return kit::Sprintf("Host:%t, STUN:%t, TURN:%t, IdleKeepAlive:%s", Host, STUN, TURN,
                      kit::FormatDuration(IdleKeepAlive));
}

// Searches the raw text without parsing the JSON. The first matching rule sets the reason, and no
// reason means the candidate is kept.
bool Policy::CandidatePredicate(const kit::Context& ctx, std::string_view candidate, bool local) const {
  auto has = [&](std::string_view typ) { return candidate.find(typ) != std::string_view::npos; };
  const char* reason = nullptr;
  if (!Host && has("typ host")) {
    reason = "Ignoring host candidate.";
  } else if (!STUN && (has("typ srflx") || has("typ prflx"))) {
    reason = "Ignoring STUN candidate.";
  } else if (!TURN && has("typ relay")) {
    reason = "Ignoring TURN candidate.";
  }
  if (!reason) return true;
  kit::log::FromContext(ctx).WithFields("candidate", candidate, "local", local).Debug(reason);
  return false;
}

std::vector<ice::RTCICEServer> Policy::FilterICEServers(const kit::Context& ctx,
                                                        const std::vector<ice::RTCICEServer>& servers) const {
  auto log = kit::log::FromContext(ctx);
  std::vector<ice::RTCICEServer> kept;
  for (const auto& server : servers) {
    ice::RTCICEServer s = server;
    // The copy carries the user name and credential over; only the URL list is rebuilt. A server
    // with one STUN and one TURN URL therefore survives with one of them when a single kind is
    // off.
    s.URLs.clear();
    for (const auto& url : server.URLs) {
      // The secure schemes ("stuns", "turns") begin with the same letters.
      if (!STUN && url.starts_with("stun")) {
        log.WithFields("iceURL", url).Debug("Ignoring STUN server.");
      } else if (!TURN && url.starts_with("turn")) {
        log.WithFields("iceURL", url).Debug("Ignoring TURN server.");
      } else {
        s.URLs.push_back(url);
      }
    }
    if (!s.URLs.empty()) kept.push_back(std::move(s));
  }
  return kept;
}

kit::Duration Policy::GetIdleKeepAlive() const {
  return IdleKeepAlive.count() == 0 ? DefaultIdleKeepAlive : IdleKeepAlive;
}

}  // namespace cloud::connection
