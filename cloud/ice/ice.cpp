/*
 * Converts ICE server records to and from JSON and names the route kinds. The conversions are
 * found by nlohmann::json through argument-dependent lookup, so they must stay in the namespace of
 * the record.
 */
#include "cloud/ice/ice.hpp"

#include <nlohmann/json.hpp>

namespace cloud::ice {

void to_json(nlohmann::json& j, const RTCICEServer& s) {
  j = nlohmann::json{{"urls", s.URLs}, {"username", s.Username}, {"credential", s.Credential}};
}

void from_json(const nlohmann::json& j, RTCICEServer& s) {
  // Clears what the target held before, so that a missing or null key leaves an empty field and
  // not an old value.
  s = RTCICEServer{};
  if (auto it = j.find("urls"); it != j.end() && !it->is_null()) it->get_to(s.URLs);
  if (auto it = j.find("username"); it != j.end() && !it->is_null()) it->get_to(s.Username);
  if (auto it = j.find("credential"); it != j.end() && !it->is_null()) it->get_to(s.Credential);
}

std::string String(Protocol p) {
  switch (p) {
    case Protocol::Stun:
      return "stun";
    case Protocol::Turn:
      return "turn";
    case Protocol::Host:
      return "host";
  }
  return "unknown";
}

}  // namespace cloud::ice
