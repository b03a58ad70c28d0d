/*
 * Plays both the signalling service and the print server side of a cloud session. A TLS server
 * passes each request to Impl::Serve, which logs it, takes a scripted answer if one is queued, and
 * otherwise checks the token and lets Handle act on the session. An offer normally creates a Peer,
 * whose callbacks put candidates, channels and connection news back into Impl, where later polls
 * and the Wait methods find them. Request handlers, peer callbacks, the retiring thread and the
 * test's own calls share that state under one mutex, which is let go before a Peer method or a
 * hook is called, because callbacks take it again.
 */
#include "testing/cloudsignal/cloudsignal.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <thread>
#include <limits>
#include <map>

#include "kit/jsonutil/jsonutil.hpp"
#include "kit/base/io.hpp"
#include "kit/httputils/transport.hpp"
#include "kit/random/random.hpp"
#include "testing/httptest/server.hpp"

namespace testing::cloudsignal {
namespace {

namespace hs = kit::httpserver;
namespace cc = cloud::client;
namespace ju = ::kit::jsonutil;
using cloud::peer::Peer;

constexpr std::string_view kBase = "/client/v1";
// Carries the intended origin from RedirectTransport to Serve, which copies it into Seen::origin.
constexpr std::string_view kOriginHeader = "X-Cloudsignal-Origin";

// Sends every request to one base URL, keeping the path and query, and notes
// where the request was meant to go.
class RedirectTransport final : public kit::httputils::RoundTripper {
 public:
  RedirectTransport(std::string base, std::shared_ptr<kit::httputils::RoundTripper> next)
      : base_(std::move(base)), next_(std::move(next)) {}

  kit::Result<kit::httputils::Response> RoundTrip(const kit::httputils::Request& req) override {
    kit::httputils::Request r = req;
    auto scheme = r.URL.find("://");
    if (scheme != std::string::npos) {
      // The search starts behind "://", so that its slashes are not taken for the start of the
      // path. With no path, query or fragment the result is npos: the whole URL is then the
      // origin, and the base alone is the new URL.
      auto rest = r.URL.find_first_of("/?#", scheme + 3);
      std::string origin = r.URL.substr(0, rest);
      r.URL = base_ + (rest == std::string::npos ? "" : r.URL.substr(rest));
      r.Header.Set(kOriginHeader, origin);
    }
    return next_->RoundTrip(r);
  }

 private:
  std::string base_;
  std::shared_ptr<kit::httputils::RoundTripper> next_;
};

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds the body through the JSON library, so that quotes in an error text are escaped: "no
// answer yet" becomes an object with the single key "error".
std::string ErrorBody(std::string_view text) { return ju::Dump(ju::OrderedJson{{"error", text}}); }

// What Handle and its helpers return to Serve, which alone writes to the response; this lets Serve
// log the status first.
struct Reply {
  int status = 200;
  std::string body;
};

}  // namespace

std::string RouteName(Route r) {
  switch (r) {
    case Route::CreateSession:
      return "CreateSession";
    case Route::PutOffer:
      return "PutOffer";
    case Route::GetAnswer:
      return "GetAnswer";
    case Route::PostCandidates:
      return "PostCandidates";
    case Route::GetServerCandidates:
      return "GetServerCandidates";
    case Route::DeleteSession:
      return "DeleteSession";
    case Route::Unknown:
      break;
  }
  return "Unknown";
}

// A status of 0 would not be sent: Serve reads it as a request for the route's own answer, which
// is how Delayed works.
Answer Status(int status, std::string body) { return Answer{.status = status, .body = std::move(body)}; }
Answer Delayed(kit::Duration delay) { return Answer{.delay = delay}; }
Answer Hold() { return Answer{.hold = true}; }

// One session's record, guarded by Impl::mu. It outlives the DELETE request through
// Impl::everSeen, so a test can still read its offers and candidates afterwards.
struct SessionState {
  std::string id;
  std::vector<std::string> offers;
  // Unset means no offer has been answered yet, which differs from an empty answer text. answerAt
  // has a meaning only once this is set.
  std::optional<std::string> answer;
  kit::Clock::time_point answerAt;
  // Pairs of stamp and candidate, in strictly rising stamp order; lastStamp is the highest stamp
  // given out so far.
  std::vector<std::pair<int64_t, std::string>> serverCandidates;
  int64_t lastStamp = 0;
  std::vector<std::string> clientCandidates;
  std::shared_ptr<Peer> peer;
};

// Must be owned by a shared_ptr, since PutOffer takes weak_from_this for the peer callbacks. Those
// hold weak references because Impl owns the peers: strong ones would form a cycle that keeps both
// alive.
struct SignalServer::Impl : std::enable_shared_from_this<Impl> {
  // Not changed after Start, so it is read without the lock. The token that can change later has
  // its own copy in requiredToken.
  Options opts;
  std::unique_ptr<httptest::TestServer> server;
  std::shared_ptr<kit::httputils::RoundTripper> transport;

  // Guards the members below, and the contents of each SessionState. It is not recursive: Problem,
  // Find, Retire and AddCandidate lock it themselves, so they must be called without it.
  mutable std::mutex mu;
  // Notified when a request is logged, a peer connects or a channel arrives. Other changes, such
  // as a new candidate, wake nobody.
  mutable std::condition_variable cv;
  std::map<Route, std::deque<Answer>> scripts;
  std::vector<Seen> seen;
  std::map<std::string, std::shared_ptr<SessionState>> sessions;
  std::map<std::string, std::shared_ptr<SessionState>> everSeen;  // by ID, deleted ones included
  std::vector<std::string> live, deleted;
  std::vector<std::string> problems;
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::shared_ptr<Peer>> connected;
  std::vector<std::shared_ptr<cloud::peer::DataChannel>> channels;
  // Kept index for index with channels, so the two must grow and shrink together. The pointers
  // serve only to tell peers apart and own nothing.
  std::vector<const Peer*> channelOwners;  // beside channels: the peer each came on
  PeerHook hook;
  std::string requiredToken;
  int counter = 0;
  // Peers to close and let go (releaseClosedPeers), and the task that does it.
  std::deque<std::weak_ptr<Peer>> retiring;
  // The _any kind is needed here because its wait accepts a stop token, which lets request_stop
  // wake the idle thread.
  std::condition_variable_any retireCv;
  // Declared last and so destroyed first: when Start fails and drops the Impl, the jthread stops
  // and joins while the mutex and queue it uses still exist.
  std::jthread retirer;

  // Only queues the peer, so a peer's callback can call it without closing the peer from inside
  // that callback.
  void Retire(const std::weak_ptr<Peer>& p) {
    std::lock_guard lock(mu);
    retiring.push_back(p);
    retireCv.notify_all();
  }
  void RetireLoop(std::stop_token st);

  void Serve(hs::ResponseWriter& w, hs::Request& r);
  Reply Handle(Route route, const std::string& id, const hs::Request& r, const std::string& body);
  Reply PutOffer(const std::shared_ptr<SessionState>& s, const std::string& body);
  Reply PostCandidates(const std::shared_ptr<SessionState>& s, const std::string& body);
  void AddCandidate(const std::weak_ptr<SessionState>& s, std::string candidate);
  void Problem(std::string text) {
    std::lock_guard lock(mu);
    problems.push_back(std::move(text));
  }
  std::shared_ptr<SessionState> Find(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }
};

void SignalServer::Impl::Serve(hs::ResponseWriter& w, hs::Request& r) {
  std::string body = kit::ReadAll(r.Body()).value;

  // "/client/v1/session/abc/offer" gives the id "abc" and the tail "/offer";
  // "/client/v1/session/abc" gives an empty tail. A known path with the wrong method, an empty id
  // or an unlisted tail leaves the route Unknown.
  Route route = Route::Unknown;
  std::string id;
  std::string_view path = r.path;
  if (path.starts_with(kBase)) {
    std::string_view rest = path.substr(kBase.size());
    if (rest == "/session") {
      if (r.method == "POST") route = Route::CreateSession;
    } else if (rest.starts_with("/session/")) {
      rest.remove_prefix(std::string_view("/session/").size());
      auto slash = rest.find('/');
      id = std::string(rest.substr(0, slash));
      std::string_view tail = slash == std::string_view::npos ? "" : rest.substr(slash);
      if (!id.empty()) {
        if (tail.empty() && r.method == "DELETE") route = Route::DeleteSession;
        if (tail == "/offer" && r.method == "PUT") route = Route::PutOffer;
        if (tail == "/answer" && r.method == "GET") route = Route::GetAnswer;
        if (tail == "/candidate" && r.method == "POST") route = Route::PostCandidates;
        if (tail == "/servercandidates" && r.method == "GET") route = Route::GetServerCandidates;
      }
    }
  }

  std::optional<Answer> scripted;
  size_t index;
  {
    std::lock_guard lock(mu);
    // Logged before any delay or hold, so WaitFor can see a request that is still unanswered. Its
    // status stays 0 until the answer is settled.
    seen.push_back(Seen{route, r.method, r.rawPath.empty() ? r.path : r.rawPath, r.rawQuery,
                        route == Route::CreateSession ? "" : id, r.header.Get(kOriginHeader), r.header, body, 0});
    // An index rather than a reference, because other requests may grow the vector and move its
    // elements while this one is delayed. Entries are not removed, so the index stays valid.
    index = seen.size() - 1;
    if (auto it = scripts.find(route); it != scripts.end() && !it->second.empty()) {
      scripted = it->second.front();
      it->second.pop_front();
    }
    cv.notify_all();
  }

  Reply reply;
  std::string contentType = "application/json";
  // A delay comes before everything else the script asks for, and goes through the request's
  // context rather than a plain sleep.
  if (scripted && scripted->delay.count() > 0) r.Context().SleepFor(scripted->delay);
  // Leaves without writing a response or setting the logged status, which therefore remains 0.
  if (scripted && scripted->hold) {
    r.Context().SleepFor(std::chrono::hours(1));
    return;
  }
  // A scripted status takes precedence over the token check and never reaches Handle, so a
  // scripted PutOffer, for example, records no offer and makes no peer.
  if (scripted && scripted->status != 0) {
    reply = {scripted->status, scripted->body};
    contentType = scripted->contentType;
  } else {
    std::string token;
    {
      std::lock_guard lock(mu);
      token = requiredToken;
    }
    // Checked before the route, so with a token set even an unknown path gets 401 rather than 404
    // when the header does not match exactly.
    if (!token.empty() && r.header.Get("Authorization") != "Bearer " + token) {
      reply = {401, ErrorBody("unauthorized")};
    } else if (route == Route::Unknown) {
      reply = {404, "404 page not found\n"};
      contentType = "text/plain; charset=utf-8";
    } else {
      reply = Handle(route, id, r, body);
    }
  }
  {
    std::lock_guard lock(mu);
    seen[index].status = reply.status;
  }
  // A script with an empty content type sends none from here.
  if (!contentType.empty()) w.Headers().Set("Content-Type", contentType);
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) w.Write(reply.body);
}

Reply SignalServer::Impl::Handle(Route route, const std::string& id, const hs::Request& r, const std::string& body) {
  if (route == Route::CreateSession) {
    auto s = std::make_shared<SessionState>();
    {
      std::lock_guard lock(mu);
      // The counter keeps IDs distinct within one server even if the random part repeats; the
      // first is "session-1-" and eight letters.
      s->id = kit::Sprintf("session-%d-%s", ++counter, kit::random::AlphaString(8));
      sessions[s->id] = s;
      everSeen[s->id] = s;
      live.push_back(s->id);
    }
    cc::CreateSessionResponse res{s->id, {opts.iceServers, opts.maxChunkSize}};
    return {200, ju::Dump(cc::ToJSON(res))};
  }

  auto s = Find(id);
  if (route == Route::DeleteSession) {
    if (!s) return {404, ErrorBody("session not found")};
    std::lock_guard lock(mu);
    // Only the lookup entry goes. everSeen still holds the session and its peer is not closed
    // here, so a later request for this ID fails while the test's queries still work.
    sessions.erase(id);
    std::erase(live, id);
    deleted.push_back(id);
    return {200, "{}"};
  }
  // Every other route answers 400 for a session the service does not know.
  if (!s) return {400, ErrorBody("session not found")};

  switch (route) {
    case Route::PutOffer:
      return PutOffer(s, body);
    case Route::GetAnswer: {
      std::lock_guard lock(mu);
      // An answer not yet due looks the same as none at all, so the client just polls again.
      if (!s->answer || kit::Clock::now() < s->answerAt) return {404, ErrorBody("no answer yet")};
      return {200, ju::Dump(cc::ToJSON(cc::GetAnswerResponse{*s->answer}))};
    }
    case Route::PostCandidates:
      return PostCandidates(s, body);
    case Route::GetServerCandidates: {
      // from_chars leaves the value alone when it cannot parse, so a missing or malformed "since"
      // keeps the minimum and selects every candidate.
      int64_t since = std::numeric_limits<int64_t>::min();
      auto raw = r.Query().Get("since");
      std::from_chars(raw.data(), raw.data() + raw.size(), since);
      cc::GetServerCandidatesResponse res;
      // Starts from the caller's own value, so that a poll that finds nothing does not move the
      // client's position. With stamps 100 and 101, since=100 returns the second candidate and
      // Updated 101; asking again with 101 returns none and 101.
      res.Updated = since;
      std::lock_guard lock(mu);
      for (const auto& [stamp, candidate] : s->serverCandidates) {
        if (stamp <= since) continue;
        res.ICECandidates.push_back(candidate);
        res.Updated = std::max(res.Updated, stamp);
      }
      return {200, ju::Dump(cc::ToJSON(res))};
    }
    // Create and delete have returned above and Serve answers Unknown itself, so no listed route
    // relies on this branch.
    default:
      return {404, ErrorBody("no such route")};
  }
}

// Chooses the answer in a fixed order: answerOffer if set, else a new Peer if printServer is on,
// else staticAnswer. Failures of the first two are noted as problems and answered with 500,
// leaving the session's answer as it was. A body that does not decode gets 422 and is not recorded
// as an offer.
Reply SignalServer::Impl::PutOffer(const std::shared_ptr<SessionState>& s, const std::string& body) {
  cc::CreateOfferRequest req;
  if (auto err = ju::Unmarshal(body, req)) return {422, ErrorBody(err.Text())};
  {
    std::lock_guard lock(mu);
    s->offers.push_back(req.ICEOffer);
  }
  std::string answer = opts.staticAnswer;
  if (opts.answerOffer) {
    auto answered = opts.answerOffer(s->id, req.ICEOffer, opts.iceServers);
    if (answered.err) {
      Problem("print server answer: " + answered.err.Text());
      return {500, ErrorBody(answered.err.Text())};
    }
    answer = answered.value;
  } else if (opts.printServer) {
    // The callbacks may run after the server or session is gone, so each locks its weak reference
    // and does nothing when that fails.
    std::weak_ptr<Impl> self = weak_from_this();
    std::weak_ptr<SessionState> weakSession = s;
    auto made = Peer::Create(
        kit::Context(),
        [self, weakSession](const std::string& candidate) {
          if (auto impl = self.lock()) impl->AddCandidate(weakSession, candidate);
        },
        opts.iceServers, kit::Duration(-1), kit::Duration(0), opts.peerOptions);
    if (made.err) {
      Problem("print server peer: " + made.err.Text());
      return {500, ErrorBody(made.err.Text())};
    }
    auto p = made.value;
    std::weak_ptr<Peer> weakPeer = p;
    p->OnConnect([self, weakPeer] {
      auto impl = self.lock();
      auto peer = weakPeer.lock();
      if (!impl || !peer) return;
      std::lock_guard lock(impl->mu);
      impl->connected.push_back(peer);
      impl->cv.notify_all();
    });
    // Counts this peer's open channels. It is shared by the callbacks of all of them, so it lives
    // as long as any callback that needs it.
    auto open = std::make_shared<std::atomic<int>>(0);
    p->OnDataChannel([self, open, weakPeer, owner = p.get(), release = opts.releaseClosedPeers](
                         const std::shared_ptr<cloud::peer::DataChannel>& ch) {
      if (auto impl = self.lock()) {
        std::lock_guard lock(impl->mu);
        impl->channels.push_back(ch);
        impl->channelOwners.push_back(owner);
        impl->cv.notify_all();
      }
      if (!release) return;
      open->fetch_add(1);
      ch->OnClose([self, open, weakPeer] {
        // fetch_sub returns the value before the subtraction, so exactly the close that takes the
        // count from 1 to 0 retires the peer. With three channels the closes see 3, 2 and 1, and
        // only the last goes on.
        if (open->fetch_sub(1) != 1) return;
        if (auto impl = self.lock()) impl->Retire(weakPeer);
      });
    });
    if (opts.releaseClosedPeers)
      p->OnConnectFailed([self, weakPeer] {
        if (auto impl = self.lock()) impl->Retire(weakPeer);
      });
    PeerHook h;
    {
      // The peer is stored before the hook and CreateAnswer run, so PostCandidates can already
      // find it. A second offer in the session replaces s->peer, while the earlier peer stays in
      // peers.
      std::lock_guard lock(mu);
      peers.push_back(p);
      s->peer = p;
      h = hook;
    }
    // Runs on a copy taken under the lock but called outside it, so the hook may use the server's
    // locking methods. It comes before CreateAnswer so that its callbacks are registered before
    // the offer is applied.
    if (h) h(p, s->id);
    auto created = p->CreateAnswer(req.ICEOffer);
    if (created.err) {
      Problem("print server answer: " + created.err.Text());
      return {500, ErrorBody(created.err.Text())};
    }
    answer = created.value;
  }
  std::lock_guard lock(mu);
  s->answer = answer;
  // The delay counts from here, after the answer has been made, so time spent creating the peer
  // comes on top of it.
  s->answerAt = kit::Clock::now() + opts.answerDelay;
  return {200, "{}"};
}

Reply SignalServer::Impl::PostCandidates(const std::shared_ptr<SessionState>& s, const std::string& body) {
  cc::NotifyCandidatesRequest req;
  if (auto err = ju::Unmarshal(body, req)) return {422, ErrorBody(err.Text())};
  // Candidates are recorded whether or not there is a peer. Without one, as with staticAnswer or
  // after the peer was retired, they go no further than the record and clientCandidate.
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lock(mu);
    for (const auto& c : req.ICECandidates) s->clientCandidates.push_back(c);
    p = s->peer;
  }
  if (p) {
    for (const auto& c : req.ICECandidates) {
      // A rejected candidate becomes a problem for the test to inspect; the rest are still tried
      // and the client still gets 200.
      if (auto err = p->AddCandidate(c)) Problem("print server candidate: " + err.Text());
    }
  }
  if (opts.clientCandidate)
    for (const auto& c : req.ICECandidates) opts.clientCandidate(s->id, c);
  return {200, "{}"};
}

void SignalServer::Impl::AddCandidate(const std::weak_ptr<SessionState>& weakSession, std::string candidate) {
  auto s = weakSession.lock();
  if (!s) return;
  std::lock_guard lock(mu);
  // Strictly rising stamps, so that a poll between two candidates of one millisecond misses neither.
  int64_t stamp = std::max(NowMillis(), s->lastStamp + 1);
  s->lastStamp = stamp;
  s->serverCandidates.emplace_back(stamp, std::move(candidate));
}

// Closes queued peers one at a time and drops the references Impl holds to them. After a stop
// request the wait still returns true while the queue has entries, so the loop empties it before
// ending.
void SignalServer::Impl::RetireLoop(std::stop_token st) {
  std::unique_lock lock(mu);
  while (retireCv.wait(lock, st, [&] { return !retiring.empty(); })) {
    auto p = retiring.front().lock();
    retiring.pop_front();
    // A peer can be queued twice, by its last channel and by a failed connection; if it has been
    // destroyed by then, there is nothing left to do.
    if (!p) continue;
    const Peer* raw = p.get();
    std::erase(peers, p);
    std::erase(connected, p);
    // Goes through everSeen, not sessions, because a deleted session still holds its peer.
    for (auto& [id, sess] : everSeen)
      if (sess->peer == p) sess->peer.reset();
    // Close runs unlocked because the channel and connection callbacks it may set off take mu
    // themselves.
    lock.unlock();
    (void)p->Close();
    p.reset();
    lock.lock();
    // Runs from the back, so that an erase shifts only entries already examined, and erases the
    // same index from both vectors to keep them paired.
    for (size_t i = channels.size(); i-- > 0;) {
      if (channelOwners[i] != raw) continue;
      channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(i));
      channelOwners.erase(channelOwners.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

kit::Result<std::unique_ptr<SignalServer>> SignalServer::Start(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(options);
  impl->requiredToken = impl->opts.requiredToken;
  // The thread and the server belong to Impl, so they capture a plain pointer; a shared_ptr would
  // make Impl keep itself alive.
  Impl* raw = impl.get();
  if (impl->opts.releaseClosedPeers) impl->retirer = std::jthread([raw](std::stop_token st) { raw->RetireLoop(st); });
  impl->server = httptest::NewTLSServer([raw](hs::ResponseWriter& w, hs::Request& r) { raw->Serve(w, r); });
  if (impl->server->StartError()) return impl->server->StartError();
  if (impl->server->CACertPem().empty()) return kit::Error::New("cloudsignal: no test CA");
  kit::httputils::TransportConfig cfg;
  // The server's certificate is signed by the test CA, so the transport needs this root to accept
  // it; hence the error above when there is none.
  cfg.TLSClientConfig.RootCAPEM = impl->server->CACertPem();
  cfg.Proxy = {};
  impl->transport = std::make_shared<RedirectTransport>(impl->server->URL(),
                                                        std::make_shared<kit::httputils::Transport>(std::move(cfg)));
  return std::unique_ptr<SignalServer>(new SignalServer(std::move(impl)));
}

// Joins the retiring thread first, so that it no longer works on the peer lists, then stops the
// requests that could add peers, and only then takes the peers away.
SignalServer::~SignalServer() {
  if (impl_->retirer.joinable()) {
    impl_->retirer.request_stop();
    impl_->retirer.join();
  }
  Stop();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(impl_->mu);
    // Moved out so that they can be closed without the lock, which their callbacks may need.
    peers = std::move(impl_->peers);
    impl_->connected.clear();
    impl_->channels.clear();
    impl_->channelOwners.clear();
    for (auto& [id, s] : impl_->everSeen) s->peer.reset();
  }
  for (auto& p : peers) p->Close();
}

std::string SignalServer::BaseURL() const { return impl_->server->URL(); }
int SignalServer::Port() const { return impl_->server->Port(); }
const std::string& SignalServer::Host() const { return impl_->opts.host; }
const std::string& SignalServer::CAPem() const { return impl_->server->CACertPem(); }
std::shared_ptr<kit::httputils::RoundTripper> SignalServer::Transport() const { return impl_->transport; }

cloud::restclient::CloudSettings SignalServer::Settings() const {
  return cloud::restclient::CloudSettings{impl_->opts.host, impl_->opts.domainSuffixes, impl_->transport};
}

cc::NewClientOpts SignalServer::ClientOpts() const {
  cc::NewClientOpts o;
  o.Host = impl_->opts.host;
  o.Transport = impl_->transport;
  o.PeerOptions = impl_->opts.peerOptions;
  o.Timings.AnswerTimeout = std::chrono::seconds(5);
  o.Timings.CandidatePollPause = std::chrono::milliseconds(20);
  o.Timings.CandidatePollLimit = std::chrono::seconds(5);
  return o;
}

// Adds behind answers still waiting from earlier calls. Each request of the route uses up one, and
// when the queue is empty the route answers for itself again.
void SignalServer::Script(Route route, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->scripts[route];
  for (auto& a : answers) q.push_back(std::move(a));
}

// Applies to requests checked from now on; an empty token turns the check off.
void SignalServer::SetRequiredToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->requiredToken = std::move(token);
}

void SignalServer::OnServerPeer(PeerHook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hook = std::move(hook);
}

// Returns at once if a peer is already listed as connected, and gives the latest one, which need
// not have connected during this call.
std::shared_ptr<Peer> SignalServer::WaitServerPeerConnected(kit::Duration limit) const {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->connected.empty(); })) return nullptr;
  return impl_->connected.back();
}

std::vector<std::shared_ptr<Peer>> SignalServer::ServerPeers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peers;
}

std::vector<std::shared_ptr<cloud::peer::DataChannel>> SignalServer::ServerChannels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->channels;
}

void SignalServer::AddServerCandidate(const std::string& sessionID, std::string candidate) {
  std::shared_ptr<SessionState> s;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->everSeen.find(sessionID); it != impl_->everSeen.end()) s = it->second;
  }
  // Called after the lock is released, because AddCandidate takes it. An unknown ID leaves s null,
  // and the candidate is then dropped silently.
  impl_->AddCandidate(s, std::move(candidate));
}

std::vector<Seen> SignalServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<Seen> SignalServer::Requests(Route route) const {
  std::vector<Seen> out;
  // Requests() returns a copy, so moving entries out of it leaves the log intact.
  for (auto& s : Requests())
    if (s.route == route) out.push_back(std::move(s));
  return out;
}

size_t SignalServer::Count(Route route) const { return Requests(route).size(); }

std::vector<std::string> SignalServer::LiveSessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->live;
}

std::vector<std::string> SignalServer::DeletedSessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->deleted;
}

std::vector<std::string> SignalServer::Offers(const std::string& sessionID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->everSeen.find(sessionID);
  return it == impl_->everSeen.end() ? std::vector<std::string>{} : it->second->offers;
}

std::vector<std::string> SignalServer::ClientCandidates(const std::string& sessionID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->everSeen.find(sessionID);
  return it == impl_->everSeen.end() ? std::vector<std::string>{} : it->second->clientCandidates;
}

std::vector<std::string> SignalServer::Problems() const {
  std::lock_guard lock(impl_->mu);
  return impl_->problems;
}

// Counts from the start of the server, not from this call. A request counts on arrival, so its
// answer and effects may still be pending when this returns.
bool SignalServer::WaitFor(Route route, size_t n, kit::Duration limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    size_t count = 0;
    for (const auto& s : impl_->seen)
      if (s.route == route) count++;
    return count >= n;
  });
}

// The destructor calls this too, so the server's Close may run a second time after a test has
// stopped it.
void SignalServer::Stop() {
  if (impl_->server) impl_->server->Close();
}

}  // namespace testing::cloudsignal
