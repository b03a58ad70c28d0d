// The connect procedure: signalling session, peer, offer and answer, candidates both ways.
#include <atomic>
#include <mutex>
#include <thread>

#include "cloud/client/client.hpp"
#include "kit/log/log.hpp"

namespace cloud::client {
namespace {

using Clock = kit::Clock;

// The state of one connect attempt, shared with the callbacks it leaves on the
// peer. It holds the peer weakly: the peer holds those callbacks.
struct iceState {
  Clock::time_point start;
  Client client;
  // Sends one batch of local candidates (the client's notifyClientCandidates).
  std::function<void(const std::vector<std::string>&)> notify;
  std::weak_ptr<peer::Peer> peer;
  CreateSessionResponse session;
  kit::Context ctx;  // the attempt's context, carrying its log entry builder

  std::mutex candidateMu;  // guards pending and answered; held while they are sent
  std::vector<std::string> pending;
  bool answered = false;

  std::mutex statsMu;
  std::atomic<bool> connected{false};
  std::atomic<bool> relayed{false};  // a relay candidate was gathered
  std::atomic<bool> noRelay{false};  // gathering ended without one, where only relays may be used
  peer::CandidateStats stats;

  kit::Context pollCtx;
  kit::CancelFunc pollCancel;

  kit::Duration elapsed() const { return Clock::now() - start; }
  kit::log::EntryBuilder log() const { return kit::log::FromContext(ctx); }

  // The local candidate handler: held back until the answer is applied, then sent as it comes.
  void onLocalCandidate(const connection::Policy& policy, const std::string& candidate) {
    if (candidate.find("typ relay") != std::string::npos) relayed.store(true);
    if (!policy.CandidatePredicate(ctx, candidate, true)) return;
    log().WithFields("candidate", candidate, "timeElapsed", elapsed()).Debug("Client candidate available.");
    std::lock_guard lock(candidateMu);
    pending.push_back(candidate);
    if (answered) flushLocked();
  }

  void flushLocked() {
    auto batch = std::move(pending);
    pending.clear();
    notify(batch);
  }

  void onConnected() {
    peer::CandidateStats s;
    if (auto p = peer.lock()) {
      auto found = p->FindNominatedLocalCandidateStats();
      if (!found.err) s = found.value;
    }
    {
      std::lock_guard lock(statsMu);
      stats = s;
    }
    connected = true;
    pollCancel();
    log().WithFields("connectionStats", s.String()).Debug("Peer connected.");
  }

  std::string statsText() {
    std::lock_guard lock(statsMu);
    return stats.String();
  }

  kit::Error setupICEAnswer(const kit::Context& actx, const std::shared_ptr<peer::Peer>& p);
  kit::Error callHandler(const kit::Context& actx, const std::shared_ptr<peer::Peer>& p,
                         const PeerConnectionHandler& handler);
  void pollForCandidates(kit::Duration limit);
};

kit::Error iceState::setupICEAnswer(const kit::Context& actx, const std::shared_ptr<peer::Peer>& p) {
  auto offer = p->CreateOffer();
  if (offer.err) return offer.err;
  log().WithFields("timeElapsed", elapsed()).Info("Created ICE offer.");
  if (auto err = client.CreateICEOffer(actx, session.ID, offer.value)) return err;
  log().WithFields("timeElapsed", elapsed()).Info("Sent ICE offer.");
  auto answer = client.AwaitICEAnswer(actx, session.ID, client.Options().Timings.AnswerTimeout);
  if (answer.err) return answer.err;
  log().WithFields("timeElapsed", elapsed()).Info("Received ICE answer.");
  if (auto err = p->ProvideAnswer(answer.value.ICEAnswer)) return err;
  log().WithFields("timeElapsed", elapsed()).Info("Applied ICE answer.");
  return {};
}

kit::Error iceState::callHandler(const kit::Context& actx, const std::shared_ptr<peer::Peer>& p,
                                 const PeerConnectionHandler& handler) {
  if (!handler) return {};
  log().WithFields("timeElapsed", elapsed()).Debug("Calling peer connection handler...");
  return handler(actx, p);
}

void iceState::pollForCandidates(kit::Duration limit) {
  if (pollCtx.SleepFor(limit)) {
    log().Error("Timed out polling for server candidates.");
  } else {
    log().WithFields("timeElapsed", elapsed()).Debug("Server candidate poll ended.");
  }
  pollCancel();
}

}  // namespace

void Client::notifyClientCandidates(const kit::Context& ctx, const std::string& sessionID,
                                    const std::vector<std::string>& candidates) const {
  if (auto err = NotifyClientCandidates(ctx, sessionID, candidates)) {
    kit::log::FromContext(ctx).WithError(err).Error("Failed to notify client candidates");
  }
}

kit::Error Client::pollServerCandidates(const kit::Context& ctx, const connection::Policy& policy,
                                        const std::string& sessionID,
                                        const std::function<kit::Error(const std::string&)>& addCandidate) const {
  auto log = kit::log::FromContext(ctx);
  log.Debug("Started polling for server candidates.");
  Time since;
  while (!ctx.Done()) {
    auto res = GetServerCandidates(ctx, sessionID, since);
    if (res.err) {
      if (ctx.Done()) break;
      return res.err;
    }
    for (const auto& candidate : res.value.ICECandidates) {
      if (!policy.CandidatePredicate(ctx, candidate, false)) continue;
      if (auto err = addCandidate(candidate)) return err;
      log.WithFields("candidate", candidate).Debug("Applied server candidate.");
    }
    // The pause runs its course even when the poll ends meanwhile.
    std::this_thread::sleep_for(clientOpts_.Timings.CandidatePollPause);
    since = Time::FromUnixMilli(res.value.Updated);
  }
  return {};
}

kit::Result<std::shared_ptr<peer::Peer>> Client::Connect(const kit::Context& ctx, const connection::Policy& policy,
                                                         PeerConnectionHandler handler) const {
  auto st = std::make_shared<iceState>();
  st->start = Clock::now();
  st->client = *this;
  auto log = kit::log::FromContext(ctx);
  st->ctx = log.NewContext(ctx);
  const kit::Context& actx = st->ctx;

  auto session = CreateSession(actx);
  if (session.err) return session.err;
  st->session = session.value;
  const std::string id = session.value.ID;
  st->notify = [c = *this, ctx = actx, id](const std::vector<std::string>& batch) {
    c.notifyClientCandidates(ctx, id, batch);
  };
  log.WithFields("sessionRes", session.value.String(), "timeElapsed", st->elapsed(), "connectionPolicy",
                 policy.String())
      .Info("Created client session.");

  std::shared_ptr<peer::Peer> p;
  struct Cleanup {
    const Client& c;
    const kit::Context& ctx;
    const std::string& id;
    std::shared_ptr<peer::Peer>& p;
    bool keepPeer = false;
    ~Cleanup() {
      c.DeleteSession(ctx, id);
      if (p && !keepPeer) p->Close();
    }
  } cleanup{*this, actx, id, p};

  auto servers = policy.FilterICEServers(actx, session.value.ICEConfig.Servers);
  peer::Options peerOptions = clientOpts_.PeerOptions;
  // Candidates are filtered as they come, but only the stack can keep itself
  // from using its host and server-reflexive candidates for the checks.
  if (!policy.Host && !policy.STUN && policy.TURN) peerOptions.relayOnly = true;
  bool anyTURN = false;
  for (const auto& s : servers)
    for (const auto& u : s.URLs) anyTURN = anyTURN || u.starts_with("turn");
  // Made before the peer: the end of gathering may end the attempt at once.
  auto [pollCtx, pollCancel] = actx.WithCancel();
  st->pollCtx = pollCtx;
  st->pollCancel = pollCancel;
  auto made = peer::Peer::Create(
      actx, [st, policy](const std::string& candidate) { st->onLocalCandidate(policy, candidate); }, servers,
      policy.GetIdleKeepAlive(), kit::Duration{0}, peerOptions);
  if (made.err) return made.err;
  p = made.value;
  st->peer = p;
  // A TURN server that refuses the allocation says so only to the stack,
  // which then ends gathering without a relay address; with relays the only
  // way, nothing can connect from then on. The stack may report the end of
  // gathering before it hands over the relay address it got.
  if (peerOptions.relayOnly && anyTURN)
    p->OnGatheringDone([st](bool relayAddress) {
      if (relayAddress || st->relayed.load()) return;
      st->noRelay.store(true);
      st->log().WithFields("timeElapsed", st->elapsed()).Error("Candidate gathering ended without a relay address.");
      st->pollCancel();
    });

  const kit::Error notEstablished =
      std::chrono::duration_cast<std::chrono::seconds>(clientOpts_.Timeout).count() > 0
          ? kit::Errorf("connection timed out after %d seconds",
                        std::chrono::duration_cast<std::chrono::seconds>(clientOpts_.Timeout).count())
          : kit::Error::New("connection did not get established");
  const kit::Error noRelayErr = kit::Errorf(
      "%w: the TURN server gave no relay address (it refused the credentials or could not be reached)",
      notEstablished);
  // Under the poll's context, so that a refused relay ends the wait for the answer too.
  if (auto err = st->setupICEAnswer(st->pollCtx, p)) return st->noRelay.load() ? noRelayErr : err;

  {
    std::lock_guard lock(st->candidateMu);
    st->answered = true;
  }
  std::jthread flush([st] {
    std::lock_guard lock(st->candidateMu);
    st->flushLocked();
  });

  p->OnConnect([st] { st->onConnected(); });
  p->OnClose([st] { st->pollCancel(); });
  p->OnConnectFailed([st] { st->pollCancel(); });
  // A connection that completed before the callback was registered would go unseen.
  if (p->IsConnected() && !st->connected) st->onConnected();

  std::jthread limit([st] { st->pollForCandidates(st->client.Options().Timings.CandidatePollLimit); });
  kit::Error pollErr, handlerErr;
  {
    std::jthread poll([&] {
      pollErr = pollServerCandidates(st->pollCtx, policy, id,
                                     [&p](const std::string& candidate) { return p->AddCandidate(candidate); });
    });
    std::jthread handlerTask([&] { handlerErr = st->callHandler(actx, p, handler); });
    log.WithFields("timeElapsed", st->elapsed(), "timeoutSeconds",
                   std::chrono::duration_cast<std::chrono::seconds>(clientOpts_.Timeout).count())
        .Debug("Waiting for connection completion");
  }
  // Neither the limit task nor the flush task outlives the attempt.
  st->pollCancel();
  limit.join();
  flush.join();

  auto done = log.WithFields("timeElapsed", st->elapsed());
  if (pollErr) {
    done.WithError(pollErr).Error("Ending - connection did not succeed");
    return pollErr;
  }
  if (handlerErr) {
    done.WithError(handlerErr).Error("Ending - connection did not succeed");
    return handlerErr;
  }
  if (st->connected) {
    done.WithFields("connectionStats", st->statsText()).Info("Peer connection succeeded.");
    cleanup.keepPeer = true;
    return p;
  }
  done.Error("Ending - connection did not get established");
  if (peerOptions.relayOnly && anyTURN && !st->relayed.load()) return noRelayErr;
  return notEstablished;
}

}  // namespace cloud::client
