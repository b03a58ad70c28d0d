// The print server's side of a cloud print session, for tests: it answers the
// seven labelled data channels that a client opens on a peer connection, with
// scripted failures and delays, records the job details it receives and hashes
// each job's document as it streams in (never holding it whole).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/api/nimbra/jobparams.hpp"
#include "client/api/nimbra/printer.hpp"
#include "cloud/peer/peer.hpp"
#include "kit/base/chan.hpp"
#include "kit/base/format.hpp"
#include "testing/printserver/multipart_reader.hpp"

namespace testing_cloudprintserver {

namespace api = client::api::nimbra;

// How the server answers one request.
struct Answer {
  enum class Kind { Reply, Error, Silence };
  Kind kind = Kind::Reply;
  std::string body;  // the reply's body, or the error text
  kit::Duration delay{0};
  bool held = false;  // sent only once Release is called
};
// A chunked reply with this body.
Answer Reply(std::string body, kit::Duration delay = {});
// An error transfer ("ERROR:" + text).
Answer Error(std::string text, kit::Duration delay = {});
// No reply at all.
Answer Silence();
// A chunked reply that waits for PrintServer::Release (replies after it wait too).
Answer Held(std::string body);

// A token whose claims are claimsJSON, under an HS256 header and a fixed
// signature that nothing checks.
std::string MakeToken(std::string_view claimsJSON);

// The parameters of a one-copy PDF job ("report.pdf") to the printer "Office"
// of Options::DefaultPrinters.
api::JobParams OfficeJob(std::string id = "job-1");

// n pseudo-random bytes, the same for the same seed: a document that does not compress.
std::string RandomDocument(size_t n, unsigned seed = 7);

// One job as the server saw it.
struct ReceivedJob {
  std::string detailsJSON;  // the JOBDETAILS message as received
  api::JobDetails details;  // decoded (empty when it did not decode)
  std::string decodeError;
  int64_t size = 0;        // document bytes received, up to the declared size
  int64_t extraBytes = 0;  // bytes beyond the declared size
  std::string sha256;      // of the document, once size reached the declared size

  bool Complete() const { return size == details.FileSize && !sha256.empty(); }
};

struct Options {
  api::ServerInfo serverInfo{"3.2.1", true, true, false, "oauth-client"};
  std::vector<api::Printer> printers = DefaultPrinters();
  // The answer to a token exchange; empty: a token of subject "print" that expires in an hour.
  std::string printToken;
  // The answer to job details (the remembered token); may be empty.
  std::string rememberedToken;

  static std::vector<api::Printer> DefaultPrinters();
};

class PrintServer {
 public:
  explicit PrintServer(Options options = {});
  // Stops answering; the peers stay as they are.
  ~PrintServer();
  PrintServer(const PrintServer&) = delete;
  PrintServer& operator=(const PrintServer&) = delete;

  // Serves the channels that the remote side opens on peer from now on.
  // Call before the remote side opens them (for instance from the
  // signalling fixture's server-peer hook).
  void Serve(cloud::peer::Peer& peer);

  // Answers for the next requests on a channel, in order, before the usual ones.
  void Script(std::string_view label, std::vector<Answer> answers);
  // From now on the token exchange, printer and job-details requests are
  // answered with the error "link has expired".
  void ExpireLink();
  // Lets a held reply go.
  void Release();
  // The remembered token that later job details get.
  void SetRememberedToken(std::string token);

  // The server's end of a channel once the remote side has opened it; null when not (yet) there.
  std::shared_ptr<cloud::peer::DataChannel> Channel(std::string_view label) const;
  // The labels of the channels in the order they arrived.
  std::vector<std::string> ChannelOrder() const;
  // Waits until the labels have all arrived.
  bool WaitChannels(const std::vector<std::string>& labels, kit::Duration limit = std::chrono::seconds(10)) const;

  std::vector<ReceivedJob> Jobs() const;
  // Waits until n jobs are complete.
  bool WaitJobs(size_t n, kit::Duration limit = std::chrono::seconds(20)) const;
  // The requests received on a channel: their texts (binary bodies as bytes).
  std::vector<std::string> Requests(std::string_view label) const;
  // Waits until a channel has received n messages.
  bool WaitRequests(std::string_view label, size_t n, kit::Duration limit = std::chrono::seconds(10)) const;
  // Document bytes that arrived with no job to belong to.
  int64_t StrayBytes() const;

 private:
  struct task {
    std::shared_ptr<cloud::peer::DataChannel> channel;
    Answer answer;
  };
  void attach(const std::shared_ptr<cloud::peer::DataChannel>& dc);
  void onMessage(const std::shared_ptr<cloud::peer::DataChannel>& dc, const cloud::peer::Msg& msg);
  void onJobData(const std::string& data);
  // The answer to a request on label: scripted first, else the usual one.
  Answer answerFor(const std::string& label, const std::string& request);
  void replyLoop(std::stop_token st);

  Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::map<std::string, std::shared_ptr<cloud::peer::DataChannel>> channels_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<std::string>> requests_;
  bool expired_ = false;
  bool released_ = false;
  std::vector<ReceivedJob> jobs_;
  bool receiving_ = false;  // the last job still takes document bytes
  std::unique_ptr<testing_printserver::Sha256> hash_;
  int64_t stray_ = 0;
  kit::Chan<task> replies_{1024};
  std::jthread replier_;
};

}  // namespace testing_cloudprintserver
