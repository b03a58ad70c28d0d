// ICE server records handed out by the signalling service, and the kinds of candidate route.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cloud::ice {

// One STUN or TURN server; JSON {"urls": [...], "username": "...", "credential": "..."}.
struct RTCICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;  // the password; never logged

  bool operator==(const RTCICEServer&) const = default;
};

// A missing key reads as empty; a key of the wrong type fails (nlohmann::json::exception).
void to_json(nlohmann::json& j, const RTCICEServer& s);
void from_json(const nlohmann::json& j, RTCICEServer& s);

// The route a candidate stands for.
enum class Protocol : int {
  Stun = 0,  // server-reflexive or peer-reflexive
  Turn = 1,  // relayed
  Host = 2,  // the machine's own address
};

// "stun", "turn", "host", or "unknown" for any other value.
std::string String(Protocol p);

}  // namespace cloud::ice
