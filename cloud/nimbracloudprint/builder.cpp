/*
 * Turns a share or print token into a ready client session over a peer connection. Build reads the
 * IDs from the token, starts the signalling attempt on one task, and waits on a channel for a
 * single outcome. When the peer exists, a handler creates the data channels and starts a second
 * task, which waits for them to open, makes the session and sends it back. A watch ends that wait
 * early if the connection is lost or silent. Before Build returns, it closes the channel and joins
 * both tasks, so a session that comes too late is closed by its maker.
 */
#include "cloud/nimbracloudprint/builder.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/api/nimbra/error.hpp"
#include "kit/jwt/jwt.hpp"
#include "kit/log/log.hpp"

namespace cloud::nimbracloudprint {

namespace {

// A missing key and a value that is not a string both read as empty, so a caller cannot tell them
// apart.
std::string headerText(const nlohmann::json& header, const char* key) {
  auto v = header.find(key);
  if (v == header.end() || !v->is_string()) return "";
  return v->get<std::string>();
}

// Holds either a session or an error; the senders below fill exactly one of the two.
struct outcome {
  std::shared_ptr<Client> session;
  kit::Error err;
};

// Shared by Build and the tasks it starts; Build ends and joins them all.
struct buildState {
  // A copy of the caller's builder with the token's IDs filled in. The tasks read this one, not
  // the object Build was called on.
  ClientBuilder builder;
  kit::Chan<outcome> results{0};
  // Guards finished and handlerTask, which the peer handler and Build both touch.
  std::mutex mu;
  bool finished = false;
  // The task's closure holds a reference to this state. Build must move the task out and join it;
  // otherwise the state and the task would keep each other alive, or the task could end up
  // destroying its own thread object.
  std::jthread handlerTask;
};

inline constexpr std::string_view ErrTextNotEstablished = "connection did not get established";

// Watches a new connection while its channels open: a connection that fails
// or closes, or a server from which nothing arrives for the reply limit
// once connected (the connection then counts as failed), ends the wait at
// once instead of at its limit.
class connectWatch {
 public:
  // The watch has a context of its own, so stopping it does not cancel the build, and only endWait
  // reaches the channel wait.
  explicit connectWatch(kit::CancelFunc endWait) : endWait_(std::move(endWait)) {
    std::tie(ctx_, cancel_) = kit::Context::Background().WithCancel();
  }
  // The task uses this object through its this pointer, so it must have ended before the members
  // go.
  ~connectWatch() { stop(); }
  connectWatch(const connectWatch&) = delete;
  connectWatch& operator=(const connectWatch&) = delete;

  void start(const std::shared_ptr<peer::Peer>& p, kit::Duration limit) {
    // The callbacks outlive the build on the peer; they hold only what they end.
    auto flag = lostFlag_;
    auto endWait = endWait_;
    // Only sets a flag; the task notices it on its next round and starts the silence clock there.
    p->OnConnect([c = connectedFlag_] { c->store(true); });
    p->OnConnectFailed([flag, endWait] {
      flag->store(true);
      endWait();
    });
    p->OnClose([flag, endWait] {
      flag->store(true);
      endWait();
    });
    // Holds the peer weakly, so watching does not keep it alive; once the peer is gone there is
    // nothing left to watch.
    task_ = std::jthread([this, weak = std::weak_ptr<peer::Peer>(p), limit] {
      std::optional<kit::Clock::time_point> since;
      while (ctx_.SleepFor(std::chrono::milliseconds(20))) {
        auto peer = weak.lock();
        if (!peer) return;
        if (lostFlag_->load()) return lose();
        // Asking the peer as well covers a connection that came up before the callback was
        // registered. The time is taken once and then kept.
        if (!since && (connectedFlag_->load() || peer->IsConnected())) since = kit::Clock::now();
        if (!since) continue;
        connected.store(true);
        // Silence counts from the later of connecting and the last arrival. With a limit of 10 s
        // and a connection seen at 5 s, the peer is failed at about 15 s if nothing arrives; data
        // at 12 s moves that to about 22 s.
        auto last = std::max(*since, peer->LastReceived().value_or(*since));
        if (kit::Clock::now() - last >= limit) {
          // The connection is given up, not only the wait: its close then
          // does not linger for answers from a server that is gone.
          peer->Fail();
          return lose();
        }
      }
    });
  }
  // The join is skipped on the watch's own thread, since a thread cannot join itself. The flags
  // are copied after the join, because a callback may have set one since the last 20 ms round.
  // Callers should read connected and lost only after this call, when the task no longer changes
  // them.
  void stop() {
    cancel_();
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
    if (lostFlag_->load()) lost.store(true);
    if (connectedFlag_->load()) connected.store(true);
  }

  std::atomic<bool> connected{false};
  std::atomic<bool> lost{false};

 private:
  void lose() {
    lost.store(true);
    endWait_();
  }
  kit::CancelFunc endWait_;
  kit::Context ctx_;
  kit::CancelFunc cancel_;
  // The flags are shared with the peer's callbacks, which can still run after this object is gone.
  std::shared_ptr<std::atomic<bool>> connectedFlag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> lostFlag_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread task_;
};

void warnCancelled(const kit::Context& c) {
  kit::log::FromContext(c).Warn("Cloud Print client creation has been cancelled...");
}

// The handler's task: waits for the channels, makes the session and hands it
// to Build, or closes it when Build no longer takes it.
void awaitChannels(const std::shared_ptr<buildState>& state, const kit::Context& hctx,
                   const std::shared_ptr<peer::Peer>& p, const std::shared_ptr<cloudPrintChannels>& channels,
                   const std::shared_ptr<taskGroup>& group, const std::shared_ptr<connectWatch>& watch) {
  // Returns when the channels have opened or failed, or when the limit or the watch ended the
  // wait. The watch is stopped before its results are read.
  kit::Error err = group->Wait();
  watch->stop();
  // A cancelled build gets no outcome from here: Build notices the cancellation through its own
  // context.
  if (ClientBuilder::isCancelled(hctx)) return warnCancelled(hctx);
  if (err) {
    // Channels of a peer that never connected cannot open; the connect
    // attempt reports why the connection did not come up.
    if (!watch->connected.load()) return;
    // Channels that could not open because the connection went (or the
    // server stopped answering) name the connection, not a channel.
    if (watch->lost.load() || !p->IsConnected()) err = kit::Error::New(std::string(ErrTextNotEstablished));
    (void)state->results.Send(outcome{nullptr, err}, hctx);
    return;
  }
  // Can take a while, as it may exchange tokens with the server, so both the session and the
  // context are checked again afterwards.
  auto session = state->builder.newClient(hctx, p, channels);
  if (session->failed()) {
    // The server went while the session was being made: no dead session is handed out.
    (void)session->Close();
    if (!ClientBuilder::isCancelled(hctx)) (void)state->results.Send(outcome{nullptr, ErrPeerConnectionFailed}, hctx);
    return;
  }
  // A failed send means that nobody will own the session, so it is closed here.
  if (ClientBuilder::isCancelled(hctx) || !state->results.Send(outcome{session, {}}, hctx)) {
    warnCancelled(hctx);
    (void)session->Close();
  }
}

// Creates the channels and starts the watch and the waiting task, then returns, so the caller is
// not held up until the channels open.
kit::Error onPeerConnected(const std::shared_ptr<buildState>& state, const kit::Context& hctx,
                           const std::shared_ptr<peer::Peer>& p) {
  kit::log::FromContext(hctx).Debug("Peer connection to Nimbra Print Server created...");
  auto channels = state->builder.createChannels(p);
  if (channels.err) return channels.err;
  // The limit starts now, possibly before the peer is connected, so connecting uses up part of it.
  auto [limited, cancelLimit] = hctx.WithTimeout(state->builder.opts.ChannelOpenTimeout);
  auto watch = std::make_shared<connectWatch>(cancelLimit);
  watch->start(p, state->builder.opts.PingReplyLimit);
  std::shared_ptr<taskGroup> group = channels.value->startWaitingForChannels(limited);
  // Checking finished and storing the task under one lock leaves two outcomes: Build has ended and
  // no task starts, or the task is stored where Build will find and join it.
  std::lock_guard lock(state->mu);
  if (state->finished) return kit::Error::New("client creation has ended");
  state->handlerTask = std::jthread([state, hctx, p, channels = channels.value, group, cancelLimit, watch] {
    awaitChannels(state, hctx, p, channels, group, watch);
    cancelLimit();
  });
  return {};
}

}  // namespace

// The server and organisation IDs come from the token's header, the times from its claims. An
// absent ID stays empty and an absent time stays unset; neither is an error here.
kit::Result<cloudPrintID> parseToken(const std::string& token) {
  auto jwt = kit::jwt::DecodeUnverified(token);
  // The claims are checked only if decoding worked; both kinds of failure are reported with the
  // same prefix.
  if (!jwt.err) jwt.err = kit::jwt::CheckRegisteredClaims(jwt.value.claims);
  if (jwt.err) return kit::Errorf("JWT parse error: %s", jwt.err.Text());
  cloudPrintID id;
  id.serverID = headerText(jwt.value.header, "srv");
  id.orgID = headerText(jwt.value.header, "org");
  id.issuedAt = kit::jwt::NumericDate(jwt.value.claims, "iat");
  id.expiresAt = kit::jwt::NumericDate(jwt.value.claims, "exp");
  std::vector<kit::Arg> fields = {"serverID", id.serverID, "orgID", id.orgID};
  if (id.issuedAt) fields.insert(fields.end(), {"issuedAt", FormatExpiry(*id.issuedAt)});
  if (id.expiresAt) fields.insert(fields.end(), {"expiresAt", FormatExpiry(*id.expiresAt)});
  kit::log::Default()->Empty().WithFieldList(fields).Debug("Parsed Cloud Print token...");
  return id;
}

// The print token wins when both are set. The same choice shows later in newClient, where a share
// token is exchanged only if no print token is present.
kit::Result<std::string> ClientBuilder::authToken() const {
  auto log = kit::log::FromContext(ctx);
  if (!opts.PrintToken.empty()) {
    log.Debug("Using print token for client authentication...");
    return opts.PrintToken;
  }
  if (!shareToken.empty()) {
    log.Debug("Using share token for client authentication...");
    return shareToken;
  }
  return kit::Error::New("a share token or print token from Nimbra Cloud Print is required");
}

kit::Error ClientBuilder::mapConnectError(const kit::Error& err) {
  kit::Error cause = err;
  // The refusal is recognised by the digits 401 in the error's text, and its cause is replaced by
  // the link-expired error. Other errors keep their own cause under the same prefix.
  if (err.Text().find("401") != std::string::npos) {
    cause = ::client::api::nimbra::Error(std::string(::client::api::nimbra::ErrTextLinkExpired)).ToError();
  }
  return kit::Errorf("failed to connect to Nimbra Print: %w", cause);
}

// Blocks until there is a session, an error or a cancellation. Token errors and a failure to
// create the signalling client return before any task is started.
kit::Result<std::shared_ptr<Client>> ClientBuilder::Build(client::NewClientOpts signalling,
                                                          const connection::Policy& policy) const {
  auto state = std::make_shared<buildState>();
  ClientBuilder& b = state->builder;
  // This method is const: the parsed IDs go into the copy, and the caller's builder stays as it
  // was.
  b = *this;
  auto token = b.authToken();
  if (token.err) return kit::Errorf("failed to create client: %w", token.err);
  auto id = parseToken(token.value);
  if (id.err) return kit::Errorf("failed to create client: %w", id.err);
  b.id = id.value;

  auto attemptLog = kit::log::FromContext(b.ctx).WithFields("ServerID", b.id.serverID, "OrgID", b.id.orgID);
  // Carries the ID fields in its logger, so lines logged through contexts derived from it name the
  // server and organisation.
  kit::Context attempt = attemptLog.NewContext(b.ctx);
  auto log = attemptLog.WithFields("versionID", b.versionID);
  log.Info("Creating client...");
  // A user agent set by the caller takes precedence over the version ID.
  if (signalling.UserAgent.empty() && !b.versionID.empty()) signalling.UserAgent = b.versionID;
  auto signal = client::NewClient(token.value, signalling);
  if (signal.err) return kit::Errorf("failed to create client: %w", signal.err);

  auto [connectCtx, cancelConnect] = attempt.WithCancel();
  client::PeerConnectionHandler handler = [state](const kit::Context& hctx, const std::shared_ptr<peer::Peer>& p) {
    return onPeerConnected(state, hctx, p);
  };
  // Captures locals of Build by reference, which is valid because the task is joined before Build
  // returns.
  std::jthread connectTask([&, connectCtx = connectCtx] {
    auto connected = signal.value.Connect(connectCtx, policy, handler);
    // An error that follows a cancelled context is not sent, since the cancellation is reported
    // instead.
    if (connected.err && !connectCtx.Done()) (void)state->results.Send(outcome{nullptr, connected.err}, connectCtx);
  });

  log.Debug("Waiting for client creation...");
  // Comes back empty if the context ends first. At this point only the caller's context can have
  // ended it, as cancelConnect has not been called yet.
  auto got = state->results.Recv(connectCtx);
  kit::Error cancelled = attempt.Err();
  // From here no result is taken, and every task of the build ends. With a
  // session the peer is connected, so the attempt ends by itself and deletes
  // its signalling session; let it before its context ends.
  state->results.Close();
  // Without a session the attempt is cancelled before the join, so that Build does not wait for it
  // to run its course. With a session the order is reversed: join first, then cancel.
  if (!got || got->err) cancelConnect();
  connectTask.join();
  cancelConnect();
  std::jthread handlerTask;
  {
    // From here a late handler call sees finished and starts no task. The join happens on the
    // local copy, outside the lock.
    std::lock_guard lock(state->mu);
    state->finished = true;
    handlerTask = std::move(state->handlerTask);
  }
  if (handlerTask.joinable()) handlerTask.join();

  if (!got) {
    log.WithError(cancelled).Error("CloudPrint client creation cancelling");
    return kit::Errorf("client creation cancelled: %w", cancelled);
  }
  // This error comes from the connect attempt or from the channel task; both pass through the same
  // mapping.
  if (got->err) {
    log.WithError(got->err).Error("CloudPrint client creation failed");
    return mapConnectError(got->err);
  }
  log.Info("CloudPrint client is ready");
  return got->session;
}

// Both callers get the channels with their handlers already configured, before they start waiting
// for them to open. A receive limit of 0 selects the default.
kit::Result<std::shared_ptr<cloudPrintChannels>> ClientBuilder::createChannels(
    const std::shared_ptr<peer::Peer>& p) const {
  int64_t limit = opts.DataChannelChunkedRecvLimit != 0 ? opts.DataChannelChunkedRecvLimit : DefaultChunkedRecvLimit;
  kit::log::FromContext(ctx).WithFields("maxBytesRecv", limit).Debug("Creating data channels...");
  auto channels = newChannels(p);
  if (channels.err) return channels.err;
  channels.value->configureChannelHandlers(limit);
  return channels;
}

// Builds the session, ties it to the events of its peer and channels, and obtains a print token if
// there is none. It returns a session in any case, so a caller that cares must check failed(), as
// awaitChannels does.
std::shared_ptr<Client> ClientBuilder::newClient(const kit::Context& c, const std::shared_ptr<peer::Peer>& p,
                                                 std::shared_ptr<cloudPrintChannels> channels) const {
  auto log = kit::log::FromContext(c);
  clientParts parts;
  parts.versionID = versionID;
  parts.id = id;
  parts.created = std::chrono::steady_clock::now();
  parts.opts = opts;
  parts.shareToken = shareToken;
  parts.printToken = opts.PrintToken;
  // Based on the background context and taking over only the logger, so the session does not end
  // with the context of the build.
  parts.ctx = log.NewContext(kit::Context::Background());
  parts.peerConn = p;
  parts.channels = channels;
  auto session = std::make_shared<Client>(std::move(parts));
  // The session holds the peer and the channels, and their callbacks refer back to it. A strong
  // reference there would form a cycle and keep the session alive.
  std::weak_ptr<Client> weak = session;
  auto clear = [weak] {
    if (auto s = weak.lock()) s->clearReady();
  };
  // A closed channel only clears the ready state; failing the session is left to the connection
  // callbacks below.
  for (const cloudPrintChannel* ch : channels->waitOrder()) (*ch)->OnClose(clear);
  session->CompressPrintJobs(opts.CompressPrintJobs);
  // Registered before the token exchange, so that a connection lost during
  // it ends the exchange at once.
  auto failSession = [weak] {
    if (auto s = weak.lock()) s->fail();
  };
  auto sessionLog = kit::log::FromContext(session->Context());
  p->OnClose([sessionLog, failSession] {
    sessionLog.Info("RTC connection to Nimbra Print Server was closed");
    failSession();
  });
  // A disconnect is milder than a close or a failure: the session stops being ready but is not
  // failed.
  p->OnDisconnect([sessionLog, clear] {
    sessionLog.Info("RTC connection to Nimbra Print Server was disconnected");
    clear();
  });
  p->OnConnectFailed([sessionLog, failSession] {
    sessionLog.Info("RTC connection to Nimbra Print Server failed");
    failSession();
  });

  if (session->printToken().empty()) {
    log.Info("Automatically exchange share token for print token");
    auto token = session->getPrintToken(c);
    if (token.err) log.WithError(token.err).Error("Unable to obtain print token from share token...");
    // A failed exchange is logged and leaves the token empty; the session is still returned.
    session->setPrintToken(token.err ? "" : token.value);
  }
  std::string stats;
  // The statistics serve only the log line, so an error here just leaves the text empty.
  if (auto s = p->FindNominatedLocalCandidateStats(); !s.err) stats = s.value.String();
  log.WithFields("peerStats", stats).Debug("Created CloudPrint client.");

  return session;
}

// Makes a session on a peer the caller already has, without signalling, watch or extra task. It
// waits for the channels on the calling thread, for at most ChannelOpenTimeout. No token is parsed
// here: the session takes the IDs this builder already holds.
kit::Result<std::shared_ptr<Client>> ClientBuilder::sessionOnPeer(const kit::Context& c,
                                                                  const std::shared_ptr<peer::Peer>& p) const {
  auto channels = createChannels(p);
  if (channels.err) return channels.err;
  auto [limited, cancelLimit] = c.WithTimeout(opts.ChannelOpenTimeout);
  kit::Error err = channels.value->startWaitingForChannels(limited)->Wait();
  // Called before the error check, so the time limit is released on both paths.
  cancelLimit();
  if (err) return err;
  return newClient(c, p, channels.value);
}

}  // namespace cloud::nimbracloudprint
