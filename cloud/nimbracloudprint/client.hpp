// Client: one cloud print session to a print server over its seven data channels.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/api/nimbra/jobparams.hpp"
#include "client/api/nimbra/printer.hpp"
#include "cloud/nimbracloudprint/channels.hpp"
#include "cloud/peer/peer.hpp"
#include "kit/base/context.hpp"
#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/base/result.hpp"
#include "kit/log/log.hpp"

namespace cloud::nimbracloudprint {

namespace api = ::client::api::nimbra;

// The session options. The timing members after the first four are the
// production values; tests shorten them.
struct ClientOpts {
  // How long after a sent job the session keeps pinging its server; 0 or less: never.
  kit::Duration PingAfterUsePeriod{0};
  // Compression on the JOB channel.
  bool CompressPrintJobs = false;
  // A print token known in advance; empty when none is known.
  std::string PrintToken;
  // The receive limit of the channels in bytes; 0: DefaultChunkedRecvLimit.
  int64_t DataChannelChunkedRecvLimit = 0;

  // How long a request waits for its reply.
  kit::Duration RequestTimeout = std::chrono::seconds(120);
  // The pause between pings after use.
  kit::Duration PingFrequency = std::chrono::seconds(30);
  // The pause before some blocks of a document (see SendPrintJob).
  kit::Duration ChunkPause = std::chrono::milliseconds(100);
  // How long a new session waits for its channels to open once the peer is up.
  kit::Duration ChannelOpenTimeout = std::chrono::seconds(30);
  // A ping that nothing from the server follows for this long fails the
  // session: the server is gone, stopped or cut off, though the connection
  // may still look up. Every operation in progress then fails with
  // "peer connection failed".
  kit::Duration PingReplyLimit = std::chrono::seconds(6);
  // While an operation runs, a ping goes out whenever nothing has come from
  // the server for this long, so that a silent server is noticed.
  kit::Duration LivenessInterval = std::chrono::seconds(1);
  // How long IsReady waits for the server to answer its ping.
  kit::Duration ReadyReplyLimit = std::chrono::seconds(3);
};

// What every operation in progress fails with once the session has failed.
inline const kit::Error ErrPeerConnectionFailed = kit::Error::New("peer connection failed");

// The IDs and times read from the token a session was built with.
struct cloudPrintID {
  std::string serverID;
  std::string orgID;
  std::optional<std::chrono::sys_seconds> issuedAt;  // none: the claim was absent
  std::optional<std::chrono::sys_seconds> expiresAt;

  // "serverID=%s, orgID=%s, issuedAt=%s, expiresAt=%s"
  std::string String() const;
};

// "2006-01-02 15:04:05 -0700 MST" in the local zone; the zero time
// "0001-01-01 00:00:00 +0000 UTC" for none.
std::string FormatTime(const std::optional<std::chrono::sys_seconds>& t);
// "2006-01-02T15:04Z" in UTC.
std::string FormatExpiry(std::chrono::sys_seconds t);

// Reads the standard claims of a token without checking its signature.
kit::Result<nlohmann::json> parseTokenClaims(const std::string& token);
// The expiry of a token that the server returned, as the logs show it: none
// for an empty token or one without expiry; one that does not decode is
// logged at ERROR as "Invalid token returned" (and kept by the callers).
std::string returnedTokenExpiry(const kit::log::EntryBuilder& log, const std::string& token, std::string_view none);
// The "exp" claim; none when missing or zero.
kit::Result<std::optional<std::chrono::sys_seconds>> parseTokenExpiry(const std::string& token);

// What the session is made of; filled by the session builder.
struct clientParts {
  std::string versionID;
  cloudPrintID id;
  std::chrono::steady_clock::time_point created{};
  ClientOpts opts;
  std::string shareToken;
  std::string printToken;
  kit::Context ctx;  // carries the session's log fields; never ended by the build
  std::shared_ptr<peer::Peer> peerConn;
  std::shared_ptr<cloudPrintChannels> channels;
};

// Requests (server information, printers, jobs, pings, closing) run one at a
// time under the session lock; IsReady, String and CompressPrintJobs take no lock.
class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(clientParts parts);
  // Stops the liveness watch; the peer closes with its last holder.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  kit::Result<api::ServerInfo> ServerInfo(const kit::Context& ctx);
  kit::Result<std::vector<api::Printer>> QueryPrinters(const kit::Context& ctx);
  // Sends the job details on JOBDETAILS, then streams exactly length bytes of
  // content on JOB; starts the ping schedule after a job sent in full.
  kit::Result<api::JobResponse> SendPrintJob(const kit::Context& ctx, const api::JobParams& params,
                                             const std::shared_ptr<kit::Reader>& content, int64_t length);
  // The known print token, or one exchanged now (not kept).
  kit::Result<std::string> PrintToken();
  // Ready, connected, not failed, and a ping was sent that the server
  // answered within ReadyReplyLimit; a ping left unanswered fails the session.
  bool IsReady(const kit::Context& ctx);
  kit::Error Close();
  std::string String() const;
  void CompressPrintJobs(bool on);
  // Sends one ping; its answer reaches handler.
  void SendPing(MessageHandler handler);

  // Internal: the steps that the builder and the job transfer run.
  kit::Result<std::string> getPrintToken(const kit::Context& ctx);
  kit::Error sendPingMessage();
  void sendPingAfterUse();
  kit::Result<std::string> marshalJobDetails(int64_t size, const api::JobParams& params);
  kit::Error transferJobData(const kit::Context& ctx, const std::shared_ptr<kit::Reader>& content, int64_t size);
  void setPrintToken(std::string token) { printToken_ = std::move(token); }
  void clearReady() { ready_.store(false); }
  // Gives the session up: not ready, and every operation in progress ends
  // with ErrPeerConnectionFailed.
  void fail();
  // Whether the session was given up (or closed).
  bool failed() const { return live_->alive.Done(); }
  bool ready() const { return ready_.load(); }
  const std::string& printToken() const { return printToken_; }
  const kit::Context& Context() const { return ctx_; }
  const std::shared_ptr<peer::Peer>& Peer() const { return peerConn_; }
  const cloudPrintChannels& Channels() const { return *channels_; }
  const ClientOpts& Options() const { return opts_; }
  const cloudPrintID& ID() const { return cloudPrintID_; }

 private:
  void sendPingToServer(std::stop_token st);
  // What the connection-down errors show of the peer connection.
  std::string describePeer() const;
  // Waits for ctx to end or timeout to pass; the timeout error in the latter
  // case, ErrPeerConnectionFailed when the session fails first.
  kit::Error waitOrTimeout(const kit::Context& ctx, kit::Duration timeout) const;

  // The liveness state, shared with the watch task (which never holds the session).
  struct liveness {
    std::atomic<int> busy{0};              // operations in progress
    std::atomic<int64_t> probeSentAt{0};   // steady ns of the oldest unanswered ping; 0: none
    kit::Context alive;                    // ends when the session fails or closes
    kit::CancelFunc end;
  };
  // Counts an operation in progress for the liveness watch.
  struct busyScope {
    explicit busyScope(liveness& l) : l_(l) { l_.busy.fetch_add(1); }
    ~busyScope() { l_.busy.fetch_sub(1); }
    liveness& l_;
  };
  static void watch(std::stop_token st, const std::shared_ptr<liveness>& live, std::weak_ptr<peer::Peer> weakPeer,
                    std::weak_ptr<peer::DataChannel> weakPing, ClientOpts opts, kit::log::EntryBuilder log);
  static kit::Error sendProbe(liveness& live, peer::DataChannel& ping);

  const std::string versionID_;
  const cloudPrintID cloudPrintID_;
  const std::chrono::steady_clock::time_point created_;
  const ClientOpts opts_;
  std::atomic<bool> ready_{true};
  const std::string shareToken_;
  std::string printToken_;  // set before the session is handed out, then only read
  const kit::Context ctx_;
  const std::shared_ptr<peer::Peer> peerConn_;
  const std::shared_ptr<cloudPrintChannels> channels_;
  std::mutex mu_;
  const std::shared_ptr<liveness> live_ = std::make_shared<liveness>();
  std::jthread watcher_;  // last: it starts once the rest is made
};

// The text that a reply wait gives when its time is up.
inline constexpr std::string_view TimedOutText = "timed out during a Nimbra Cloud Print operation";

// The process-wide ping schedule: one ping task at a time, pinging the session
// that started it until the end of pinging, which every job sent in full moves on.
class pingExecution {
 public:
  ~pingExecution();
  // Moves the end of pinging to now + period; true when a task runs already,
  // otherwise marks one as running.
  bool extendIfRunning(kit::Duration period);
  bool expired() const;
  void stop();
  // Starts the ping task (after joining the previous, ended one).
  void start(std::function<void(std::stop_token)> task);
  bool running() const;

 private:
  mutable std::shared_mutex mu_;
  bool running_ = false;
  std::chrono::steady_clock::time_point end_{};
  std::mutex taskMu_;
  std::jthread task_;
};

pingExecution& PingSchedule();

}  // namespace cloud::nimbracloudprint
