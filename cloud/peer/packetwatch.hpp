// Watches of the SCTP packets that reach a peer's decoder and leave its encoder.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "cloud/peer/delivery.hpp"
#include "kit/base/format.hpp"

namespace cloud::peer::internal {

// The steady clock in nanoseconds, as the watches stamp it.
int64_t NowNs();

using Stamp = std::shared_ptr<std::atomic<int64_t>>;

// What one peer's watches note, shared with their probes.
struct PacketNotes {
  // Steady-clock nanoseconds of the last SCTP packet from the remote side; 0: none yet.
  std::atomic<int64_t> lastInbound{0};
  Deliveries deliveries;
  // One more than the deliveries' progress at which a wait for
  // acknowledgements gave up; 0: none did. A wait that finds nothing
  // acknowledged since gives up at once, so a close of several channels to
  // a silent remote side waits one stall limit, not one per channel.
  mutable std::atomic<uint64_t> stalledAt{0};
};

// Notes the arrival of every packet that reaches the SCTP decoder, and what it acknowledges.
void WatchInbound(GstElement* sctpdec, const std::shared_ptr<PacketNotes>& notes);
// Notes the messages that every packet leaving the SCTP encoder carries.
void WatchOutbound(GstElement* sctpenc, const std::shared_ptr<PacketNotes>& notes);

// Notes when SCTP packets last left for the remote side. A channel closes
// once the remote side resets its end; the answer to that reset is still on
// its way out then, and stopping at once would drop it: the remote side would
// never see those channels closed.
class OutboundWatch {
 public:
  explicit OutboundWatch(GstElement* conn);
  ~OutboundWatch();
  OutboundWatch(const OutboundWatch&) = delete;
  OutboundWatch& operator=(const OutboundWatch&) = delete;

  // Returns once nothing has left for quiet since now, or at deadline.
  void WaitQuiet(kit::Duration quiet, std::chrono::steady_clock::time_point deadline) const;

 private:
  GstPad* pad_ = nullptr;
  gulong probe_ = 0;
  Stamp last_;
};

}  // namespace cloud::peer::internal
