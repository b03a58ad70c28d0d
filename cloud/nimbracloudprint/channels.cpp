/*
 * Creates the labelled data channels on a peer connection, routes their messages to replaceable
 * handlers and waits until they are open. The callbacks registered on a data channel hold a copy
 * of the channel object, whose handler slot is shared, so a handler set later still reaches them.
 * Waiting runs one thread per channel in a taskGroup, where the first failure cancels the rest.
 * Handlers are configured separately from creation, and PING alone is received unchunked and
 * counted.
 */
#include "cloud/nimbracloudprint/channels.hpp"

#include <condition_variable>

#include "kit/base/format.hpp"
#include "kit/log/log.hpp"

namespace cloud::nimbracloudprint {

void noOpHandler(const peer::Msg& msg) {
  if (kit::Error err = msg.AsError()) {
    kit::log::WithError(err).Error("Unhandled error message from peer...");
    return;
  }
  kit::log::WithFields("IsString", msg.IsString()).Debug("Unhandled message from peer...");
}

cloudPrintChannel::cloudPrintChannel(std::shared_ptr<peer::DataChannel> dc) : dc_(std::move(dc)) {}

void cloudPrintChannel::SetMessageHandler(MessageHandler h) {
  std::lock_guard lock(slot_->mu);
  slot_->handler = std::move(h);
}

// The handler is copied under the lock and called after it is released, so a slow handler does not
// block SetMessageHandler, and a handler may replace itself without deadlock. A handler replaced
// meanwhile can still finish its call.
void cloudPrintChannel::Deliver(const peer::Msg& msg) const {
  MessageHandler h;
  {
    std::lock_guard lock(slot_->mu);
    h = slot_->handler;
  }
  if (h) h(msg);
}

taskGroup::taskGroup(const kit::Context& parent) { std::tie(ctx_, cancel_) = parent.WithCancel(); }

// Cancelling first makes the joins short: tasks that watch the context end early. After Wait the
// threads are no longer joinable and are skipped.
taskGroup::~taskGroup() {
  cancel_();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

// The thread captures this, so the group must not move and must outlive its tasks, which the
// destructor's joins ensure. tasks_ has no lock: call Go and Wait from one thread.
void taskGroup::Go(std::function<kit::Error(const kit::Context&)> task) {
  tasks_.emplace_back([this, task = std::move(task)] {
    if (kit::Error err = task(ctx_)) {
      std::lock_guard lock(mu_);
      // Failures caused by the cancellation below arrive later and must not hide the one that
      // started it.
      if (!first_) first_ = err;
      cancel_();
    }
  });
}

kit::Error taskGroup::Wait() {
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  // Also on success, so that nothing derived from the group's context outlives the wait.
  cancel_();
  std::lock_guard lock(mu_);
  return first_;
}

kit::Result<std::shared_ptr<cloudPrintChannels>> newChannels(const std::shared_ptr<peer::Peer>& peerConnection) {
  auto set = std::make_shared<cloudPrintChannels>();
  set->peerConnection = peerConnection;
  std::pair<std::string_view, cloudPrintChannel*> table[] = {
      {LabelServerInfo, &set->serverInfoChannel},
      {LabelToken, &set->tokenChannel},
      {LabelPrinter, &set->printerChannel},
      {LabelCapabilities, &set->capabilitiesChannel},
      {LabelJobDetails, &set->jobDetailsChannel},
      {LabelJob, &set->jobChannel},
      {LabelPing, &set->pingChannel},
  };
  // A failure returns in the middle of the table; the channels made so far are then released with
  // the set.
  for (auto& [label, channel] : table) {
    auto dc = peerConnection->CreateDataChannel(label);
    if (dc.err) return dc.err;
    *channel = cloudPrintChannel(std::move(dc.value));
  }
  return set;
}

void cloudPrintChannels::configureChannelHandlers(int64_t limitBytes) {
  for (const cloudPrintChannel* c :
       {&serverInfoChannel, &tokenChannel, &printerChannel, &capabilitiesChannel, &jobDetailsChannel, &jobChannel}) {
    // A copy rather than a pointer into the set, because the callback may run after the set is
    // gone.
    cloudPrintChannel channel = *c;  // shares the slot
    (*c)->OnChunkedMessageWithLimit([channel](const peer::Msg& msg) { channel.Deliver(msg); }, limitBytes);
  }
  // Configuring restarts the count. The callback holds the counter by shared_ptr and adds to it
  // after delivery, so a handler that reads the count does not yet see its own message.
  pingCount_->store(0);
  cloudPrintChannel ping = pingChannel;
  pingChannel->OnMessage([ping, count = pingCount_](const peer::Msg& msg) {
    ping.Deliver(msg);
    count->fetch_add(1);
  });
}

std::array<const cloudPrintChannel*, 7> cloudPrintChannels::waitOrder() const {
  return {&serverInfoChannel, &tokenChannel, &capabilitiesChannel, &printerChannel,
          &jobDetailsChannel, &jobChannel,   &pingChannel};
}

std::unique_ptr<taskGroup> cloudPrintChannels::startWaitingForChannels(const kit::Context& ctx) const {
  auto group = std::make_unique<taskGroup>(ctx);
  for (const cloudPrintChannel* c : waitOrder()) {
    // The task owns a reference of its own, so it does not depend on the set staying alive.
    std::shared_ptr<peer::DataChannel> dc = c->DataChannel();
    group->Go([dc](const kit::Context& gctx) -> kit::Error {
      if (!waitForChannelReady(gctx, dc)) return kit::Errorf("channel could not be opened: %s", dc->Label());
      return {};
    });
  }
  return group;
}

kit::Error cloudPrintChannels::Close() const {
  for (const cloudPrintChannel* c : waitOrder()) {
    if (kit::Error err = (*c)->Close()) return err;
  }
  kit::log::WithFields("messageStats", RecvStats()).Debug("Received message stats.");
  return {};
}

messageStats cloudPrintChannels::RecvStats() const {
  messageStats stats;
  // With no message received the label is left out, so the map is empty rather than holding a
  // zero.
  if (uint64_t n = pingCount_->load()) stats[std::string(LabelPing)] = n;
  return stats;
}

// Both callbacks and the waiter share one state on the heap, since the callbacks stay registered
// after this function returns. The first release decides the result; later ones are ignored.
bool waitForChannelReady(const kit::Context& ctx, const std::shared_ptr<peer::DataChannel>& dc) {
  auto log = kit::log::FromContext(ctx).WithFields("datachannel", dc->Label());
  struct state {
    std::mutex mu;
    std::condition_variable_any cv;
    bool ready = false;
    bool released = false;
  };
  auto s = std::make_shared<state>();
  auto release = [s](bool ready) {
    std::lock_guard lock(s->mu);
    if (s->released) return;
    s->released = true;
    s->ready = ready;
    s->cv.notify_all();
  };
  // The callback is stored in the channel itself, so a strong reference would form a cycle and
  // keep the channel alive for good.
  std::weak_ptr<peer::DataChannel> weak = dc;
  dc->OnOpen([ctx, log, release, weak] {
    // The waiter has already given up by now, so nobody else would close a channel that opens this
    // late.
    if (ctx.Done()) {
      log.WithError(ctx.Err()).Error("Data-channel cancellation requested...");
      if (auto ch = weak.lock()) (void)ch->Close();
      return;
    }
    log.Debug("Data-channel is ready.");
    release(true);
  });
  dc->OnClose([log, release, s] {
    {
      std::lock_guard lock(s->mu);
      // A close after a successful open is the normal end and needs no warning. The lock is
      // dropped before release, which takes the same mutex.
      if (s->ready) return;
    }
    log.Warn("Data-channel is closed while waiting for it to be ready.");
    release(false);
  });
  log.Debug("Waiting for data-channel to be ready...");
  std::unique_lock lock(s->mu);
  // Wakes on release or on the stop of ctx. When ctx ends first, released is still false and the
  // result is false.
  s->cv.wait(lock, ctx.StopToken(), [&] { return s->released; });
  return s->released && s->ready;
}

}  // namespace cloud::nimbracloudprint
