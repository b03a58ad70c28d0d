#include "cloud/peer/delivery.hpp"

namespace cloud::peer::internal {

namespace {

constexpr size_t kCommonHeader = 12;
constexpr uint8_t kData = 0, kSack = 3, kNrSack = 16, kIData = 64;
constexpr uint8_t kEndFragment = 0x01, kBeginFragment = 0x02;
// Data channel establishment messages (open, ack) carry this payload protocol.
constexpr uint32_t kControlProtocol = 50;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// TSNs wrap: a is after b when it lies less than half the number space ahead.
bool After(uint32_t a, uint32_t b) { return a != b && static_cast<uint32_t>(a - b) < (1u << 31); }

// Calls fn(type, flags, value, length) for each well-formed chunk of a packet.
template <class Fn>
void EachChunk(const uint8_t* packet, size_t n, Fn fn) {
  if (!packet || n < kCommonHeader) return;
  size_t at = kCommonHeader;
  while (at + 4 <= n) {
    uint16_t length = U16(packet + at + 2);
    if (length < 4 || at + length > n) return;
    fn(packet[at], packet[at + 1], packet + at, static_cast<size_t>(length));
    at += (static_cast<size_t>(length) + 3) & ~size_t{3};
  }
}

}  // namespace

void Deliveries::Sent(const uint8_t* packet, size_t n) {
  std::lock_guard lock(mu_);
  EachChunk(packet, n, [this](uint8_t type, uint8_t flags, const uint8_t* chunk, size_t length) {
    if ((type != kData && type != kIData) || length < (type == kData ? 16u : 20u)) return;
    uint32_t tsn = U32(chunk + 4);
    if (!firstSent_) {
      firstSent_ = tsn;
      // Nothing had left before: whatever was acknowledged then cannot
      // have covered this or anything after it.
      if (cumulative_ && !After(tsn, *cumulative_)) cumulative_.reset();
    }
    if (!highestSent_ || After(tsn, *highestSent_)) highestSent_ = tsn;
    if (After(*firstSent_, tsn) || !(flags & kEndFragment)) return;
    // Acknowledged already: a retransmission whose first copy got through.
    if (cumulative_ && !After(tsn, *cumulative_)) return;
    // Only an unfragmented message's chunk carries its protocol for certain
    // (an I-DATA chunk after the first holds a fragment number there); the
    // control messages are never fragmented.
    uint32_t protocol = U32(chunk + (type == kData ? 12 : 16));
    if ((flags & kBeginFragment) && protocol == kControlProtocol) return;
    pending_.emplace(tsn - *firstSent_, U16(chunk + 8));
  });
}

void Deliveries::Received(const uint8_t* packet, size_t n) {
  std::lock_guard lock(mu_);
  EachChunk(packet, n, [this](uint8_t type, uint8_t, const uint8_t* chunk, size_t length) {
    if ((type == kSack || type == kNrSack) && length >= 16) Acknowledge(U32(chunk + 4));
  });
}

void Deliveries::Acknowledge(uint32_t cumulative) {
  if (cumulative_ && !After(cumulative, *cumulative_)) return;
  // Packets are read here before the stack has judged them: one that claims
  // more than was ever sent is the remote side's fault, not a delivery.
  if (highestSent_ && After(cumulative, *highestSent_)) return;
  cumulative_ = cumulative;
  ++progress_;
  // Before anything was sent it acknowledges only the remote side's view of the start.
  if (!firstSent_ || After(*firstSent_, cumulative)) return;
  auto end = pending_.upper_bound(cumulative - *firstSent_);
  for (auto it = pending_.begin(); it != end; ++it) ++acknowledged_[it->second];
  pending_.erase(pending_.begin(), end);
}

uint64_t Deliveries::Acknowledged(uint16_t stream) const {
  std::lock_guard lock(mu_);
  auto it = acknowledged_.find(stream);
  return it == acknowledged_.end() ? 0 : it->second;
}

size_t Deliveries::Unacknowledged() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

uint64_t Deliveries::Progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

}  // namespace cloud::peer::internal
