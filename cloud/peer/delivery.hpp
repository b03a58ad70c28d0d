// Deliveries: which of the messages sent on each stream the remote side's SCTP stack has acknowledged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace cloud::peer::internal {

// Read from the association's own packets, as they leave the SCTP encoder
// and reach the decoder (inside DTLS, so in plain text). A message counts as
// delivered once the remote side's cumulative acknowledgement covers the TSN
// of its last fragment: the remote stack holds it then and passes it on
// whatever happens to the connection after. That the stack has taken a
// message from a channel's buffer (its buffered amount) says nothing of the
// kind: on a slow uplink a megabyte and more waits inside the stack.
class Deliveries {
 public:
  // One SCTP packet that left for the remote side.
  void Sent(const uint8_t* packet, size_t n);
  // One SCTP packet from the remote side.
  void Received(const uint8_t* packet, size_t n);

  // Messages the remote side acknowledged on a stream, channel control
  // messages left out.
  uint64_t Acknowledged(uint16_t stream) const;
  // Message ends sent but not yet acknowledged, on every stream.
  size_t Unacknowledged() const;
  // How many times the cumulative acknowledgement moved on: a count that
  // changes while the remote side takes more.
  uint64_t Progress() const;

 private:
  void Acknowledge(uint32_t cumulative);

  mutable std::mutex mu_;
  // TSNs are kept as their distance from the first one seen, which grows
  // through the number space's wrap.
  std::optional<uint32_t> firstSent_;
  // The highest TSN that left: a cumulative acknowledgement beyond it
  // covers nothing we sent, and the stack refuses it.
  std::optional<uint32_t> highestSent_;
  std::optional<uint32_t> cumulative_;
  // Message ends not yet acknowledged: distance -> stream. A retransmission
  // finds its TSN here already.
  std::map<uint32_t, uint16_t> pending_;
  std::map<uint16_t, uint64_t> acknowledged_;
  uint64_t progress_ = 0;
};

}  // namespace cloud::peer::internal
