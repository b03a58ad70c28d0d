// Client: the cloud signalling client, its six session operations, and the connect procedure.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/client/records.hpp"
#include "cloud/connection/policy.hpp"
#include "cloud/peer/peer.hpp"
#include "cloud/restclient/restclient.hpp"
#include "kit/base/context.hpp"
#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/httputils/http.hpp"

namespace cloud::client {

// A 400 answer on a session route: the service no longer knows the session.
inline const kit::Error ErrSessionNotFound = kit::Error::New("session not found");
// No answer to the offer within the limit.
inline const kit::Error ErrTimeout = kit::Error::New("timeout");

inline constexpr std::string_view DefaultUserAgent = "ZentrelNimbraPrintCloudClientVexl/1.0.0";
inline constexpr std::string_view BasePath = "/client/v1";
// The limit of AwaitICEAnswer when none is given.
inline constexpr kit::Duration DefaultAnswerTimeout = std::chrono::seconds(10);

// The spans of one connect attempt; the defaults are production's, tests shorten them.
struct ConnectTimings {
  // How long the offer's answer is awaited.
  kit::Duration AnswerTimeout = DefaultAnswerTimeout;
  // The pause after each server-candidate request.
  kit::Duration CandidatePollPause = std::chrono::milliseconds(500);
  // The latest end of the server-candidate poll.
  kit::Duration CandidatePollLimit = std::chrono::seconds(30);
};

struct NewClientOpts {
  std::string Host;         // empty: the default cloud host of the cloud settings
  int Port = 0;             // 0: the scheme's own port
  bool Insecure = false;    // plain "http"
  kit::Duration Timeout{};  // per request; 0: 10 seconds (kept as 0 in the client's options)
  std::string UserAgent;    // empty: DefaultUserAgent

  // Carries the requests; empty: the cloud settings' transport, else the kit's default.
  std::shared_ptr<kit::httputils::RoundTripper> Transport;
  // Settings of the peers that Connect makes.
  peer::Options PeerOptions;
  ConnectTimings Timings;
};

// Called by Connect right after the answer has been applied, with the attempt's
// context and the peer; an error ends the attempt.
using PeerConnectionHandler = std::function<kit::Error(const kit::Context& ctx, const std::shared_ptr<peer::Peer>& p)>;

// Fixed once made: one client may be used by several tasks at the same time.
class Client {
 public:
  Client() = default;

  kit::Result<CreateSessionResponse> CreateSession(const kit::Context& ctx) const;
  kit::Error CreateICEOffer(const kit::Context& ctx, const std::string& sessionID, const std::string& offer) const;
  // Asks again and again, without pause, until an answer, a 400, the end of
  // ctx, or the limit (0: 10 seconds); then ErrTimeout.
  kit::Result<GetAnswerResponse> AwaitICEAnswer(const kit::Context& ctx, const std::string& sessionID,
                                                kit::Duration limit) const;
  kit::Error NotifyClientCandidates(const kit::Context& ctx, const std::string& sessionID,
                                    const std::vector<std::string>& candidates) const;
  kit::Result<GetServerCandidatesResponse> GetServerCandidates(const kit::Context& ctx, const std::string& sessionID,
                                                               Time since) const;
  kit::Error DeleteSession(const kit::Context& ctx, const std::string& sessionID) const;

  // Creates a session, makes the peer with the servers the policy allows,
  // trades offer, answer and candidates, runs handler (may be empty) and waits
  // until the peer connects or the attempt ends; the session is deleted on the
  // way out. On failure the peer, when one was made, is closed.
  kit::Result<std::shared_ptr<peer::Peer>> Connect(const kit::Context& ctx, const connection::Policy& policy,
                                                   PeerConnectionHandler handler) const;

  const NewClientOpts& Options() const { return clientOpts_; }
  const restclient::RESTClient& REST() const { return restClient_; }

 private:
  friend kit::Result<Client> NewClient(std::string_view authToken, NewClientOpts opts);
  void notifyClientCandidates(const kit::Context& ctx, const std::string& sessionID,
                              const std::vector<std::string>& candidates) const;
  kit::Error pollServerCandidates(const kit::Context& ctx, const connection::Policy& policy,
                                  const std::string& sessionID,
                                  const std::function<kit::Error(const std::string&)>& addCandidate) const;

  NewClientOpts clientOpts_;
  restclient::RESTClient restClient_;
};

kit::Result<Client> NewClient(std::string_view authToken, NewClientOpts opts);

}  // namespace cloud::client
