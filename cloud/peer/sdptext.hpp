// Texts that travel through the signalling service: session descriptions, candidates, ICE server URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ice/ice.hpp"
#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace cloud::peer::internal {

// A session description: type "offer", "pranswer", "answer" or "rollback".
struct Description {
  std::string type;
  std::string sdp;
};
// Base64 of {"type": ..., "sdp": ...}; fails on text that is not UTF-8.
kit::Result<std::string> EncodeDescription(const Description& d);
// The type is read without regard to case.
kit::Result<Description> DecodeDescription(std::string_view text);

// The candidate-init record.
struct CandidateInit {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::string usernameFragment;
};
// Fails on text that is not UTF-8.
kit::Result<std::string> EncodeCandidate(const CandidateInit& c);
kit::Result<CandidateInit> DecodeCandidate(std::string_view text);
// Checks a candidate attribute ("candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ <type> ...") before it reaches the stack.
kit::Error CheckCandidateLine(std::string_view line);
// The transport ("udp"/"tcp") and the type ("host", ...) of a candidate line; empty when missing.
std::string CandidateField(std::string_view line, std::string_view which);

// The route of a nominated candidate from its type ("host", "srflx", "prflx",
// "relay"); another type gives stun, "unknown" and known false.
struct CandidateKind {
  ice::Protocol protocol = ice::Protocol::Stun;
  std::string type;
  bool known = false;
};
CandidateKind KindOf(std::string_view type);

// One ICE server URL in the form the stack takes ("stun://host:port",
// "turn://user:pass@host:port?transport=udp"); nullopt when unusable.
struct StackURL {
  bool turn = false;
  std::string url;
};
std::optional<StackURL> ToStackURL(std::string_view url, std::string_view username, std::string_view credential);

}  // namespace cloud::peer::internal
