/*
 * Carries messages between callers and a GStreamer WebRTC data channel. Signal handlers hold weak
 * references and post their work to the event loop, where the Deliver methods run the callbacks
 * under mu. Sending runs on the caller's thread: binary data may be cut into chunks and gzipped,
 * then Send waits for room in the stack's buffer and counts each message the stack accepts. Close
 * and AwaitDelivered compare that count with the acknowledgements in the packet notes.
 */
#include "cloud/peer/datachannel.hpp"

#include <chrono>

#include "cloud/peer/channel_private.hpp"
#include "kit/base/format.hpp"

namespace cloud::peer {

namespace internal {

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

// Takes over err and frees it, so the message is copied out first; a null err or message gives
// "unknown error".
kit::Error FromGError(const char* what, GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return kit::Errorf("%s: %s", what, text);
}

}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;
using Weak = std::weak_ptr<DataChannel::Private>;

// Null once the Private has gone; otherwise the returned reference keeps it alive while the
// handler uses it.
std::shared_ptr<DataChannel::Private> Lock(gpointer data) { return static_cast<Weak*>(data)->lock(); }

void OnOpenSignal(GstWebRTCDataChannel*, gpointer data) {
  internal::StackCallback onStack;
  if (auto p = Lock(data))
    p->loop->Post([w = Weak(p)] {
      // Locked again when the task runs: the queued event holds only a weak reference, so a
      // channel released in the meantime just misses it.
      if (auto q = w.lock()) q->DeliverOpen();
    });
}

void OnCloseSignal(GstWebRTCDataChannel*, gpointer data) {
  internal::StackCallback onStack;
  if (auto p = Lock(data)) {
    p->drainCv.notify_all();
    p->PostClose();
  }
}

void OnErrorSignal(GstWebRTCDataChannel*, GError* error, gpointer data) {
  internal::StackCallback onStack;
  if (auto p = Lock(data)) {
    std::string text = error && error->message ? error->message : "unknown error";
    p->Log().WithError(kit::Error::New(text)).Error("DataChannel error.");
    // A channel in error carries nothing more; its users hear of its end
    // now, not when a close that a gone remote side never answers completes.
    p->drainCv.notify_all();
    p->PostClose();
  }
}

void PostMessage(gpointer data, bool isString, std::string bytes) {
  if (auto p = Lock(data))
    p->loop->Post([w = Weak(p), isString, bytes = std::move(bytes)]() mutable {
      if (auto q = w.lock()) q->DeliverMessage(isString, std::move(bytes));
    });
}

void OnMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  internal::StackCallback onStack;
  std::string copy;
  if (bytes) {
    gsize n = 0;
    auto* ptr = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    // The message is read later on the event loop, so it needs its own copy of the bytes; null or
    // empty input becomes an empty message.
    if (ptr && n) copy.assign(ptr, n);
  }
  PostMessage(data, false, std::move(copy));
}

void OnMessageString(GstWebRTCDataChannel*, const gchar* str, gpointer data) {
  internal::StackCallback onStack;
  PostMessage(data, true, internal::Text(str));
}

void OnBufferedLow(GstWebRTCDataChannel*, gpointer data) {
  internal::StackCallback onStack;
  if (auto p = Lock(data)) {
    std::lock_guard lock(p->drainMu);
    p->drainCv.notify_all();
  }
}

}  // namespace

// Adds no reference to dc: the one the caller passes in is taken over, and the destructor drops
// it.
DataChannel::Private::Private(const kit::log::EntryBuilder& base, GstWebRTCDataChannel* dc,
                              std::shared_ptr<internal::EventLoop> l, std::shared_ptr<internal::PeerDown> down,
                              std::shared_ptr<const internal::PacketNotes> n)
    : rtcDC(dc), loop(std::move(l)), peerDown(std::move(down)), notes(std::move(n)) {
  gchar* lbl = nullptr;
  g_object_get(dc, "label", &lbl, nullptr);
  label = internal::Text(lbl);
  g_free(lbl);
  log = base.WithFields("label", label);
  // Sets when the stack emits on-buffered-amount-low, whose handler wakes waiting senders before
  // their timed wait runs out.
  g_object_set(dc, "buffered-amount-low-threshold", static_cast<guint64>(sendLowWater), nullptr);
}

DataChannel::Private::~Private() {
  // Disconnected before the unref, since the stack may hold its own reference and go on emitting.
  // Disconnecting also frees the weak reference that ConnectWeak allocated for each handler.
  for (gulong id : handlers) g_signal_handler_disconnect(rtcDC, id);
  gst_object_unref(rtcDC);
}

void DataChannel::Private::Attach() {
  auto self = shared_from_this();
  handlers.push_back(internal::ConnectWeak(rtcDC, "on-open", G_CALLBACK(OnOpenSignal), self));
  handlers.push_back(internal::ConnectWeak(rtcDC, "on-message-data", G_CALLBACK(OnMessageData), self));
  handlers.push_back(internal::ConnectWeak(rtcDC, "on-message-string", G_CALLBACK(OnMessageString), self));
  handlers.push_back(internal::ConnectWeak(rtcDC, "on-error", G_CALLBACK(OnErrorSignal), self));
  handlers.push_back(internal::ConnectWeak(rtcDC, "on-close", G_CALLBACK(OnCloseSignal), self));
  handlers.push_back(internal::ConnectWeak(rtcDC, "on-buffered-amount-low", G_CALLBACK(OnBufferedLow), self));
  // A channel may already be open (or gone) before the handlers were connected.
  GstWebRTCDataChannelState state{};
  // Read after connecting, not before, so that an open or close in between cannot be lost. It may
  // then be posted twice, and the opened and closed flags drop the second one.
  g_object_get(rtcDC, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    loop->Post([w = Weak(self)] {
      if (auto q = w.lock()) q->DeliverOpen();
    });
  } else if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
    PostClose();
  }
}

kit::log::EntryBuilder DataChannel::Private::Log() const {
  std::lock_guard lock(logMu);
  return log;
}

void DataChannel::Private::PostClose() {
  // Holds a strong reference, unlike the open and message tasks, so the close callbacks still run
  // if the other owners let go before the loop gets here.
  loop->Post([self = shared_from_this()] { self->DeliverClose(); });
}

void DataChannel::Private::DeliverOpen() {
  std::lock_guard lock(mu);
  // A close delivered first wins: an open that comes after it is dropped, as is a second open.
  if (opened || closed) return;
  opened = true;
  gint id = -1;
  g_object_get(rtcDC, "id", &id, nullptr);
  {
    // logMu is separate from mu because Log is also called with mu held, as in DeliverMessage, and
    // one thread cannot lock a std::mutex twice.
    std::lock_guard l(logMu);
    log = log.WithFields("id", static_cast<uint16_t>(id < 0 ? 0 : id));
  }
  // Runs under mu, so a callback must not register another on the same channel: OnOpen, OnMessage
  // and OnClose lock mu as well.
  for (auto& cb : onOpen) cb();
}

void DataChannel::Private::DeliverClose() {
  // Declared outside the lock's scope so that the callbacks are destroyed after mu is released;
  // destroying what they capture may run code that needs the lock.
  std::vector<Callback> opens, closes;
  std::vector<MessageCallback> messages;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    for (auto& cb : onClose) cb();
    // Nothing runs them again; letting them go breaks the cycles that
    // callbacks holding their channel's owner would make.
    opens.swap(onOpen);
    messages.swap(onMessage);
    closes.swap(onClose);
  }
}

void DataChannel::Private::DeliverMessage(bool isString, std::string data) {
  std::lock_guard lock(mu);
  // Taken now because data is moved from on the next line.
  size_t arrived = data.size();
  auto decoded = internal::DecodeReceived(isString, std::move(data), maxInflated.load());
  if (decoded.inflateErr)
    Log()
        .WithError(kit::Errorf("failed to decompress data message: %w", decoded.inflateErr))
        .Error("DataChannel message decompression error.");
  received.update(arrived, decoded.inflateErr ? arrived : decoded.msg.Binary().size());
  for (auto& cb : onMessage) cb(decoded.msg);
}

kit::Error DataChannel::Private::Stopped(GstWebRTCDataChannelState state) const {
  // Checked before the channel state, so a failed connection is reported with its own reason and
  // not merely as a channel that is not open.
  if (peerDown && peerDown->down.load()) return kit::Errorf("peer connection %s", peerDown->Why());
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return kit::Error::New("data channel is not open");
  return {};
}

void DataChannel::Private::WakeSenders() {
  std::lock_guard lock(drainMu);
  drainCv.notify_all();
}

kit::Error DataChannel::Private::Send(bool isString, std::string_view data) {
  // Hold back while the stack's send buffer is full, so a long transfer does not
  // pile up in memory.
  auto deadline = Clock::now() + sendStallLimit;
  for (;;) {
    guint64 buffered = 0;
    GstWebRTCDataChannelState state{};
    g_object_get(rtcDC, "buffered-amount", &buffered, "ready-state", &state, nullptr);
    if (auto err = Stopped(state)) return err;
    // A send goes on at 8 MiB (8388608 bytes) buffered or less. The message about to be sent is
    // not counted, so the buffer can end up above the mark.
    if (buffered <= sendHighWater) break;
    // The deadline is fixed on entry: a buffer that drains too slowly still fails after
    // sendStallLimit, unlike the moving deadline in AwaitAcknowledged.
    if (Clock::now() >= deadline) return kit::Error::New("data channel send buffer did not drain");
    std::unique_lock lock(drainMu);
    // The buffer is tested without drainMu, so a wake-up can slip in before this wait begins; the
    // timeout limits that delay to about 50 ms.
    drainCv.wait_for(lock, std::chrono::milliseconds(50));
  }
  std::unique_lock counting(ackMu);
  // The base is read before the first message is handed over. Read later, it could already include
  // that message's acknowledgement, and the channel would then seem one short from there on.
  if (!based && notes) {
    based = true;
    gint id = -1;
    g_object_get(rtcDC, "id", &id, nullptr);
    ackBase = notes->deliveries.Acknowledged(static_cast<uint16_t>(id < 0 ? 0 : id));
  }
  // Not held across the stack's send, so Unacknowledged on another thread need not wait for it.
  counting.unlock();
  GError* err = nullptr;
  gboolean ok;
  if (isString) {
    // The stack takes a C string, so text after a NUL would be cut off.
    if (data.find('\0') != std::string_view::npos) return kit::Error::New("text message contains a NUL byte");
    // The stack sends an empty message as a zero-length SCTP message, which
    // fails and takes the channel down (and labels it with the other kind's
    // code). An empty text (a request that carries nothing) goes as one blank.
    std::string text = data.empty() ? std::string(" ") : std::string(data);
    ok = gst_webrtc_data_channel_send_string_full(rtcDC, text.c_str(), &err);
  } else {
    if (data.empty()) return kit::Error::New("an empty binary message cannot be sent on this stack");
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    ok = gst_webrtc_data_channel_send_data_full(rtcDC, bytes, &err);
    g_bytes_unref(bytes);
  }
  if (!ok) return internal::FromGError("data channel send failed", err);
  if (err) g_error_free(err);
  counting.lock();
  // Reached only for a message the stack accepted; counting a failed one would leave waiters
  // expecting an acknowledgement that cannot come.
  ++sentMessages;
  return {};
}

uint64_t DataChannel::Private::Unacknowledged() const {
  std::lock_guard lock(ackMu);
  // Without notes nothing can be tracked, so every message counts as acknowledged and waits end at
  // once.
  if (sentMessages == 0 || !notes) return 0;
  gint id = -1;
  g_object_get(rtcDC, "id", &id, nullptr);
  uint64_t acked = notes->deliveries.Acknowledged(static_cast<uint16_t>(id < 0 ? 0 : id)) - ackBase;
  // With ackBase 2, 3 messages sent and 4 acknowledged on the stream, acked is 2 and 1 is
  // outstanding. An acknowledgement can arrive before Send has counted its message; the comparison
  // keeps the unsigned subtraction from wrapping then.
  return acked >= sentMessages ? 0 : sentMessages - acked;
}

kit::Error DataChannel::Private::AwaitAcknowledged(kit::Duration stall, bool whileOpen) {
  const kit::Error stalled = kit::Error::New("the remote side did not acknowledge the data channel's messages");
  uint64_t progress = notes ? notes->deliveries.Progress() : 0;
  // A wait that already stalled at this same progress is not repeated: a stall at 7 stored 8, so
  // while Progress still gives 7 this fails at once. As soon as Progress moves, the full wait
  // applies again.
  if (notes && notes->stalledAt.load() == progress + 1 && Unacknowledged() != 0) return stalled;
  guint64 lastBuffered = 0;
  auto deadline = Clock::now() + stall;
  for (;;) {
    if (Unacknowledged() == 0) return {};
    guint64 buffered = 0;
    GstWebRTCDataChannelState state{};
    g_object_get(rtcDC, "buffered-amount", &buffered, "ready-state", &state, nullptr);
    // With whileOpen false, as Close passes it, a channel that has left the open state may still
    // drain; only the peer check below ends the wait early.
    if (auto err = whileOpen ? Stopped(state) : kit::Error()) return err;
    if (peerDown && peerDown->down.load()) return kit::Errorf("peer connection %s", peerDown->Why());
    // Acknowledgements that move on, or a buffer that empties into the
    // association, are progress; a remote side that takes nothing is not.
    uint64_t now = notes ? notes->deliveries.Progress() : 0;
    if (now != progress || buffered != lastBuffered) {
      progress = now;
      lastBuffered = buffered;
      // The limit is on silence, not on the whole wait: with a stall of 5 s, progress every 4 s
      // keeps it going for as long as messages remain.
      deadline = Clock::now() + stall;
    }
    if (Clock::now() >= deadline) {
      // The + 1 keeps a stall at progress 0 apart from a stored 0.
      if (notes) notes->stalledAt.store(progress + 1);
      return stalled;
    }
    std::unique_lock lock(drainMu);
    drainCv.wait_for(lock, std::chrono::milliseconds(5));
  }
}

std::shared_ptr<DataChannel> WrapChannel(const kit::log::EntryBuilder& base, GstWebRTCDataChannel* dc,
                                         std::shared_ptr<internal::EventLoop> loop,
                                         std::shared_ptr<internal::PeerDown> peerDown,
                                         std::shared_ptr<const internal::PacketNotes> notes) {
  auto p =
      internal::MakeOffStack<DataChannel::Private>(base, dc, std::move(loop), std::move(peerDown), std::move(notes));
  // Cannot move into the constructor: Attach calls shared_from_this, which throws until a
  // shared_ptr owns the object.
  p->Attach();
  gboolean ordered = FALSE, negotiated = FALSE;
  g_object_get(dc, "ordered", &ordered, "negotiated", &negotiated, nullptr);
  p->Log().WithFields("ordered", ordered != FALSE, "negotiated", negotiated != FALSE).Debug("DataChannel created.");
  return std::make_shared<DataChannel>(std::move(p));
}

DataChannel::DataChannel(std::shared_ptr<Private> p) : p_(std::move(p)) {}
DataChannel::~DataChannel() = default;

std::string DataChannel::Label() const { return p_->label; }

uint16_t DataChannel::ID() const {
  gint id = -1;
  g_object_get(p_->rtcDC, "id", &id, nullptr);
  // A negative id, as before the stream has its number, comes back as 0, so 0 alone does not tell
  // whether the channel is numbered.
  return static_cast<uint16_t>(id < 0 ? 0 : id);
}

kit::Error DataChannel::SendBinary(std::string_view data) {
  std::string packed;
  std::string_view wire = data;
  if (p_->compress.load()) {
    auto gz = internal::Gzip(data, 9);
    if (gz.err) {
      p_->Log().WithError(gz.err).Error("Unable to compress message data.");
      return gz.err;
    }
    // Compression is used only where it helps: 100 bytes that gzip to 120 go out as they were.
    if (gz.value.size() < data.size()) {
      // packed is declared outside this block because wire views it until the end of the method.
      // The view is taken after the move, since moving a short string changes where its bytes lie.
      packed = std::move(gz.value);
      wire = packed;
    }
  }
  if (auto err = p_->Send(false, wire)) {
    p_->Log().WithError(err).Error("Unable to send binary message.");
    return err;
  }
  p_->sent.update(data.size(), wire.size());
  return {};
}

kit::Error DataChannel::SendString(std::string_view text) {
  if (auto err = p_->Send(true, text)) {
    p_->Log().WithError(err).Error("Unable to send string message.");
    return err;
  }
  p_->sent.update(text.size(), text.size());
  return {};
}

// No lock spans the whole transfer, so chunked sends on one channel must run one after another, or
// their pieces mix on the wire.
kit::Result<int> DataChannel::SendBinaryChunked(std::string_view data, bool terminate) {
  auto start = Clock::now();
  // Read once, so a UseChunkSize call during the transfer does not change the size of its pieces.
  const size_t size = static_cast<size_t>(p_->chunkSize.load());
  int chunks = 0;
  size_t off = 0;
  // With a chunk size of 4, 10 bytes go as 4, 4 and 2, and the loop ends with off at 10 and chunks
  // at 3. Empty data makes one pass and counts as 1 chunk.
  do {
    auto piece = data.substr(off, size);
    // An empty payload is one empty piece; the stack cannot send an empty
    // message, and a receiver joins nothing for it, so it is left off the wire.
    if (!piece.empty())
      if (auto err = SendBinary(piece)) return {chunks, kit::Errorf("could not send chunk index %d: %w", chunks, err)};
    // Raised after the send, so on failure chunks is both the index of the failed piece and the
    // number of pieces before it.
    ++chunks;
    off += piece.size();
  } while (off < data.size());
  if (terminate) {
    if (auto err = SendString(kEndChunk)) return {chunks, kit::Errorf("could not send terminator: %w", err)};
  }
  p_->Log()
      .WithFields("totalBytes", data.size(), "chunks", chunks, "chunkSize", static_cast<int>(size), "timeElapsed",
                  Clock::now() - start)
      .Debug("Sent transfer over DataChannel.");
  return chunks;
}

kit::Error DataChannel::SendError(std::string_view text) {
  // The prefix marks the text as an error; the whole then goes as an ordinary terminated transfer,
  // so a long text is split like other data.
  std::string body(kErrorPrefix);
  body.append(text);
  return SendBinaryChunked(body, true).err;
}

void DataChannel::UseCompression(bool on) { p_->compress.store(on); }

kit::Error DataChannel::UseChunkSize(int size) {
  // Zero has to be refused: SendBinaryChunked would cut empty pieces and never advance. A refused
  // size leaves the current one in force.
  if (size < 1 || size > kMaxChunkSize) return kit::Errorf("invalid chunk size: %d", size);
  p_->chunkSize.store(size);
  return {};
}

int DataChannel::ChunkSize() const { return p_->chunkSize.load(); }

kit::Error DataChannel::Close() {
  GstWebRTCDataChannelState state{};
  g_object_get(p_->rtcDC, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
    p_->Log().Debug("DataChannel closed.");
    return {};
  }
  // Blocks the caller while messages are outstanding and still moving. A failed wait is only
  // logged: the close goes ahead and no error is returned.
  if (auto err = p_->AwaitAcknowledged(p_->closeStallLimit, false))
    p_->Log().WithError(err).Warn("Data channel closed with messages undelivered.");
  gst_webrtc_data_channel_close(p_->rtcDC);
  p_->Log().Debug("DataChannel closed.");
  return {};
}

kit::Error DataChannel::AwaitDelivered() { return p_->AwaitAcknowledged(p_->sendStallLimit, true); }

void DataChannel::OnOpen(Callback cb) {
  std::unique_lock lock(p_->mu);
  if (p_->closed) return;
  // For a channel already open, the callback is posted to the loop; late is true only when the
  // loop has ended and it must run here, after the unlock.
  bool late = p_->opened && !internal::PostLate(p_, cb);
  // Also stored when it was posted. It does not run twice, because DeliverOpen returns early once
  // opened is set.
  p_->onOpen.push_back(cb);
  lock.unlock();
  if (late) cb();
}

void DataChannel::OnMessage(MessageCallback cb) {
  std::lock_guard lock(p_->mu);
  // Messages are not kept for later callbacks: one delivered before this registration is not seen
  // by it.
  if (!p_->closed) p_->onMessage.push_back(std::move(cb));
}

void DataChannel::OnClose(Callback cb) {
  std::unique_lock lock(p_->mu);
  // Unlike in OnOpen and OnMessage, a callback that comes after the close is not dropped but run
  // once.
  internal::RegisterOrRunLate(p_, lock, !p_->closed, p_->onClose, std::move(cb));
}

void DataChannel::OnChunkedMessage(MessageCallback cb) {
  OnChunkedMessageWithLimit(std::move(cb), kDefaultChunkedRecvLimit);
}

void DataChannel::OnChunkedMessageWithLimit(MessageCallback cb, int64_t limitBytes) {
  struct Receiver {
    internal::ChunkAssembler assembler;
    Clock::time_point startTime = Clock::now();
    MessageCallback handlerFunc;
  };
  // Held by pointer because copies of a std::function must all feed the same assembler. Its state
  // needs no lock of its own, as DeliverMessage runs the callbacks under mu.
  auto r = std::make_shared<Receiver>(Receiver{internal::ChunkAssembler(limitBytes), Clock::now(), std::move(cb)});
  // The receiver lives in this channel's list, so the raw pointer outlives every call.
  Private* p = p_.get();
  // p is captured raw because a shared_ptr would make the channel own itself through its callback
  // list until it closed.
  OnMessage([r, p](const Msg& m) {
    auto step = r->assembler.Feed(m);
    using O = internal::ChunkAssembler::Outcome;
    if (step.outcome == O::Buffered) return;
    // Only Buffered stops short of the handler. An overflow goes there without a log line from
    // here, and stray text and remote errors are passed on too.
    if (step.outcome != O::Overflow) {
      auto log = p->Log().WithFields("totalBytes", step.totalBytes, "maxBytes", r->assembler.MaxBytes(), "chunkSize",
                                     p->chunkSize.load(), "timeElapsed", Clock::now() - r->startTime);
      if (step.outcome == O::Stray) {
        log.WithFields("msg", m.Binary()).Warn("Peer sent unexpected string data chunk");
      } else if (step.outcome == O::RemoteError) {
        log.WithFields("msg", step.deliver.Binary()).Info("Peer signalled an error over DataChannel.");
      } else {
        log.Debug("Received transfer over DataChannel.");
      }
    }
    r->handlerFunc(step.deliver);
  });
}

TransferStats DataChannel::SentStats() const { return p_->sent.value(); }
TransferStats DataChannel::ReceivedStats() const { return p_->received.value(); }
// Applies from the next message delivered, since DeliverMessage reads the limit afresh each time.
void DataChannel::SetMaxInflatedBytes(size_t n) { p_->maxInflated.store(n); }

}  // namespace cloud::peer
