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
  // A ping without any answer on PING for this long marks the session not
  // ready: the server is gone even when the connection still looks up.
  kit::Duration PingReplyLimit = std::chrono::seconds(10);
};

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
  // Ready, connected, no ping left unanswered past PingReplyLimit, and a ping could be sent.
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
  // Any message on PING answers the pings sent so far.
  void pingAnswered() { pingUnansweredSince_.store(0); }
  bool ready() const { return ready_.load(); }
  const std::string& printToken() const { return printToken_; }
  const kit::Context& Context() const { return ctx_; }
  const std::shared_ptr<peer::Peer>& Peer() const { return peerConn_; }
  const cloudPrintChannels& Channels() const { return *channels_; }
  const ClientOpts& Options() const { return opts_; }
  const cloudPrintID& ID() const { return cloudPrintID_; }

 private:
  void sendPingToServer(std::stop_token st);
  // Clears ready when a ping has waited too long for its answer; true then.
  bool pingOverdue();
  // What the connection-down errors show of the peer connection.
  std::string describePeer() const;
  // Waits for ctx to end or timeout to pass; the timeout error in the latter case.
  kit::Error waitOrTimeout(const kit::Context& ctx, kit::Duration timeout) const;

  const std::string versionID_;
  const cloudPrintID cloudPrintID_;
  const std::chrono::steady_clock::time_point created_;
  const ClientOpts opts_;
  std::atomic<bool> ready_{true};
  // When the oldest ping that has no answer yet went out (steady clock, ns); 0: none.
  std::atomic<int64_t> pingUnansweredSince_{0};
  const std::string shareToken_;
  std::string printToken_;  // set before the session is handed out, then only read
  const kit::Context ctx_;
  const std::shared_ptr<peer::Peer> peerConn_;
  const std::shared_ptr<cloudPrintChannels> channels_;
  std::mutex mu_;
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
