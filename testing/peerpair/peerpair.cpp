/*
 * Joins two peers inside one process by handing offer, answer and candidates across directly.
 * Connect creates both peers with candidate callbacks that feed a CandidateRelay each, and the
 * relays keep candidates back until the receiving side has its remote description. The answerer's
 * channel callback fills the queue in Pair::incoming, and OpenChannel later takes the remote ends
 * from there, so it needs a Pair from Connect. Waiting for a state is done by polling through
 * WaitFor.
 */
#include "testing/peerpair/peerpair.hpp"

#include <atomic>
#include <thread>

#include "kit/base/format.hpp"

namespace testing_peerpair {

std::vector<cloud::ice::RTCICEServer> LoopbackServers() { return {{{"stun:127.0.0.1:9"}, "", ""}}; }

cloud::peer::Options LoopbackOptions() {
  cloud::peer::Options o;
  o.localAddresses = {"127.0.0.1"};
  // Over TCP no datagram is lost when a sanitizer slows one side down.
  o.udp = false;
  return o;
}

// The lock covers the choice between holding and forwarding, while AddCandidate runs outside it,
// so a callback that comes back into this relay finds mu_ free.
void CandidateRelay::Push(const std::string& candidate) {
  std::shared_ptr<cloud::peer::Peer> target;
  {
    std::lock_guard lock(mu_);
    if (!open_) {
      held_.push_back(candidate);
      return;
    }
    // A peer that is already gone gives null here, and its candidate is dropped without an error.
    target = target_.lock();
  }
  if (!target) return;
  if (auto err = target->AddCandidate(candidate)) {
    std::lock_guard lock(mu_);
    errors_.push_back(err.Text());
  }
}

void CandidateRelay::Open(std::shared_ptr<cloud::peer::Peer> target) {
  std::vector<std::string> held;
  {
    std::lock_guard lock(mu_);
    target_ = target;
    open_ = true;
    // Taken in the same locked step that sets open_, so a concurrent Push either lands in this
    // batch or goes to the target directly, and no candidate stays behind in held_.
    held.swap(held_);
  }
  for (const auto& c : held)
    if (auto err = target->AddCandidate(c)) {
      std::lock_guard lock(mu_);
      errors_.push_back(err.Text());
    }
}

std::vector<std::string> CandidateRelay::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate is tested before the deadline, so it runs at least once even with a zero or
  // negative limit.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

kit::Result<Pair> Connect(const kit::Context& ctx, const PairOptions& opts) {
  Pair pair;
  pair.toAnswerer = std::make_shared<CandidateRelay>();
  pair.toOfferer = std::make_shared<CandidateRelay>();
  // The callback holds the relay itself and not the local pair, which is gone once this function
  // returns.
  auto offerer = cloud::peer::Peer::Create(
      ctx, [relay = pair.toAnswerer](const std::string& c) { relay->Push(c); }, LoopbackServers(), opts.keepAlive,
      opts.monitorInterval, LoopbackOptions());
  if (offerer.err) return offerer.err;
  auto answerer = cloud::peer::Peer::Create(
      ctx, [relay = pair.toOfferer](const std::string& c) { relay->Push(c); }, LoopbackServers(), opts.keepAlive,
      opts.monitorInterval, LoopbackOptions());
  if (answerer.err) return answerer.err;
  pair.offerer = offerer.value;
  pair.answerer = answerer.value;
  pair.incoming = std::make_shared<kit::Chan<std::shared_ptr<cloud::peer::DataChannel>>>(64);
  pair.answerer->OnDataChannel(
      [in = pair.incoming](const std::shared_ptr<cloud::peer::DataChannel>& dc) { in->TrySend(dc); });
  if (opts.setupAnswerer) opts.setupAnswerer(*pair.answerer);
  if (opts.setupOfferer) opts.setupOfferer(*pair.offerer);

  auto offer = pair.offerer->CreateOffer();
  if (offer.err) return kit::Errorf("offer: %w", offer.err);
  auto answer = pair.answerer->CreateAnswer(offer.value);
  if (answer.err) return kit::Errorf("answer: %w", answer.err);
  // CreateAnswer has given the answerer the offer by now, so it can take candidates; the offerer's
  // relay has to wait for ProvideAnswer in the same way.
  pair.toAnswerer->Open(pair.answerer);
  if (auto err = pair.offerer->ProvideAnswer(answer.value)) return kit::Errorf("apply answer: %w", err);
  pair.toOfferer->Open(pair.offerer);

  if (opts.waitConnected &&
      !WaitFor([&] { return pair.offerer->IsConnected() && pair.answerer->IsConnected(); }, opts.limit))
    return kit::Error::New("peers did not connect");
  return pair;
}

// One deadline spans both waits: with 15000 ms, a channel that arrives after 4000 ms leaves 11000
// ms for the local end to open.
kit::Result<ChannelPair> OpenChannel(Pair& pair, const std::string& label, std::chrono::milliseconds limit) {
  auto dc = pair.offerer->CreateDataChannel(label);
  if (dc.err) return dc.err;
  // Shared with the callback, which may still fire after a timeout has ended this function.
  auto opened = std::make_shared<std::atomic<bool>>(false);
  dc.value->OnOpen([opened] { opened->store(true); });
  ChannelPair out{dc.value, nullptr};
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out.remote) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return kit::Errorf("channel %s did not arrive", label);
    auto got = pair.incoming->RecvFor(left);
    // A channel with another label is taken off the queue and dropped, so overlapping calls on one
    // pair would lose each other's channels.
    if (got && (*got)->Label() == label) out.remote = *got;
  }
  auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!WaitFor([&] { return opened->load(); }, rest)) return kit::Errorf("channel %s did not open", label);
  return out;
}

}  // namespace testing_peerpair
