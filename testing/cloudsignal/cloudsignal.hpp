// A cloud signalling service for tests, over HTTPS on a free loopback port:
// the session routes under "/client/v1" with scripted failures, a request log,
// and a print server side that answers each offer with a real Peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/client/client.hpp"
#include "cloud/ice/ice.hpp"
#include "cloud/peer/peer.hpp"
#include "cloud/restclient/settings.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/httpserver/header.hpp"
#include "kit/httputils/http.hpp"

namespace testing::cloudsignal {

enum class Route { CreateSession, PutOffer, GetAnswer, PostCandidates, GetServerCandidates, DeleteSession, Unknown };
// "CreateSession", "PutOffer", ...
std::string RouteName(Route r);

// One scripted answer. Status 0 gives the route's own answer after the delay.
struct Answer {
  int status = 0;
  std::string body;
  std::string contentType = "application/json";
  kit::Duration delay{0};
  // Never answer: hold the request until the client goes away or the server stops.
  bool hold = false;
};
Answer Status(int status, std::string body = "");
// The route's own answer, late.
Answer Delayed(kit::Duration delay);
Answer Hold();

// A request as the service saw it.
struct Seen {
  Route route = Route::Unknown;
  std::string method;
  std::string path;       // as sent, under "/client/v1"
  std::string rawQuery;   // without '?'
  std::string sessionID;  // the {id} segment, when the route has one
  // Where the client meant to go ("https://host[:port]"), when it came through Transport().
  std::string origin;
  kit::httpserver::Header header;
  std::string body;
  int status = 0;  // what the service answered (0 while held)
};

struct Options {
  // The host name that links and the signalling options name; Transport()
  // carries requests for any host to this server.
  std::string host = "signal.cloud.nimbra.test";
  // The cloud domains of Settings(): link hosts must end with one of these.
  std::vector<std::string> domainSuffixes = {".nimbra.test"};
  // The servers every session answer lists (the print server side uses them too).
  // The default names a STUN port that nothing serves on loopback, so only host
  // candidates come up.
  std::vector<cloud::ice::RTCICEServer> iceServers = {{{"stun:127.0.0.1:9"}, "", ""}};
  int64_t maxChunkSize = 65535;
  // Non-empty: a request without "Authorization: Bearer <token>" is answered 401.
  std::string requiredToken;
  // Answer each offer with a real peer. Off: the answer is staticAnswer, and
  // server candidates come only from AddServerCandidate.
  bool printServer = true;
  std::string staticAnswer = "c3RhdGljIGFuc3dlcg==";
  // The answer is served this long after the offer arrived (404 before).
  kit::Duration answerDelay{0};
  // A print server peer whose client has closed every channel it opened,
  // or whose connection failed, is closed and let go (off the peer's own
  // threads), so that a long run holds only the peers in use. Off: the
  // service keeps every peer until it is destroyed.
  bool releaseClosedPeers = false;
  // The print server's peers gather on these addresses only.
  cloud::peer::Options peerOptions = {{"127.0.0.1"}};
  // Answers each offer with a print server of its own (one in another
  // process): given the session ID, the offer text and the ICE servers, the
  // answer text. Set, it takes the place of printServer; the client's
  // candidates then go to clientCandidate, and the server's come in through
  // AddServerCandidate.
  std::function<kit::Result<std::string>(const std::string& sessionID, const std::string& offer,
                                         const std::vector<cloud::ice::RTCICEServer>& servers)>
      answerOffer;
  std::function<void(const std::string& sessionID, const std::string& candidate)> clientCandidate;
};

class SignalServer {
 public:
  using PeerHook = std::function<void(const std::shared_ptr<cloud::peer::Peer>& peer, const std::string& sessionID)>;

  static kit::Result<std::unique_ptr<SignalServer>> Start(Options options = {});
  // Stops serving and closes the print server's peers.
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  // "https://127.0.0.1:port", without the base path.
  std::string BaseURL() const;
  int Port() const;
  const std::string& Host() const;
  // The test CA that signs this server's certificate.
  const std::string& CAPem() const;
  // Trusts the test CA and sends every request, whatever its scheme, host and
  // port, to this server (marking where it was meant to go).
  std::shared_ptr<kit::httputils::RoundTripper> Transport() const;
  // Cloud settings for cloud::restclient::ScopedSettings: default host Host(),
  // the options' domain suffixes, and Transport().
  cloud::restclient::CloudSettings Settings() const;
  // Signalling options that reach this server: Host(), Transport(), loopback
  // peers, a 20 ms candidate pause, 5 s answer and poll limits.
  cloud::client::NewClientOpts ClientOpts() const;

  // Answers for the next requests of a route, in order, before the route's own.
  void Script(Route route, std::vector<Answer> answers);
  void SetRequiredToken(std::string token);
  // Called on a request's task with each print server peer right after it is
  // made, before the answer exists: register data-channel and connection
  // callbacks here (the channels a callback receives are kept alive by the
  // service). The hook must not block.
  void OnServerPeer(PeerHook hook);
  // Waits for a print server peer to reach the connected state; null after the limit.
  std::shared_ptr<cloud::peer::Peer> WaitServerPeerConnected(kit::Duration limit = std::chrono::seconds(10)) const;
  std::vector<std::shared_ptr<cloud::peer::Peer>> ServerPeers() const;
  // Every data channel that a client opened towards a print server peer, in
  // order of arrival; the service keeps them alive until it is destroyed.
  std::vector<std::shared_ptr<cloud::peer::DataChannel>> ServerChannels() const;
  // Adds a print server candidate to a session (with printServer off, the only source).
  void AddServerCandidate(const std::string& sessionID, std::string candidate);

  std::vector<Seen> Requests() const;
  std::vector<Seen> Requests(Route route) const;
  size_t Count(Route route) const;
  // Sessions created and not deleted, and those deleted, in order.
  std::vector<std::string> LiveSessions() const;
  std::vector<std::string> DeletedSessions() const;
  // The offers and client candidates a session received.
  std::vector<std::string> Offers(const std::string& sessionID) const;
  std::vector<std::string> ClientCandidates(const std::string& sessionID) const;
  // Failures of the print server side (peer creation, answer, remote candidates).
  std::vector<std::string> Problems() const;
  // Waits until a route has seen n requests; false after the limit.
  bool WaitFor(Route route, size_t n, kit::Duration limit = std::chrono::seconds(10)) const;

  // Stops the server at once; held requests end. The peers stay until destruction.
  void Stop();

  struct Impl;

 private:
  explicit SignalServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing::cloudsignal
