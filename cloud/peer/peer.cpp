#include "cloud/peer/peer.hpp"

#include <gst/sdp/sdp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include "cloud/peer/association.hpp"
#include "cloud/peer/channel_private.hpp"
#include "cloud/peer/icestats.hpp"
#include "cloud/peer/packetwatch.hpp"
#include "cloud/peer/pipeline.hpp"
#include "cloud/peer/promise.hpp"
#include "cloud/peer/sdptext.hpp"
#include "kit/base/format.hpp"

namespace cloud::peer {

namespace {

using Clock = std::chrono::steady_clock;
using internal::NowNs;
using internal::OutboundWatch;
using internal::Promise;
using internal::StopAll;
using internal::Text;

constexpr kit::Duration kDefaultKeepAlive = std::chrono::seconds(120);
constexpr kit::Duration kDefaultMonitorInterval = std::chrono::seconds(30);
// An offer needs an application section before any channel has been asked
// for; a pre-negotiated channel on this stream gives one without announcing
// anything to the remote side.
constexpr int kPlaceholderStream = 1023;
// How long the remote host has to refuse the probe made as the connection
// came up: a refusal comes one round trip after the probe, and round trips
// on the paths that a direct pair takes are tens of milliseconds at most.
constexpr auto kProbeSettle = std::chrono::seconds(1);

kit::Error EnsureStack() {
  static const kit::Error err = [] {
    GError* gerr = nullptr;
    if (!gst_init_check(nullptr, nullptr, &gerr)) return internal::FromGError("GStreamer initialisation failed", gerr);
    for (const char* name : {"webrtcbin", "nicesrc", "dtlsenc", "sctpenc"}) {
      GstElementFactory* f = gst_element_factory_find(name);
      if (!f) return kit::Errorf("GStreamer element %s is not installed", name);
      gst_object_unref(f);
    }
    return kit::Error();
  }();
  return err;
}

const char* PeerStateText(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "unknown";
}

const char* IceStateText(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "unknown";
}

const char* GatheringStateText(GstWebRTCICEGatheringState s) {
  switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
      return "new";
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
      return "gathering";
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
      return "complete";
  }
  return "unknown";
}

const char* SignalingStateText(GstWebRTCSignalingState s) {
  switch (s) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
      return "stable";
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
      return "closed";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
      return "have-local-offer";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
      return "have-remote-offer";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
      return "have-local-pranswer";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
      return "have-remote-pranswer";
  }
  return "unknown";
}

}  // namespace

std::string CandidateStats::String() const {
  return kit::Sprintf("IP: %s, protocol: %v, type: %s", IP, ice::String(ConnProtocol), IceCandidateType);
}

struct Peer::Private : std::enable_shared_from_this<Peer::Private> {
  ~Private();

  void Attach();
  void StartMonitor(kit::Duration interval, kit::Duration keepAlive);
  kit::Error Close();
  void Fail();
  // Ends the connection as failed when the stack says its transport is
  // gone: the remote side closed or aborted it, or it broke.
  void TransportGone(const std::string& why);
  // Follows the state of the association's DTLS transport once it exists.
  void WatchTransports(GstElement* c);
  // Lets go of the stopped pipeline: its threads, sockets and memory.
  void Release();

  // Event handling, on the event loop.
  void DeliverState(GstWebRTCPeerConnectionState s);
  void DeliverCandidate(guint mline, std::string candidate);
  void DeliverDataChannel(std::shared_ptr<DataChannel> dc);
  void DeliverGatheringDone();

  kit::Error SetDescription(const char* action, GstWebRTCSDPType type, const std::string& sdp);
  kit::Result<std::string> MakeDescription(const char* action, const char* field, GstWebRTCSDPType type);
  kit::Result<CandidateStats> Nominated(bool local);
  bool HasLocalRelayCandidate();
  void AwaitAssociation();
  // Marks the connection as gone for the sends and drains of its channels.
  void MarkDown(const char* why);
  void Track(const std::shared_ptr<DataChannel>& dc);
  // Probes the remote side's socket once the connection is up, while it is
  // surely there: a host that refuses probes even then tells nothing later.
  void CalibrateProbe();
  std::unique_ptr<RemoteProbe> ProbeRemote();

  std::mutex mu;  // callback lists; held while callbacks run
  std::vector<CandidateCallback> onICECandidate;
  std::vector<Callback> onConnect, onConnectFailed, onDisconnect, onClose;
  std::vector<DataChannelCallback> onDataChannel;
  std::vector<Callback> onGatheringDone;
  bool closeDelivered = false;
  bool failDelivered = false;
  bool gatheringDone = false;
  std::atomic<bool> relayGathered{false};  // set before gatheringDone

  kit::Context ctx;
  kit::CancelFunc ctxCancel;
  kit::log::EntryBuilder log;
  GstElement* pipeline = nullptr;
  GstElement* conn = nullptr;  // webrtcbin, owned by the pipeline; null once released
  std::shared_mutex connMu;    // the release of conn against its users
  std::vector<gulong> handlers;
  std::shared_ptr<internal::EventLoop> loop = std::make_shared<internal::EventLoop>();
  std::atomic<int64_t> lastUsed{0};  // steady clock, nanoseconds
  std::atomic<bool> closing{false};
  std::atomic<bool> failed{false};
  // What the association's packets say: the last arrival, the acknowledged messages.
  std::shared_ptr<internal::PacketNotes> notes = std::make_shared<internal::PacketNotes>();
  std::atomic<bool> hasChannel{false};
  std::atomic<bool> transportsWatched{false};
  // The watched DTLS transport, referenced, and its handler, until Release:
  // the transport outlives the pipeline while a channel of ours is held.
  std::mutex dtlsMu;
  bool released = false;
  GstWebRTCDTLSTransport* dtlsWatched = nullptr;
  gulong dtlsHandler = 0;
  kit::Duration promiseLimit = std::chrono::seconds(30);
  kit::Duration associationLimit = std::chrono::seconds(10);
  // Only waited for when the far side does not acknowledge the resets; a
  // loaded machine takes well over a second to.
  kit::Duration closeLinger = std::chrono::seconds(5);

  std::mutex closeMu;
  bool closed = false;
  std::mutex channelsMu;
  std::vector<std::weak_ptr<DataChannel>> channels;
  std::shared_ptr<internal::PeerDown> down = std::make_shared<internal::PeerDown>();
  std::mutex probeMu;
  std::optional<internal::ProbeTarget> probeTarget;     // where the calibration went
  std::unique_ptr<internal::RefusalProbe> calibration;  // until it has told
  int probeTrust = 0;  // 1: a refusal means the remote socket is gone; -1: it tells nothing
  std::jthread monitor;
};

namespace {

// A reference to the peer's webrtcbin, taken under its lock, so that a
// release by Close does not pull it away mid-call; empty once released.
class ConnRef {
 public:
  explicit ConnRef(Peer::Private& p) {
    std::shared_lock lock(p.connMu);
    if (p.conn) e_ = GST_ELEMENT(gst_object_ref(p.conn));
  }
  ~ConnRef() {
    if (e_) gst_object_unref(e_);
  }
  ConnRef(const ConnRef&) = delete;
  ConnRef& operator=(const ConnRef&) = delete;
  explicit operator bool() const { return e_ != nullptr; }
  GstElement* get() const { return e_; }

 private:
  GstElement* e_ = nullptr;
};

using WeakPeer = std::weak_ptr<Peer::Private>;

std::shared_ptr<Peer::Private> LockPeer(gpointer data) { return static_cast<WeakPeer*>(data)->lock(); }

void OnIceConnectionState(GstElement* conn, GParamSpec*, gpointer data) {
  internal::StackCallback onStack;
  auto p = LockPeer(data);
  if (!p) return;
  GstWebRTCICEConnectionState s{};
  g_object_get(conn, "ice-connection-state", &s, nullptr);
  p->loop->Post([log = p->log, s] { log.WithFields("state", IceStateText(s)).Debug("ICE connection state changed."); });
}

void OnIceGatheringState(GstElement* conn, GParamSpec*, gpointer data) {
  internal::StackCallback onStack;
  auto p = LockPeer(data);
  if (!p) return;
  GstWebRTCICEGatheringState s{};
  g_object_get(conn, "ice-gathering-state", &s, nullptr);
  p->loop->Post([w = WeakPeer(p), log = p->log, s] {
    log.WithFields("state", GatheringStateText(s)).Debug("ICE gatherer state changed.");
    if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    log.Debug("Candidate gathering complete.");
    if (auto q = w.lock()) {
      q->relayGathered.store(q->HasLocalRelayCandidate());
      q->DeliverGatheringDone();
    }
  });
}

void OnSignalingState(GstElement* conn, GParamSpec*, gpointer data) {
  internal::StackCallback onStack;
  auto p = LockPeer(data);
  if (!p) return;
  GstWebRTCSignalingState s{};
  g_object_get(conn, "signaling-state", &s, nullptr);
  p->loop->Post(
      [log = p->log, s] { log.WithFields("state", SignalingStateText(s)).Debug("ICE signalling state changed."); });
}

// A DTLS close alert from the remote side, or a failed DTLS transport.
void OnDtlsState(GstWebRTCDTLSTransport* dtls, GParamSpec*, gpointer data) {
  internal::StackCallback onStack;
  auto p = LockPeer(data);
  if (!p || p->closing.load()) return;
  GstWebRTCDTLSTransportState s{};
  g_object_get(dtls, "state", &s, nullptr);
  if (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) p->TransportGone("the DTLS transport closed");
  if (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) p->TransportGone("the DTLS transport failed");
}

void OnConnectionState(GstElement* conn, GParamSpec*, gpointer data) {
  internal::StackCallback onStack;
  auto p = LockPeer(data);
  // While closing, the teardown's own transitions are not reported; Close reports "closed".
  if (!p || p->closing.load()) return;
  GstWebRTCPeerConnectionState s{};
  g_object_get(conn, "connection-state", &s, nullptr);
  if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) p->WatchTransports(conn);
  if (s == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) {
    p->failed.store(true);
    p->MarkDown("failed");
  }
  p->loop->Post([w = WeakPeer(p), s] {
    if (auto q = w.lock()) q->DeliverState(s);
  });
}

void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  internal::StackCallback onStack;
  auto p = LockPeer(data);
  if (!p || !candidate) return;
  p->loop->Post([w = WeakPeer(p), mline, c = std::string(candidate)]() mutable {
    if (auto q = w.lock()) q->DeliverCandidate(mline, std::move(c));
  });
}

void OnIncomingDataChannel(GstElement*, GstWebRTCDataChannel* dc, gpointer data) {
  internal::StackCallback onStack;
  auto p = LockPeer(data);
  if (!p || !dc) return;
  // Wrapped here, on the stack's thread, so that no message of the channel
  // arrives before its handlers are connected.
  auto wrapped = WrapChannel(p->log, GST_WEBRTC_DATA_CHANNEL(gst_object_ref(dc)), p->loop, p->down, p->notes);
  wrapped->OnMessage([w = WeakPeer(p)](const Msg&) {
    if (auto q = w.lock()) q->lastUsed.store(NowNs());
  });
  p->Track(wrapped);
  p->loop->Post([w = WeakPeer(p), wrapped] {
    if (auto q = w.lock()) q->DeliverDataChannel(wrapped);
  });
}

void OnElementAdded(GstBin* bin, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  auto& notes = *static_cast<std::shared_ptr<internal::PacketNotes>*>(data);
  std::string_view kind = factory ? GST_OBJECT_NAME(factory) : "";
  if (kind == "sctpdec") internal::WatchInbound(element, notes);
  if (kind == "sctpenc") internal::WatchOutbound(element, notes);
  internal::NumberAssociation(bin, element);
}

// The elements that carry the connection: an error of one of them (the
// association went into its error state, as an ABORT from the remote side
// puts it; DTLS or ICE can no longer send) leaves nothing to send or
// receive on.
bool CarriesTransport(GstObject* src) {
  if (!src || !GST_IS_ELEMENT(src)) return false;
  GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(src));
  if (!f) return false;
  std::string_view kind = GST_OBJECT_NAME(f);
  for (std::string_view k :
       {"sctpenc", "sctpdec", "dtlsenc", "dtlsdec", "dtlssrtpenc", "dtlssrtpdec", "nicesrc", "nicesink"})
    if (kind == k) return true;
  return false;
}

GstBusSyncReply OnBusMessage(GstBus*, GstMessage* msg, gpointer data) {
  internal::StackCallback onStack;
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
    if (auto p = LockPeer(data)) {
      bool error = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
      GError* gerr = nullptr;
      gchar* detail = nullptr;
      if (error)
        gst_message_parse_error(msg, &gerr, &detail);
      else
        gst_message_parse_warning(msg, &gerr, &detail);
      std::string text = gerr && gerr->message ? gerr->message : "";
      std::string src = GST_MESSAGE_SRC(msg) ? Text(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) : "";
      p->log.WithFields("error", text, "source", src, "detail", Text(detail))
          .Debug("Peer connection stack reported a problem.");
      if (error && CarriesTransport(GST_MESSAGE_SRC(msg))) p->TransportGone(src + ": " + text);
      g_free(detail);
      if (gerr) g_error_free(gerr);
    }
  }
  // A dropped message is ours to free; each one holds a reference to its source element.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

}  // namespace

Peer::Private::~Private() {
  Close();
  Release();
  internal::JoinOrReap(monitor);
}

void Peer::Private::Release() {
  {
    std::lock_guard lock(probeMu);
    calibration.reset();
    probeTrust = -1;
  }
  GstWebRTCDTLSTransport* dtls = nullptr;
  {
    std::lock_guard lock(dtlsMu);
    released = true;
    std::swap(dtls, dtlsWatched);
    if (dtls) g_signal_handler_disconnect(dtls, dtlsHandler);
  }
  if (dtls) gst_object_unref(dtls);
  GstElement* released = nullptr;
  {
    std::unique_lock lock(connMu);
    std::swap(released, pipeline);
    if (conn)
      for (gulong id : handlers) g_signal_handler_disconnect(conn, id);
    handlers.clear();
    conn = nullptr;
  }
  if (!released) return;
  StopAll(released);
  GstBus* bus = gst_element_get_bus(released);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(released);
}

void Peer::Private::Attach() {
  auto self = shared_from_this();
  handlers.push_back(
      internal::ConnectWeak(conn, "notify::ice-connection-state", G_CALLBACK(OnIceConnectionState), self));
  handlers.push_back(internal::ConnectWeak(conn, "notify::ice-gathering-state", G_CALLBACK(OnIceGatheringState), self));
  handlers.push_back(internal::ConnectWeak(conn, "on-ice-candidate", G_CALLBACK(OnIceCandidate), self));
  handlers.push_back(internal::ConnectWeak(conn, "notify::signaling-state", G_CALLBACK(OnSignalingState), self));
  handlers.push_back(internal::ConnectWeak(conn, "notify::connection-state", G_CALLBACK(OnConnectionState), self));
  handlers.push_back(internal::ConnectWeak(conn, "on-data-channel", G_CALLBACK(OnIncomingDataChannel), self));
  handlers.push_back(g_signal_connect_data(
      conn, "element-added", G_CALLBACK(OnElementAdded), new std::shared_ptr<internal::PacketNotes>(notes),
      [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<internal::PacketNotes>*>(d); }, GConnectFlags(0)));
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, OnBusMessage, new WeakPeer(self), [](gpointer d) { delete static_cast<WeakPeer*>(d); });
  gst_object_unref(bus);
}

void Peer::Private::StartMonitor(kit::Duration interval, kit::Duration keepAlive) {
  log.WithFields("interval", interval, "keepalive", keepAlive).Debug("Starting idle keep alive monitor...");
  auto [mctx, mcancel] = ctx.WithCancel();
  monitor = std::jthread([w = WeakPeer(shared_from_this()), mctx, mcancel, interval, keepAlive] {
    while (mctx.SleepFor(interval)) {
      auto p = w.lock();
      if (!p) break;
      int64_t last = p->lastUsed.load();
      if (NowNs() - last < keepAlive.count()) continue;
      auto idleLog = p->log.WithFields("lastUsed", kit::Duration(NowNs() - last), "keepAlive", keepAlive);
      if (auto err = p->Close())
        idleLog.WithError(err).Error("Failed to close idle peer connection.");
      else
        idleLog.Debug("Closed idle peer connection.");
    }
    mcancel();
  });
}

void Peer::Private::MarkDown(const char* why) {
  down->Set(why);
  std::vector<std::shared_ptr<DataChannel>> live;
  {
    std::lock_guard l(channelsMu);
    for (auto& w : channels)
      if (auto dc = w.lock()) live.push_back(std::move(dc));
  }
  for (auto& dc : live) dc->priv()->WakeSenders();
}

void Peer::Private::Track(const std::shared_ptr<DataChannel>& dc) {
  hasChannel.store(true);
  std::lock_guard lock(channelsMu);
  std::erase_if(channels, [](const std::weak_ptr<DataChannel>& w) { return w.expired(); });
  channels.push_back(dc);
}

void Peer::Private::DeliverState(GstWebRTCPeerConnectionState s) {
  log.WithFields("state", PeerStateText(s)).Debug("Peer connection state changed.");
  std::vector<CandidateCallback> candidates;
  std::vector<Callback> connects, fails, disconnects, closes;
  std::vector<DataChannelCallback> channelCallbacks;
  std::lock_guard lock(mu);
  std::vector<Callback>* list = nullptr;
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      list = &onConnect;
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      list = &onDisconnect;
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      // Once, whether the stack or Fail said it first.
      if (failDelivered) return;
      failDelivered = true;
      list = &onConnectFailed;
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      if (closeDelivered) return;
      closeDelivered = true;
      list = &onClose;
      break;
    default:
      return;
  }
  if (closeDelivered && s != GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) return;
  // A failed connection does not come back.
  if (failed.load() && s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
  if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) CalibrateProbe();
  for (auto& cb : *list) cb();
  if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    // Nothing runs them again; they are let go (after the lock, declared
    // before it) so that callbacks holding this peer's owner free it.
    candidates.swap(onICECandidate);
    connects.swap(onConnect);
    fails.swap(onConnectFailed);
    disconnects.swap(onDisconnect);
    closes.swap(onClose);
    channelCallbacks.swap(onDataChannel);
    std::vector<Callback> gathered;
    gathered.swap(onGatheringDone);
  }
}

void Peer::Private::CalibrateProbe() {
  ConnRef c(*this);
  if (!c || closing.load()) return;
  auto target = internal::DirectRemote(c.get());
  std::lock_guard lock(probeMu);
  if (probeTarget || !target) return;
  probeTarget = target;
  calibration = internal::RefusalProbe::Send(*target);
  if (!calibration) probeTrust = -1;
}

std::unique_ptr<RemoteProbe> Peer::Private::ProbeRemote() {
  ConnRef c(*this);
  if (!c || closing.load()) return nullptr;
  auto target = internal::DirectRemote(c.get());
  std::lock_guard lock(probeMu);
  // Calibrated for another pair (the stack moved on): unknown.
  if (!target || !probeTarget || *target != *probeTarget) return nullptr;
  if (probeTrust == 0 && calibration) {
    auto heard = calibration->Poll();
    if (heard == internal::RefusalProbe::Heard::Refused)
      probeTrust = -1;
    else if (heard == internal::RefusalProbe::Heard::Answered || Clock::now() - calibration->SentAt() >= kProbeSettle)
      probeTrust = 1;
    if (probeTrust != 0) calibration.reset();
  }
  if (probeTrust <= 0) return nullptr;
  auto probe = internal::RefusalProbe::Send(*target);
  if (!probe) return nullptr;
  return std::make_unique<RemoteProbe>(std::make_unique<RemoteProbe::Private>(std::move(probe)));
}

void Peer::Private::DeliverGatheringDone() {
  std::lock_guard lock(mu);
  if (gatheringDone) return;
  gatheringDone = true;
  for (auto& cb : onGatheringDone) cb();
}

void Peer::Private::Fail() {
  if (closing.load() || failed.exchange(true)) return;
  log.Info("Peer connection given up: the remote side stopped answering.");
  MarkDown("failed");
  loop->Post([w = WeakPeer(shared_from_this())] {
    if (auto q = w.lock()) q->DeliverState(GST_WEBRTC_PEER_CONNECTION_STATE_FAILED);
  });
}

void Peer::Private::TransportGone(const std::string& why) {
  if (closing.load() || failed.exchange(true)) return;
  log.WithFields("reason", why).Info("Peer connection ended: its transport is gone.");
  MarkDown("failed");
  loop->Post([w = WeakPeer(shared_from_this())] {
    if (auto q = w.lock()) q->DeliverState(GST_WEBRTC_PEER_CONNECTION_STATE_FAILED);
  });
}

void Peer::Private::WatchTransports(GstElement* c) {
  if (transportsWatched.exchange(true)) return;
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(c, "sctp-transport", &sctp, nullptr);
  if (!sctp) {
    // No application section (yet): the next connected state looks again.
    transportsWatched.store(false);
    return;
  }
  GstWebRTCDTLSTransport* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  gst_object_unref(sctp);
  if (!dtls) return;
  GstWebRTCDTLSTransportState d{};
  {
    std::lock_guard lock(dtlsMu);
    if (released) {
      gst_object_unref(dtls);
      return;
    }
    // Kept (and the handler with it) until Release.
    dtlsWatched = dtls;
    dtlsHandler = internal::ConnectWeak(dtls, "notify::state", G_CALLBACK(OnDtlsState), shared_from_this());
    // It may have ended before the handler was connected.
    g_object_get(dtls, "state", &d, nullptr);
  }
  if (d == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED || d == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
    TransportGone("the DTLS transport ended");
}

void Peer::Private::DeliverCandidate(guint mline, std::string candidate) {
  log.WithFields("protocol", internal::CandidateField(candidate, "protocol"), "candidate", candidate)
      .Debug("New ICE candidate.");
  internal::CandidateInit init;
  init.candidate = candidate.starts_with("a=") ? candidate.substr(2) : candidate;
  init.sdpMLineIndex = static_cast<uint16_t>(mline);
  auto json = internal::EncodeCandidate(init);
  if (json.err) {
    log.WithError(json.err).Error("could not serialize candidate to json");
    return;
  }
  std::lock_guard lock(mu);
  for (auto& cb : onICECandidate) cb(json.value);
}

void Peer::Private::DeliverDataChannel(std::shared_ptr<DataChannel> dc) {
  dc->priv()->Log().Debug("Incoming DataChannel request.");
  std::lock_guard lock(mu);
  for (auto& cb : onDataChannel) cb(dc);
}

kit::Error Peer::Private::Close() {
  std::lock_guard lock(closeMu);
  if (closed) return {};
  closed = true;
  closing.store(true);
  uint64_t bytesSent = 0, bytesReceived = 0;
  std::vector<std::shared_ptr<DataChannel>> live;
  {
    std::lock_guard l(channelsMu);
    for (auto& w : channels)
      if (auto dc = w.lock()) live.push_back(std::move(dc));
  }
  for (auto& dc : live) {
    bytesSent += dc->SentStats().CompressedByteCount;
    bytesReceived += dc->ReceivedStats().ByteCount;
  }
  // Stopping the pipeline sends nothing: the remote side would notice only
  // by its own timeouts. Closed channels are reset in band; give the resets
  // a moment to be acknowledged while the connection is up.
  GstWebRTCPeerConnectionState state{};
  g_object_get(conn, "connection-state", &state, nullptr);
  // A remote side that stopped answering acknowledges nothing.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !failed.load()) {
    OutboundWatch outbound(conn);
    // What the channels still hold goes out first, for as long as the remote
    // side keeps acknowledging it: on a slow uplink that takes longer than
    // any fixed linger, and stopping (or the stack's own channel close) drops
    // the rest.
    bool answering = true;
    for (auto& dc : live) {
      if (auto err = dc->priv()->AwaitAcknowledged(dc->priv()->closeStallLimit, false)) {
        dc->priv()->Log().WithError(err).Warn("Data channel closed with messages undelivered.");
        answering = false;
      }
    }
    std::vector<GstWebRTCDataChannel*> open;
    bool remoteClosed = false;
    for (auto& dc : live) {
      GstWebRTCDataChannelState s{};
      g_object_get(dc->priv()->rtcDC, "ready-state", &s, nullptr);
      if (s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(dc->priv()->rtcDC);
      if (s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING || s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) remoteClosed = true;
      if (s != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) open.push_back(dc->priv()->rtcDC);
    }
    // A remote side that has stopped acknowledging answers no reset either.
    auto deadline = Clock::now() + (answering ? closeLinger : kit::Duration::zero());
    while (!open.empty() && Clock::now() < deadline) {
      GstWebRTCDataChannelState s{};
      g_object_get(open.back(), "ready-state", &s, nullptr);
      if (s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED)
        open.pop_back();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The last resets and their answers leave on the stack's own threads, or
    // the remote side's close waits out its own linger for them. Those that
    // answer the remote side's close are made only after the stack has run
    // its close callbacks: on a busy machine that takes tens of milliseconds
    // and more.
    if (!live.empty() && answering) outbound.WaitQuiet(std::chrono::milliseconds(remoteClosed ? 200 : 20), deadline);
  }
  ctxCancel();
  MarkDown("closed");
  kit::Error err;
  if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    err = kit::Error::New("unable to stop the peer connection");
  StopAll(pipeline);
  // The stack does not report these once stopped; the callbacks still see them.
  for (auto& dc : live) dc->priv()->PostClose();
  // Holds the peer until its close callbacks have run, even when the owner
  // lets go right after Close (not so when closing from the destructor).
  if (auto self = weak_from_this().lock())
    loop->Post([self] { self->DeliverState(GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED); });
  // Nothing comes from the stack any more: the event thread ends once the
  // close events have run, and the pipeline goes now, though the peer may
  // be held for long yet.
  loop->Finish();
  Release();
  if (err) {
    log.WithError(err).Error("Unable to close peer.");
    return err;
  }
  log.WithFields("transportBytesSent", bytesSent, "transportBytesReceived", bytesReceived).Debug("Peer closed.");
  return {};
}

kit::Error Peer::Private::SetDescription(const char* action, GstWebRTCSDPType type, const std::string& sdp) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), msg) !=
      GST_SDP_OK) {
    gst_sdp_message_free(msg);
    return kit::Error::New("invalid SDP");
  }
  ConnRef c(*this);
  if (!c) {
    gst_sdp_message_free(msg);
    return kit::Error::New("peer connection is closed");
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, msg);
  Promise promise;
  g_signal_emit_by_name(c.get(), action, desc, promise.get());
  gst_webrtc_session_description_free(desc);
  return promise.Wait(closing, promiseLimit).err;
}

kit::Result<std::string> Peer::Private::MakeDescription(const char* action, const char* field, GstWebRTCSDPType type) {
  ConnRef c(*this);
  if (!c) return kit::Error::New("peer connection is closed");
  Promise promise;
  g_signal_emit_by_name(c.get(), action, nullptr, promise.get());
  auto reply = promise.Wait(closing, promiseLimit);
  if (reply.err) return reply.err;
  GstWebRTCSessionDescription* desc = nullptr;
  if (reply.value) gst_structure_get(reply.value, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  if (!desc) return kit::Errorf("the peer connection produced no %s", field);
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string sdp = Text(text);
  g_free(text);
  // Set as the local description from our own copy, as it will be sent.
  gst_webrtc_session_description_free(desc);
  if (auto err = SetDescription("set-local-description", type, sdp)) return kit::Errorf("local:%w", err);
  return sdp;
}

kit::Result<CandidateStats> Peer::Private::Nominated(bool local) {
  ConnRef ref(*this);
  if (closing.load() || !ref) return kit::Error::New("unable to get nominated candidateID");
  return internal::Nominated(ref.get(), local, log);
}

bool Peer::Private::HasLocalRelayCandidate() {
  ConnRef ref(*this);
  if (closing.load() || !ref) return false;
  return internal::HasLocalRelayCandidate(ref.get());
}

Peer::Peer(std::shared_ptr<Private> p) : p_(std::move(p)) {}

Peer::~Peer() {
  if (p_) p_->Close();
}

kit::Result<std::shared_ptr<Peer>> Peer::Create(const kit::Context& ctx, CandidateCallback onICECandidate,
                                                const std::vector<ice::RTCICEServer>& servers, kit::Duration keepAlive,
                                                kit::Duration monitorInterval, const Options& options) {
  if (servers.empty()) return kit::Error::New("require at least one ICE server in iceConfig.Servers");
  if (auto err = EnsureStack()) return kit::Errorf("unable to create peer: %s", err.Text());

  auto p = internal::MakeOffStack<Private>();
  p->pipeline = gst_pipeline_new(nullptr);
  if (p->pipeline) gst_object_ref_sink(p->pipeline);
  p->conn = gst_element_factory_make("webrtcbin", nullptr);
  if (!p->pipeline || !p->conn) return kit::Error::New("unable to create peer: webrtcbin cannot be made");
  gst_bin_add(GST_BIN(p->pipeline), p->conn);
  g_object_set(p->conn, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (options.relayOnly) g_object_set(p->conn, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

  auto [pctx, cancel] = ctx.WithCancel();
  p->ctx = pctx;
  p->ctxCancel = cancel;
  p->log = kit::log::FromContext(p->ctx);
  p->lastUsed.store(NowNs());
  p->onICECandidate.push_back(std::move(onICECandidate));

  // The stack takes one STUN server and any number of TURN servers.
  bool haveStun = false;
  std::vector<std::string> described;
  for (const auto& s : servers) {
    described.push_back(kit::Sprintf("URLs: %v, Username: %s", s.URLs, s.Username));
    for (const auto& url : s.URLs) {
      auto stackURL = internal::ToStackURL(url, s.Username, s.Credential);
      bool used = false;
      if (stackURL && !stackURL->turn && !haveStun) {
        g_object_set(p->conn, "stun-server", stackURL->url.c_str(), nullptr);
        haveStun = used = true;
      } else if (stackURL && stackURL->turn) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(p->conn, "add-turn-server", stackURL->url.c_str(), &ok);
        used = ok != FALSE;
      }
      if (!used) {
        const char* why = !stackURL                     ? "not a STUN or TURN URL the stack can use"
                          : !stackURL->turn && haveStun ? "the stack takes one STUN server"
                                                        : "the stack refused it";
        if (!stackURL && url.starts_with("stuns:")) why = "the stack has no STUN over TLS";
        p->log.WithFields("iceURL", url, "reason", why).Debug("ICE server URL not used.");
      }
    }
  }
  {
    // libnice maps ports through UPnP by default: that means multicast
    // discovery on the local network and opened router ports, neither of
    // which a client that has STUN and TURN wants.
    GstWebRTCICE* ice = nullptr;
    g_object_get(p->conn, "ice-agent", &ice, nullptr);
    if (ice && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      GObject* nice = nullptr;
      g_object_get(ice, "agent", &nice, nullptr);
      if (nice && g_object_class_find_property(G_OBJECT_GET_CLASS(nice), "upnp"))
        g_object_set(nice, "upnp", FALSE, nullptr);
      // Keep-alives that are connectivity checks: a remote side that stops
      // answering fails the connection, where plain keep-alives (which need
      // no answer) would keep it "connected" for ever.
      if (nice && g_object_class_find_property(G_OBJECT_GET_CLASS(nice), "keepalive-conncheck"))
        g_object_set(nice, "keepalive-conncheck", TRUE, nullptr);
      if (nice) g_object_unref(nice);
    }
    if (ice) {
      g_object_set(ice, "ice-udp", options.udp ? TRUE : FALSE, "ice-tcp", options.tcp ? TRUE : FALSE, nullptr);
      gst_object_unref(ice);
    }
  }
  if (!options.localAddresses.empty()) {
    GstWebRTCICE* agent = nullptr;
    g_object_get(p->conn, "ice-agent", &agent, nullptr);
    for (const auto& addr : options.localAddresses) {
      gboolean ok = FALSE;
      if (agent) g_signal_emit_by_name(agent, "add-local-ip-address", addr.c_str(), &ok);
      if (!ok) {
        if (agent) gst_object_unref(agent);
        return kit::Errorf("unable to create peer: cannot gather on %s", addr);
      }
    }
    if (agent) gst_object_unref(agent);
  }

  p->Attach();
  if (gst_element_set_state(p->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    p->closed = true;
    gst_element_set_state(p->pipeline, GST_STATE_NULL);
    return kit::Error::New("unable to create peer: the peer connection did not start");
  }

  if (keepAlive < kit::Duration::zero()) {
    p->log.Debug("Idle-keep alive disabled by configuration");
  } else {
    p->StartMonitor(monitorInterval == kit::Duration::zero() ? kDefaultMonitorInterval : monitorInterval,
                    keepAlive == kit::Duration::zero() ? kDefaultKeepAlive : keepAlive);
  }
  p->log.WithFields("servers", described).Debug("Peer created.");
  return std::shared_ptr<Peer>(new Peer(std::move(p)));
}

kit::Result<std::string> Peer::CreateOffer() {
  if (p_->closing.load()) {
    auto err = kit::Error::New("peer connection is closed");
    p_->log.WithError(err).Error("Unable to create offer.");
    return err;
  }
  if (!p_->hasChannel.exchange(true)) {
    GstStructure* opts = gst_structure_new("application/data-channel", "negotiated", G_TYPE_BOOLEAN, TRUE, "id",
                                           G_TYPE_INT, kPlaceholderStream, nullptr);
    GstWebRTCDataChannel* dc = nullptr;
    if (ConnRef c(*p_); c) g_signal_emit_by_name(c.get(), "create-data-channel", "", opts, &dc);
    gst_structure_free(opts);
    if (dc) gst_object_unref(dc);
  }
  auto sdp = p_->MakeDescription("create-offer", "offer", GST_WEBRTC_SDP_TYPE_OFFER);
  if (sdp.err) {
    if (sdp.err.Text().starts_with("local:"))
      p_->log.WithError(sdp.err.Unwrap()).Error("Unable to update local description.");
    else
      p_->log.WithError(sdp.err).Error("Unable to create offer.");
    return sdp.err.Text().starts_with("local:") ? sdp.err.Unwrap() : sdp.err;
  }
  auto text = internal::EncodeDescription({"offer", sdp.value});
  if (text.err) p_->log.WithError(text.err).Error("Unable to create offer.");
  return text;
}

namespace {

GstWebRTCSDPType TypeOf(const std::string& t) {
  if (t == "offer") return GST_WEBRTC_SDP_TYPE_OFFER;
  if (t == "pranswer") return GST_WEBRTC_SDP_TYPE_PRANSWER;
  if (t == "answer") return GST_WEBRTC_SDP_TYPE_ANSWER;
  return GST_WEBRTC_SDP_TYPE_ROLLBACK;
}

}  // namespace

kit::Result<std::string> Peer::CreateAnswer(std::string_view offer) {
  auto desc = internal::DecodeDescription(offer);
  if (desc.err) {
    p_->log.WithError(desc.err).Error("Unable to decode offer.");
    return desc.err;
  }
  if (auto err = p_->SetDescription("set-remote-description", TypeOf(desc.value.type), desc.value.sdp)) {
    p_->log.WithError(err).Error("Unable to update remote session description with offer.");
    return err;
  }
  auto sdp = p_->MakeDescription("create-answer", "answer", GST_WEBRTC_SDP_TYPE_ANSWER);
  if (sdp.err) {
    bool local = sdp.err.Text().starts_with("local:");
    auto err = local ? sdp.err.Unwrap() : sdp.err;
    p_->log.WithError(err).Error(local ? "Unable to update local description." : "Unable to create answer.");
    return err;
  }
  auto text = internal::EncodeDescription({"answer", sdp.value});
  if (text.err) p_->log.WithError(text.err).Error("Unable to create answer.");
  return text;
}

kit::Error Peer::ProvideAnswer(std::string_view answer) {
  auto desc = internal::DecodeDescription(answer);
  if (desc.err) {
    p_->log.WithError(desc.err).Error("Unable to decode answer.");
    return desc.err;
  }
  if (auto err = p_->SetDescription("set-remote-description", TypeOf(desc.value.type), desc.value.sdp)) {
    p_->log.WithError(err).Error("Unable to update remote session description with answer.");
    return err;
  }
  return {};
}

kit::Error Peer::AddCandidate(std::string_view candidate) {
  auto init = internal::DecodeCandidate(candidate);
  if (init.err) {
    p_->log.WithError(init.err).Error("Unable to deserialise candidate to struct.");
    return init.err;
  }
  ConnRef c(*p_);
  if (p_->closing.load() || !c) return kit::Error::New("peer connection is closed");
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(c.get(), "remote-description", &remote, nullptr);
  if (!remote) return kit::Error::New("remote description is not set");
  guint mline = 0;
  if (init.value.sdpMLineIndex) {
    mline = *init.value.sdpMLineIndex;
  } else if (init.value.sdpMid) {
    for (guint i = 0; i < gst_sdp_message_medias_len(remote->sdp); ++i) {
      const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(remote->sdp, i), "mid");
      if (mid && *init.value.sdpMid == mid) mline = i;
    }
  }
  guint medias = gst_sdp_message_medias_len(remote->sdp);
  gst_webrtc_session_description_free(remote);
  // An empty candidate marks the end of the remote side's candidates.
  if (init.value.candidate.empty()) return {};
  if (auto err = internal::CheckCandidateLine(init.value.candidate)) return err;
  if (mline >= medias) return kit::Errorf("invalid candidate: no media section %d", mline);
  g_signal_emit_by_name(c.get(), "add-ice-candidate", mline, init.value.candidate.c_str());
  return {};
}

// A channel created while the SCTP association comes up (DTLS connected, SCTP
// not yet) is announced neither with the pending channels when the association
// is established nor directly afterwards: the remote side never hears of it.
// Before DTLS is up the channel waits with the pending ones; once SCTP is up it
// is announced at once; in between, wait for the association.
void Peer::Private::AwaitAssociation() {
  ConnRef c(*this);
  if (!c) return;
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(c.get(), "sctp-transport", &sctp, nullptr);
  if (!sctp) return;
  GstWebRTCDTLSTransport* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  auto deadline = Clock::now() + associationLimit;
  while (!closing.load() && Clock::now() < deadline) {
    GstWebRTCSCTPTransportState sctpState{};
    g_object_get(sctp, "state", &sctpState, nullptr);
    GstWebRTCDTLSTransportState dtlsState{};
    if (dtls) g_object_get(dtls, "state", &dtlsState, nullptr);
    bool comingUp =
        sctpState == GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTING ||
        (sctpState == GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW && dtlsState == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED);
    if (!comingUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (dtls) gst_object_unref(dtls);
  gst_object_unref(sctp);
}

kit::Result<std::shared_ptr<DataChannel>> Peer::CreateDataChannel(std::string_view label) {
  GstWebRTCDataChannel* dc = nullptr;
  if (!p_->closing.load()) p_->AwaitAssociation();
  if (ConnRef c(*p_); c && !p_->closing.load()) {
    std::string l(label);
    g_signal_emit_by_name(c.get(), "create-data-channel", l.c_str(), nullptr, &dc);
  }
  if (!dc) {
    auto err = kit::Errorf("unable to create data channel %q", label);
    p_->log.WithError(err).Error("Unable to create DataChannel.");
    return err;
  }
  auto wrapped = WrapChannel(p_->log, dc, p_->loop, p_->down, p_->notes);
  p_->Track(wrapped);
  return wrapped;
}

bool Peer::IsConnected() const {
  ConnRef c(*p_);
  if (p_->closing.load() || p_->failed.load() || !c) return false;
  GstWebRTCPeerConnectionState s{};
  g_object_get(c.get(), "connection-state", &s, nullptr);
  return s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
}

void Peer::Fail() { p_->Fail(); }

std::optional<kit::Clock::time_point> Peer::LastReceived() const {
  int64_t ns = p_->notes->lastInbound.load();
  if (ns == 0) return std::nullopt;
  return kit::Clock::time_point(std::chrono::duration_cast<kit::Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Once closed, no event comes again: only a close callback still runs (once).
void Peer::OnConnect(Callback cb) {
  std::lock_guard lock(p_->mu);
  if (!p_->closeDelivered) p_->onConnect.push_back(std::move(cb));
}
void Peer::OnConnectFailed(Callback cb) {
  std::lock_guard lock(p_->mu);
  if (!p_->closeDelivered) p_->onConnectFailed.push_back(std::move(cb));
}
void Peer::OnDisconnect(Callback cb) {
  std::lock_guard lock(p_->mu);
  if (!p_->closeDelivered) p_->onDisconnect.push_back(std::move(cb));
}
void Peer::OnClose(Callback cb) {
  std::unique_lock lock(p_->mu);
  internal::RegisterOrRunLate(p_, lock, !p_->closeDelivered, p_->onClose, std::move(cb));
}
void Peer::OnGatheringDone(GatheringCallback cb) {
  Callback run = [w = std::weak_ptr<Private>(p_), cb = std::move(cb)] {
    auto q = w.lock();
    cb(q && q->relayGathered.load());
  };
  std::unique_lock lock(p_->mu);
  if (!p_->closeDelivered)
    internal::RegisterOrRunLate(p_, lock, !p_->gatheringDone, p_->onGatheringDone, std::move(run));
}
void Peer::OnDataChannel(DataChannelCallback cb) {
  std::lock_guard lock(p_->mu);
  if (!p_->closeDelivered) p_->onDataChannel.push_back(std::move(cb));
}

kit::Result<CandidateStats> Peer::FindNominatedLocalCandidateStats() { return p_->Nominated(true); }
kit::Result<CandidateStats> Peer::FindNominatedRemoteCandidateStats() { return p_->Nominated(false); }
bool Peer::HasLocalRelayCandidate() { return p_->HasLocalRelayCandidate(); }
std::unique_ptr<RemoteProbe> Peer::ProbeRemote() { return p_->ProbeRemote(); }

struct RemoteProbe::Private {
  explicit Private(std::unique_ptr<internal::RefusalProbe> p) : probe(std::move(p)) {}
  std::unique_ptr<internal::RefusalProbe> probe;
};
RemoteProbe::RemoteProbe(std::unique_ptr<Private> p) : p_(std::move(p)) {}
RemoteProbe::~RemoteProbe() = default;
bool RemoteProbe::Refused() { return p_->probe->Poll() == internal::RefusalProbe::Heard::Refused; }

kit::Error Peer::Close() { return p_->Close(); }

}  // namespace cloud::peer