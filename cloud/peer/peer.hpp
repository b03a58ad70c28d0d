// Peer: one WebRTC peer connection for data channels, with text offers, answers and candidates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ice/ice.hpp"
#include "cloud/peer/datachannel.hpp"
#include "kit/base/context.hpp"
#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"

namespace cloud::peer {

// The nominated candidate of one side, for logs.
struct CandidateStats {
  std::string IP;
  std::string IceCandidateType;  // "host", "srflx", "prflx", "relay" or "unknown"
  ice::Protocol ConnProtocol = ice::Protocol::Stun;

  // "IP: %s, protocol: %v, type: %s"
  std::string String() const;
};

// Settings beyond the ICE servers; the defaults suit production.
struct Options {
  // Gather host candidates on these addresses only (tests use "127.0.0.1");
  // empty gathers on every interface.
  std::vector<std::string> localAddresses;
  // Candidate transports. Two peers on one machine lose UDP datagrams to
  // full socket buffers when one side is slow (sanitizer builds); ICE over
  // TCP carries the same traffic without loss.
  bool udp = true;
  bool tcp = true;
  // Only relayed candidates are used (the policy allows TURN alone).
  bool relayOnly = false;
};

// A probe of the remote side's socket on the nominated pair (see Peer::ProbeRemote).
class RemoteProbe {
 public:
  struct Private;
  explicit RemoteProbe(std::unique_ptr<Private> p);
  ~RemoteProbe();
  RemoteProbe(const RemoteProbe&) = delete;
  RemoteProbe& operator=(const RemoteProbe&) = delete;
  // Whether the remote host has refused the probe: nothing holds the
  // remote side's port any more. Does not wait.
  bool Refused();

 private:
  std::unique_ptr<Private> p_;
};

// Offer, answer, candidate and channel operations may be called from any
// thread. Callbacks run one at a time on the peer's own event thread, under
// the peer's lock, in registration order; a callback must not register
// callbacks on the same peer. The peer closes itself when destroyed.
class Peer {
 public:
  using Callback = std::function<void()>;
  // Receives the JSON text of each local candidate.
  using CandidateCallback = std::function<void(const std::string& candidate)>;
  using DataChannelCallback = std::function<void(const std::shared_ptr<DataChannel>&)>;
  // relayAddress: whether the stack got a relay address of its own.
  using GatheringCallback = std::function<void(bool relayAddress)>;

  // keepAlive < 0 switches the idle monitor off, 0 means 120 s; monitorInterval 0 means 30 s.
  // Fails with "require at least one ICE server in iceConfig.Servers" for no servers.
  static kit::Result<std::shared_ptr<Peer>> Create(const kit::Context& ctx, CandidateCallback onICECandidate,
                                                   const std::vector<ice::RTCICEServer>& servers,
                                                   kit::Duration keepAlive, kit::Duration monitorInterval,
                                                   const Options& options = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The local offer as session description text (Base64 of {"type","sdp"}).
  kit::Result<std::string> CreateOffer();
  // Applies a remote offer text and returns the local answer text.
  kit::Result<std::string> CreateAnswer(std::string_view offer);
  // Applies a remote answer text.
  kit::Error ProvideAnswer(std::string_view answer);
  // Adds a remote candidate given as JSON candidate-init text.
  kit::Error AddCandidate(std::string_view candidate);
  // Opens an ordered, reliable, in-band negotiated channel.
  kit::Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string_view label);
  // False once the connection failed (by the stack's checks, by its report
  // that the transport is gone: an aborted association, a DTLS close, or by
  // Fail) or closed; the connect-failure callbacks run then.
  bool IsConnected() const;
  // Ends the connection as failed, for a user that found the remote side
  // gone before the stack did: the state reads failed, sends and drains stop
  // with "peer connection failed", and the connect-failure callbacks run once.
  void Fail();
  // When the last packet of the remote side's data channels arrived (any
  // SCTP packet, acknowledgements included); none before the first.
  std::optional<kit::Clock::time_point> LastReceived() const;

  void OnConnect(Callback cb);
  void OnConnectFailed(Callback cb);
  void OnDisconnect(Callback cb);
  void OnClose(Callback cb);
  // Local candidate gathering has ended (at once when it already had). The
  // stack may say so before it has handed over its last candidates; the
  // callback learns from the ICE agent itself whether a relay address is among them.
  void OnGatheringDone(GatheringCallback cb);
  // Channels that the remote side opens.
  void OnDataChannel(DataChannelCallback cb);

  kit::Result<CandidateStats> FindNominatedLocalCandidateStats();
  kit::Result<CandidateStats> FindNominatedRemoteCandidateStats();
  // Whether the stack holds a relay address of its own, handed over yet or not.
  bool HasLocalRelayCandidate();
  // Sends a probe to the remote side's socket on the nominated pair, whose
  // host refuses it within a round trip once the remote process is gone:
  // over UDP the stack itself notices that only when its consent checks
  // run out, tens of seconds later. Null when a refusal would tell nothing:
  // the pair is not direct UDP on both sides (a relay answers for the remote
  // side; ICE-TCP reports its end itself), or the remote host refused (or
  // has not yet had the time to refuse) the probe made as the connection
  // came up, while the remote side was surely there.
  std::unique_ptr<RemoteProbe> ProbeRemote();

  // Closes the connection; closing again succeeds.
  kit::Error Close();

  struct Private;

 private:
  explicit Peer(std::shared_ptr<Private> p);
  std::shared_ptr<Private> p_;
};

}  // namespace cloud::peer
