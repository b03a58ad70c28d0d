// The state behind DataChannel, shared with Peer; the only header here that names GStreamer types.
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/peer/datachannel.hpp"
#include "cloud/peer/framing.hpp"
#include "cloud/peer/loop.hpp"
#include "cloud/peer/packetwatch.hpp"
#include "kit/log/log.hpp"

namespace cloud::peer {

namespace internal {

// Byte counters of one direction, under their own lock.
class TransferCounter {
 public:
  void update(uint64_t a, uint64_t b) {
    std::lock_guard lock(mu_);
    stats_.ByteCount += a;
    stats_.CompressedByteCount += b == 0 ? a : b;
  }
  TransferStats value() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  mutable std::mutex mu_;
  TransferStats stats_;
};

// A GLib text or error message as a std::string (empty for null).
std::string Text(const char* s);
kit::Error FromGError(const char* what, GError* err);

// Connects a handler whose user data is a weak reference to owner, released
// by GLib when the handler goes.
template <class T>
gulong ConnectWeak(gpointer instance, const char* signal, GCallback cb, const std::shared_ptr<T>& owner) {
  auto* ref = new std::weak_ptr<T>(owner);
  return g_signal_connect_data(
      instance, signal, cb, ref, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); },
      GConnectFlags(0));
}

// Runs a callback registered after its event had passed, once, on the
// owner's event thread under the owner's lock. False when that thread has
// ended (the peer is closed): the caller runs it, after its own lock.
template <class Owner>
bool PostLate(const std::shared_ptr<Owner>& owner, const std::function<void()>& cb) {
  return owner->loop->Post([w = std::weak_ptr<Owner>(owner), cb] {
    if (auto q = w.lock()) {
      std::lock_guard lock(q->mu);
      cb();
    }
  });
}

// Registers cb for an event still to come; for one that has passed, runs it
// once as PostLate does (here, after lock, when the event thread has ended).
template <class Owner>
void RegisterOrRunLate(const std::shared_ptr<Owner>& owner, std::unique_lock<std::mutex>& lock, bool pending,
                       std::vector<std::function<void()>>& list, std::function<void()> cb) {
  if (pending) {
    list.push_back(std::move(cb));
    return;
  }
  if (PostLate(owner, cb)) return;
  lock.unlock();
  cb();
}

}  // namespace internal

namespace internal {

// Set by the peer once its connection has failed or closed; sends and drains
// waiting on one of its channels end then.
struct PeerDown {
  std::atomic<bool> down{false};
  std::mutex mu;
  std::string why;
  void Set(std::string reason) {
    std::lock_guard lock(mu);
    if (down.load()) return;
    why = std::move(reason);
    down.store(true);
  }
  std::string Why() {
    std::lock_guard lock(mu);
    return why;
  }
};

}  // namespace internal

struct DataChannel::Private : std::enable_shared_from_this<DataChannel::Private> {
  Private(const kit::log::EntryBuilder& base, GstWebRTCDataChannel* dc, std::shared_ptr<internal::EventLoop> loop,
          std::shared_ptr<internal::PeerDown> peerDown, std::shared_ptr<const internal::PacketNotes> notes);
  ~Private();

  // Connects the stack's events; call once the object is owned by a shared_ptr.
  void Attach();
  // Event handling, on the event loop.
  void DeliverOpen();
  void DeliverClose();
  void DeliverMessage(bool isString, std::string data);
  // Schedules one close event, for a channel whose peer went away.
  void PostClose();

  kit::log::EntryBuilder Log() const;
  kit::Error Send(bool isString, std::string_view data);
  // The reason sends cannot go on (closed channel, failed peer), or none.
  kit::Error Stopped(GstWebRTCDataChannelState state) const;
  void WakeSenders();
  // Messages sent that the remote side has not acknowledged yet.
  uint64_t Unacknowledged() const;
  // Waits until Unacknowledged is 0. Fails when the peer connection goes
  // (and, with whileOpen, the channel closes) first, or when the remote side
  // acknowledges nothing for stall.
  kit::Error AwaitAcknowledged(kit::Duration stall, bool whileOpen);

  std::mutex mu;  // callback lists and the opened/closed flags; held while callbacks run
  std::vector<Callback> onOpen;
  std::vector<MessageCallback> onMessage;
  std::vector<Callback> onClose;
  bool opened = false;
  bool closed = false;

  mutable std::mutex logMu;
  kit::log::EntryBuilder log;

  std::atomic<int> chunkSize{kDefaultChunkSize};
  std::atomic<bool> compress{false};
  std::atomic<size_t> maxInflated{internal::kDefaultMaxInflatedBytes};
  internal::TransferCounter sent, received;

  std::string label;
  GstWebRTCDataChannel* rtcDC;
  std::shared_ptr<internal::EventLoop> loop;
  std::shared_ptr<internal::PeerDown> peerDown;
  std::shared_ptr<const internal::PacketNotes> notes;
  std::vector<gulong> handlers;

  // Messages handed to the stack, and the acknowledged count of the
  // channel's stream before the first of them.
  mutable std::mutex ackMu;
  uint64_t sentMessages = 0;
  bool based = false;
  uint64_t ackBase = 0;

  // Sends wait while the stack holds more than this many bytes unsent, until
  // it drains below the low mark or the channel closes.
  uint64_t sendHighWater = 8u << 20;
  uint64_t sendLowWater = 1u << 20;
  std::chrono::milliseconds sendStallLimit{60000};
  // A close first lets out what the channel still holds, for as long as the
  // remote side acknowledges more within this: the stack's own close drops a
  // message it has not yet passed to the association.
  std::chrono::milliseconds closeStallLimit{5000};
  std::mutex drainMu;
  std::condition_variable drainCv;
};

std::shared_ptr<DataChannel> WrapChannel(const kit::log::EntryBuilder& base, GstWebRTCDataChannel* dc,
                                         std::shared_ptr<internal::EventLoop> loop,
                                         std::shared_ptr<internal::PeerDown> peerDown,
                                         std::shared_ptr<const internal::PacketNotes> notes);

}  // namespace cloud::peer
