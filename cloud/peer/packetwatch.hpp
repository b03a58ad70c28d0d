// Watches of the SCTP packets that reach a peer's decoder and leave its encoder.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "kit/base/format.hpp"

namespace cloud::peer::internal {

// The steady clock in nanoseconds, as the watches stamp it.
int64_t NowNs();

using Stamp = std::shared_ptr<std::atomic<int64_t>>;

// Notes the arrival of every packet that reaches the SCTP decoder.
void WatchInbound(GstElement* sctpdec, const Stamp& stamp);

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
