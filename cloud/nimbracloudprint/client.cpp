/*
 * Runs the requests of a print session over its data channels and decides when the session has
 * failed. A request takes mu_, puts a handler into its channel, sends, and blocks in waitOrTimeout
 * until the reply, the timeout or the end of live_. A watcher thread, started by the constructor,
 * ends live_ when the server stays silent or the connection drops, which wakes those waits.
 * IsReady asks for proof of life at once, and a process-wide schedule keeps pinging a session for
 * a while after use.
 */
#include "cloud/nimbracloudprint/client.hpp"

#include <algorithm>
#include <ctime>

#include "kit/jsonutil/jsonutil.hpp"
#include "cloud/nimbracloudprint/request.hpp"
#include "kit/jwt/jwt.hpp"
#include "kit/log/log.hpp"
#include "kit/random/random.hpp"

namespace cloud::nimbracloudprint {

namespace jsonutil = ::kit::jsonutil;

namespace {

// A send refused because the channel or its association is closed: the
// stack's text for it, and the WebRTC peer's.
bool refusedAsClosed(const kit::Error& err) {
  // A substring search, so an error wrapped in further text still matches.
  for (std::string_view text : {"state=Closed", "data channel is not open"}) {
    if (err.Text().find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Local time zone, unlike FormatExpiry. A missing time prints as the first second of year 1. The
// fallback in plain seconds covers a year that does not fit into tm and a text longer than the
// buffer, for which strftime gives 0.
std::string FormatTime(const std::optional<std::chrono::sys_seconds>& t) {
  if (!t) return "0001-01-01 00:00:00 +0000 UTC";
  std::time_t secs = static_cast<std::time_t>(t->time_since_epoch().count());
  std::tm local{};
  char buf[96];
  if (localtime_r(&secs, &local) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &local) == 0) {
    return kit::Sprintf("%d seconds since 1970", static_cast<int64_t>(secs));
  }
  return buf;
}

// UTC to the minute, with the seconds cut and not rounded: 1700000000 is 22:13:20 and gives
// "2023-11-14T22:13Z".
std::string FormatExpiry(std::chrono::sys_seconds t) {
  std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm utc{};
  char buf[64];
  if (gmtime_r(&secs, &utc) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%MZ", &utc) == 0) {
    return kit::Sprintf("%d seconds since 1970", static_cast<int64_t>(secs));
  }
  return buf;
}

std::string cloudPrintID::String() const {
  return kit::Sprintf("serverID=%s, orgID=%s, issuedAt=%s, expiresAt=%s", serverID, orgID, FormatTime(issuedAt),
                      FormatTime(expiresAt));
}

kit::Result<nlohmann::json> parseTokenClaims(const std::string& token) {
  auto jwt = kit::jwt::DecodeUnverified(token);
  if (jwt.err) return jwt.err;
  // Whatever the check finds, callers get this one text; the detail is dropped.
  if (kit::jwt::CheckRegisteredClaims(jwt.value.claims)) return kit::Error::New("token missing standard claims");
  return std::move(jwt.value.claims);
}

// Text for logs only, so it never fails: an empty token, an unreadable one (logged as an error)
// and one without expiry all give the text in none.
std::string returnedTokenExpiry(const kit::log::EntryBuilder& log, const std::string& token, std::string_view none) {
  if (token.empty()) return std::string(none);
  auto exp = parseTokenExpiry(token);
  if (exp.err) log.WithError(exp.err).Error("Invalid token returned");
  return exp.value ? FormatExpiry(*exp.value) : std::string(none);
}

kit::Result<std::optional<std::chrono::sys_seconds>> parseTokenExpiry(const std::string& token) {
  auto claims = parseTokenClaims(token);
  if (claims.err) return claims.err;
  auto exp = kit::jwt::NumericDate(claims.value, "exp");
  // An exp of 0 counts as no expiry, not as 1970, so such a print token is logged as "never".
  if (exp && exp->time_since_epoch().count() == 0) exp.reset();
  return exp;
}

Client::Client(clientParts parts)
    : versionID_(std::move(parts.versionID)),
      cloudPrintID_(std::move(parts.id)),
      created_(parts.created),
      opts_(std::move(parts.opts)),
      shareToken_(std::move(parts.shareToken)),
      printToken_(std::move(parts.printToken)),
      ctx_(std::move(parts.ctx)),
      peerConn_(std::move(parts.peerConn)),
      channels_(std::move(parts.channels)) {
  // Derived from Background and not from ctx_, so the end of the build's context does not by
  // itself end the session. live_ must be set up before the watcher starts, as the thread uses it
  // at once.
  std::tie(live_->alive, live_->end) = kit::Context::Background().WithCancel();
  // The watcher gets weak references and copies, never the Client, so it keeps neither the peer
  // nor the session alive and can run until the jthread is joined.
  watcher_ = std::jthread(watch, live_, std::weak_ptr<peer::Peer>(peerConn_),
                          std::weak_ptr<peer::DataChannel>(channels_->pingChannel.DataChannel()), opts_,
                          kit::log::FromContext(ctx_));
}

// Wakes the watcher from its sleep at once, so that joining it does not wait for the next tick.
Client::~Client() { live_->end(); }

namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Gives 0 when nothing has arrived yet, which compares as older than any ping. The value is
// compared with steadyNs, so both must count from the same clock.
int64_t receivedNs(const peer::Peer& p) {
  auto at = p.LastReceived();
  return at ? std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count() : 0;
}

}  // namespace

kit::Error Client::sendProbe(liveness& live, peer::DataChannel& ping) {
  auto sent = ping.SendBinaryChunked("PING-" + kit::random::NumericString(3), false);
  if (!sent.err) {
    int64_t none = 0;
    // Stores the time only when no ping is outstanding. With pings at 100 ms and 150 ms and no
    // answer, the limit keeps running from the first; overwriting the time would let repeated
    // pings postpone the failure without end.
    live.probeSentAt.compare_exchange_strong(none, steadyNs());
  }
  return sent.err;
}

// One rule for every transport: a ping that nothing from the server follows
// within PingReplyLimit, or a connection the stack gave up, fails the session.
// While operations run it pings whenever the server has been quiet for
// LivenessInterval; an idle session is pinged only by IsReady and after use.
void Client::watch(std::stop_token st, const std::shared_ptr<liveness>& live, std::weak_ptr<peer::Peer> weakPeer,
                   std::weak_ptr<peer::DataChannel> weakPing, ClientOpts opts, kit::log::EntryBuilder log) {
  // Ends when the session ends or when the jthread is asked to stop, so one sleep serves both.
  auto [wctx, wcancel] = live->alive.WithCancel();
  std::stop_callback onStop(st, wcancel);
  // A quarter of the shorter limit, kept between 5 and 250 ms: 400 ms and 2 s give a tick of 100
  // ms, while 10 s and 20 s would give 2.5 s and are cut to 250 ms.
  const kit::Duration tick = std::clamp<kit::Duration>(std::min(opts.LivenessInterval, opts.PingReplyLimit) / 4,
                                                        std::chrono::milliseconds(5), std::chrono::milliseconds(250));
  const int64_t interval = kit::Duration(opts.LivenessInterval).count();
  const int64_t limit = kit::Duration(opts.PingReplyLimit).count();
  // While an operation waits on an unanswered ping, the server's host may
  // say sooner than the ping's limit that nothing holds its port any more.
  std::unique_ptr<peer::RemoteProbe> refusal;
  int64_t refusalFor = 0;
  while (wctx.SleepFor(tick)) {
    // The strong reference lasts for one round only; once the peer is gone there is nothing left
    // to watch.
    auto p = weakPeer.lock();
    if (!p) break;
    int64_t now = steadyNs(), last = receivedNs(*p), sent = live->probeSentAt.load();
    // Any message received since the ping counts as its answer, not only a reply on PING. The
    // exchange clears just the time read above, so a newer ping recorded by another thread in
    // between is kept.
    if (sent != 0 && last >= sent) {
      live->probeSentAt.compare_exchange_strong(sent, 0);
      sent = 0;
    }
    // The remote probe exists only while an operation waits on an unanswered ping. refusalFor
    // remembers which ping it belongs to, so each ping gets one probe and not a new one every
    // tick.
    if (sent == 0 || live->busy.load() == 0) {
      refusal.reset();
      refusalFor = 0;
    } else if (refusalFor != sent) {
      refusal = p->ProbeRemote();
      refusalFor = sent;
    }
    if (refusal && refusal->Refused()) {
      log.WithFields("waited", kit::Duration(now - sent))
          .Warn("Server's address refuses datagrams, marking client as not-ready.");
      // The peer is failed before live_ ends, so a request woken by that end already finds the
      // connection given up.
      p->Fail();
      live->end();
      break;
    }
    // The connection test applies to idle sessions as well, while the time limit needs an
    // outstanding ping. With a limit of 2 s, a ping sent at 10.0 s fails the session at the first
    // tick from 12.0 s on.
    if (!p->IsConnected() || (sent != 0 && now - sent >= limit)) {
      if (sent != 0 && now - sent >= limit)
        log.WithFields("waited", kit::Duration(now - sent)).Warn("No answer to ping from server, marking client as not-ready.");
      else
        log.Info("Peer connection is down, marking client as not-ready.");
      p->Fail();
      live->end();
      break;
    }
    // At most one ping is outstanding here. With an interval of 1 s, a last message at 3.9 s and
    // now at 5.0 s the server has been quiet for 1.1 s and is pinged. If nothing was ever
    // received, last is 0 and the ping goes out at once.
    if (live->busy.load() > 0 && sent == 0 && now - last >= interval) {
      if (auto ping = weakPing.lock()) {
        log.Debug("Sending ping message to peer.");
        (void)sendProbe(*live, *ping);
      }
    }
  }
}

// Sets both marks of failure. The watcher cannot reach the Client and only ends live_, so ready_
// alone does not tell whether a session still works.
void Client::fail() {
  ready_.store(false);
  live_->end();
}

std::string Client::describePeer() const {
  return kit::Sprintf("PeerConnection{connected: %t}", peerConn_->IsConnected());
}

// Sleeps on a context that ends with ctx (the request's own, ended by its reply) or with the
// session. Sleeping through the full time is a timeout; waking early is a reply or a failure, told
// apart below. Returns no error for a reply, whose own error is in the request's result.
kit::Error Client::waitOrTimeout(const kit::Context& ctx, kit::Duration timeout) const {
  auto [either, cancel] = ctx.WithCancel();
  std::stop_callback onFailed(live_->alive.StopToken(), cancel);
  bool timedOut = either.SleepFor(timeout);
  cancel();
  // A reply that came in takes precedence over a failure that followed it.
  if (!ctx.Done() && live_->alive.Done()) return ErrPeerConnectionFailed;
  if (timedOut) return kit::Error::New(std::string(TimedOutText));
  return {};
}

kit::Result<api::ServerInfo> Client::ServerInfo(const kit::Context& ctx) {
  // Tested before taking the lock, so a dead connection is reported without queueing behind a
  // request that is still waiting.
  if (!peerConn_->IsConnected()) {
    return kit::Errorf("failed querying server info, connection is down: %v", describePeer());
  }
  // One request at a time: a channel has a single handler slot, and a second request would replace
  // the handler of the first before its reply came. The busy mark makes the watcher ping a quiet
  // server meanwhile.
  std::lock_guard lock(mu_);
  busyScope busy(*live_);
  auto log = kit::log::FromContext(ctx);
  log.Info("Query server info...");
  // The caller's ctx supplies log fields only; its end does not cut the wait short, which is
  // bounded by opts_.RequestTimeout.
  request<api::ServerInfo> req(kit::Context::Background());
  // Set before sending, or a fast reply would reach the previous handler. The handler stays in the
  // slot after this call returns, so it holds its own copy of log.
  channels_->serverInfoChannel.SetMessageHandler(req.Handler([log](const peer::Msg& m, reply<api::ServerInfo>& r) {
    if (kit::Error err = m.AsError()) {
      r.err = err;
      log.WithError(err).Error("Failed to query server info...");
      return;
    }
    if (kit::Error err = jsonutil::Unmarshal(m.Binary(), r.value)) {
      r.err = err;
      log.WithError(err).Error("Failed to parse server info...");
      return;
    }
    log.WithFields("info", jsonutil::Dump(api::ToJSON(r.value))).Info("Server info retrieved.");
  }));
  if (kit::Error err = channels_->serverInfoChannel->SendString("")) {
    return kit::Errorf("failed to query server info: %w", err);
  }
  if (kit::Error err = waitOrTimeout(req.Context(), opts_.RequestTimeout)) {
    // A lost connection is wrapped with %w so that callers can still recognise
    // ErrPeerConnectionFailed; a timeout becomes a fixed text.
    if (err.Is(ErrPeerConnectionFailed)) return kit::Errorf("failed to query server info: %w", err);
    return kit::Error::New("timed out querying server info");
  }
  return req.Result();
}

kit::Result<std::vector<api::Printer>> Client::QueryPrinters(const kit::Context& ctx) {
  if (!peerConn_->IsConnected()) {
    return kit::Errorf("failed querying printers, connection is down: %v", describePeer());
  }
  std::lock_guard lock(mu_);
  busyScope busy(*live_);
  auto log = kit::log::FromContext(ctx);
  log.Info("Query printers...");
  // May run a token exchange on the TOKEN channel with mu_ held. That has a timeout of its own, so
  // with a RequestTimeout of 30 s this call can block for about 60 s.
  auto token = PrintToken();
  if (token.value.empty()) return token.err;

  request<std::vector<api::Printer>> req(kit::Context::Background());
  channels_->printerChannel.SetMessageHandler(
      req.Handler([log](const peer::Msg& m, reply<std::vector<api::Printer>>& r) {
        if (kit::Error err = m.AsError()) {
          r.err = err;
          log.WithError(err).Error("Failed to query printers...");
          return;
        }
        if (kit::Error err = jsonutil::Unmarshal(m.Binary(), r.value)) {
          // Parsing may have filled part of the list before it failed; callers must not see half a
          // result next to an error.
          r.value.clear();
          r.err = err;
          log.WithError(err).Error("Failed to parse printers response...");
          return;
        }
        log.WithFields("count", r.value.size()).Info("Printers retrieved.");
      }));
  if (kit::Error err = channels_->printerChannel->SendString(token.value)) {
    return kit::Errorf("failed to query printers: %w", err);
  }
  if (kit::Error err = waitOrTimeout(req.Context(), opts_.RequestTimeout)) {
    if (err.Is(ErrPeerConnectionFailed)) return kit::Errorf("failed to query printers: %w", err);
    return kit::Error::New("timed out querying printers");
  }
  return req.Result();
}

// Uses the session's ctx_ for the exchange, not a caller's context. The exchanged token is
// returned without being stored here, so a session that holds none exchanges again at the next
// call.
kit::Result<std::string> Client::PrintToken() {
  if (!printToken_.empty()) return printToken_;
  auto got = getPrintToken(ctx_);
  if (got.err) return kit::Errorf("failed to get print token: %w", got.err);
  return got.value;
}

// Takes no lock itself: QueryPrinters gets here through PrintToken with mu_ already held. Callers
// must make sure that no two exchanges share the TOKEN channel's handler slot.
kit::Result<std::string> Client::getPrintToken(const kit::Context& ctx) {
  busyScope busy(*live_);
  auto log = kit::log::FromContext(ctx);
  log.Debug("Exchange share token for print token...");
  request<std::string> req(ctx);
  channels_->tokenChannel.SetMessageHandler(req.Handler([log](const peer::Msg& m, reply<std::string>& r) {
    if (kit::Error err = m.AsError()) {
      r.err = err;
      log.WithError(err).Error("Error on token response");
      return;
    }
    r.value = m.Binary();
    // Only the expiry is logged, since the token itself is a credential.
    log.WithFields("tokenExpiry", returnedTokenExpiry(log, r.value, "never")).Debug("Obtained print token");
  }));
  log.Debug("Exchanging print token...");
  if (kit::Error err = channels_->tokenChannel->SendString(shareToken_)) {
    log.WithError(err).Error("Failed to exchange token");
    return err;
  }
  if (kit::Error err = waitOrTimeout(req.Context(), opts_.RequestTimeout)) {
    // Returned as it is, because PrintToken adds the context and wraps it with %w.
    if (err.Is(ErrPeerConnectionFailed)) return err;
    return kit::Error::New("timed out getting Cloud Print token");
  }
  return req.Result();
}

// Blocks until the server shows a sign of life, for at most about opts_.ReadyReplyLimit. It does
// not take mu_, so it can run beside a request, and that request's reply counts as the sign too.
bool Client::IsReady(const kit::Context&) {
  if (!ready_.load() || failed() || !channels_->peerConnection->IsConnected()) return false;
  // Taken before the ping is sent, so that even the fastest answer carries a time not earlier than
  // this.
  int64_t sent = steadyNs();
  if (sendPingMessage()) return false;
  // The host of a server process that is gone refuses datagrams to its
  // socket within a round trip: no need to wait out the ping's limit then.
  auto probe = peerConn_->ProbeRemote();
  // A session is handed out only to a server that answers now: one that
  // died a moment ago would take the next job down with it.
  const int64_t deadline = sent + kit::Duration(opts_.ReadyReplyLimit).count();
  // Polls every 2 ms for a message newer than sent. With a limit of 500 ms and a ping at 10.0 s,
  // silence until 10.5 s fails the whole session and not just this call.
  while (receivedNs(*peerConn_) < sent) {
    if (probe && probe->Refused()) {
      kit::log::FromContext(ctx_)
          .WithFields("waited", kit::Duration(steadyNs() - sent))
          .Warn("Server's address refuses datagrams, marking client as not-ready.");
      peerConn_->Fail();
      fail();
      return false;
    }
    if (steadyNs() >= deadline) {
      kit::log::FromContext(ctx_)
          .WithFields("waited", opts_.ReadyReplyLimit)
          .Warn("No answer to ping from server, marking client as not-ready.");
      peerConn_->Fail();
      fail();
      return false;
    }
    // False when the session ended during the sleep, through the watcher or Close.
    if (!live_->alive.SleepFor(std::chrono::milliseconds(2))) return false;
  }
  // Asked again, because another thread may have failed the session while the answer came in.
  return ready_.load() && !failed();
}

kit::Error Client::sendPingMessage() { return sendProbe(*live_, *channels_->pingChannel.DataChannel()); }

// Waits for mu_, so a ping sent this way queues behind a running request. The handler stays on the
// PING channel for later messages until the next call replaces it.
void Client::SendPing(MessageHandler handler) {
  auto log = kit::log::FromContext(ctx_);
  log.Debug("Sending ping message to peer.");
  std::lock_guard lock(mu_);
  channels_->pingChannel.SetMessageHandler(std::move(handler));
  if (kit::Error err = sendPingMessage()) {
    log.WithError(err).Error("Failed to send ping message to server.");
    // Only a closed channel marks the session as not ready; after another send error it stays
    // usable and the watcher decides.
    if (refusedAsClosed(err)) {
      log.Info("Marking client as not-ready.");
      ready_.store(false);
    }
  }
}

// Takes mu_ before ending live_, so a request in flight finishes or times out first. Ending live_
// ahead of the channels stops the watcher from reporting this deliberate close as a lost
// connection.
kit::Error Client::Close() {
  std::lock_guard lock(mu_);
  kit::log::FromContext(ctx_).WithFields("client", String()).Info("Closing client");
  // The watch and the ping task after use end with the session.
  live_->end();
  if (kit::Error err = channels_->Close()) return err;
  return peerConn_->Close();
}

std::string Client::String() const {
  std::string stats;
  // Without a nominated candidate the text stays empty; a failed lookup must not stop Close from
  // logging the client.
  if (auto s = peerConn_->FindNominatedLocalCandidateStats(); !s.err) stats = s.value.String();
  return kit::Sprintf("versionID: %s, age: %v, ready: %t, peerStats: %s", versionID_,
                      kit::Duration(std::chrono::steady_clock::now() - created_), ready_.load(), stats);
}

void Client::CompressPrintJobs(bool on) { channels_->jobChannel->UseCompression(on); }

void Client::sendPingAfterUse() {
  // A period of zero or less turns the pings off.
  if (opts_.PingAfterUsePeriod <= kit::Duration::zero()) return;
  auto log = kit::log::FromContext(ctx_).WithFields("pingPeriod", opts_.PingAfterUsePeriod, "pingFrequency",
                                                    opts_.PingFrequency);
  auto& schedule = PingSchedule();
  // Claims the schedule and moves its end in one step. Only the caller that gets false goes on to
  // start a task; the others have just extended the running one.
  if (schedule.extendIfRunning(opts_.PingAfterUsePeriod)) {
    log.Debug("Ping operation already running, extended");
    return;
  }
  log.Debug("Enabled periodic server ping.");
  // The task keeps its session alive while it pings it.
  schedule.start([self = shared_from_this()](std::stop_token st) { self->sendPingToServer(st); });
}

void Client::sendPingToServer(std::stop_token st) {
  auto log = kit::log::FromContext(ctx_).WithFields("pingPeriod", opts_.PingAfterUsePeriod, "pingFrequency",
                                                    opts_.PingFrequency);
  // Ends with the session (closed or failed), not only with the schedule.
  auto [tctx, cancel] = live_->alive.WithCancel();
  std::stop_callback onStop(st, cancel);
  auto& schedule = PingSchedule();
  while (tctx.SleepFor(opts_.PingFrequency)) {
    if (schedule.expired()) {
      // The cancelled context makes the next SleepFor return false, so the loop ends without
      // sending another ping.
      cancel();
      continue;
    }
    if (!ready_.load() || !peerConn_->IsConnected()) {
      log.Warn("Peer is not connected, cancelling ping...");
      cancel();
    }
    SendPing([log](const peer::Msg& m) {
      const std::string& data = m.Binary();
      log.WithFields("msg", data.substr(0, 10)).Debug("Received ping message response from peer.");
    });
  }
  log.Debug("Stopping pings to Nimbra Print server.");
  cancel();
  // Has to stay the last step: once the schedule is marked stopped, another thread may call start,
  // which joins this thread and counts on it being about to end.
  schedule.stop();
}

pingExecution::~pingExecution() {
  // Joining with taskMu_ held is fine because the task's closing call to stop takes only mu_.
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

// The end moves in either case, and running_ is tested and set under the same lock, so of two
// simultaneous callers just one gets false. With a period of 60 s, a call at 0 s gives false and
// one at 40 s gives true and moves the end to 100 s.
bool pingExecution::extendIfRunning(kit::Duration period) {
  std::unique_lock lock(mu_);
  end_ = std::chrono::steady_clock::now() + period;
  if (running_) return true;
  running_ = true;
  return false;
}

bool pingExecution::expired() const {
  std::shared_lock lock(mu_);
  return std::chrono::steady_clock::now() > end_;
}

void pingExecution::stop() {
  std::unique_lock lock(mu_);
  running_ = false;
}

bool pingExecution::running() const {
  std::shared_lock lock(mu_);
  return running_;
}

// Guarded by taskMu_ and not by mu_: the join may wait for the old task's stop, which needs mu_,
// and holding that here would deadlock. Call it only after extendIfRunning gave false, or the join
// would wait out a task that is still pinging.
void pingExecution::start(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(taskMu_);
  // The previous task has marked itself stopped, so it is at its very end.
  if (task_.joinable()) task_.join();
  task_ = std::jthread(std::move(task));
}

// One schedule for the whole process, shared by its sessions, so at most one ping task is active
// at a time. The static is created on first use, safely across threads, and its destructor stops
// and joins the task at exit.
pingExecution& PingSchedule() {
  static pingExecution schedule;
  return schedule;
}

}  // namespace cloud::nimbracloudprint
