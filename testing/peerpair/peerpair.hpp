// Two cloud::peer::Peer objects connected to each other over loopback, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/peer/peer.hpp"
#include "kit/base/chan.hpp"
#include "kit/base/context.hpp"
#include "kit/base/result.hpp"

namespace testing_peerpair {

// One ICE server that is never answered (a closed loopback port): Create wants
// at least one, and host candidates alone connect two local peers.
std::vector<cloud::ice::RTCICEServer> LoopbackServers();
// Gathers on 127.0.0.1 only, over TCP only (see Options::udp).
cloud::peer::Options LoopbackOptions();

// Hands the candidates of one peer to the other, holding them back until the
// other has its remote description (as the signalling service would).
class CandidateRelay {
 public:
  void Push(const std::string& candidate);
  // From now on candidates go straight to target; held ones go first.
  void Open(std::shared_ptr<cloud::peer::Peer> target);
  // Errors of AddCandidate, as texts.
  std::vector<std::string> Errors() const;

 private:
  mutable std::mutex mu_;
  // Weak: each peer's candidate callback holds the relay to the other peer.
  std::weak_ptr<cloud::peer::Peer> target_;
  bool open_ = false;
  std::vector<std::string> held_;
  std::vector<std::string> errors_;
};

struct Pair {
  std::shared_ptr<cloud::peer::Peer> offerer;   // made the offer (the client side)
  std::shared_ptr<cloud::peer::Peer> answerer;  // answered (the print server side)
  std::shared_ptr<CandidateRelay> toAnswerer, toOfferer;
  // Every channel that the offerer opens, as the answerer receives it.
  std::shared_ptr<kit::Chan<std::shared_ptr<cloud::peer::DataChannel>>> incoming;
};

// A channel opened by the offerer, open on both ends.
struct ChannelPair {
  std::shared_ptr<cloud::peer::DataChannel> local;   // the offerer's end
  std::shared_ptr<cloud::peer::DataChannel> remote;  // the answerer's end
};
// Opens label on the offerer and waits for both ends (takes it from pair.incoming).
kit::Result<ChannelPair> OpenChannel(Pair& pair, const std::string& label,
                                     std::chrono::milliseconds limit = std::chrono::milliseconds(15000));

struct PairOptions {
  kit::Duration keepAlive{-1};  // negative: no idle monitor
  kit::Duration monitorInterval{0};
  // Runs on the answerer before the offer reaches it (register OnDataChannel here).
  std::function<void(cloud::peer::Peer&)> setupAnswerer;
  // Runs on the offerer before its offer is made (create channels here, or later).
  std::function<void(cloud::peer::Peer&)> setupOfferer;
  // Wait for both sides to report connected.
  bool waitConnected = true;
  std::chrono::milliseconds limit{15000};
};

// Makes both peers, trades offer, answer and candidates, and (by default)
// waits until both are connected.
kit::Result<Pair> Connect(const kit::Context& ctx, const PairOptions& opts = {});

// Waits until pred holds or the limit passes; pred is polled every few milliseconds.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(15000));

}  // namespace testing_peerpair
