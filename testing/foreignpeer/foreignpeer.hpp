// A print server on a WebRTC stack that is not ours (aiortc, in a child
// process), for tests: it answers the offers that the signalling fixture
// receives and serves the seven channels of a cloud print session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/ice/ice.hpp"
#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"

namespace testing::foreignpeer {

struct Options {
  std::string python = "/usr/bin/python3";
  // print_server.py beside this fixture's sources unless given.
  std::string script;
  // "message": an empty reply goes as one empty binary message and the
  // terminator; "terminator": as the terminator alone.
  std::string emptyReply = "message";
  // Set: this program (and its arguments) in the place of python and the
  // script, speaking the same lines; GstCommand gives ours.
  std::vector<std::string> command;
  // More arguments for the server ("--die-when-connected": it kills itself
  // the moment a connection is up, before a channel opens).
  std::vector<std::string> args;
};

// The print server on our own stack (nimbra-test-gst-print-server) with its
// ICE transports: "udp", "tcp" or "both".
std::vector<std::string> GstCommand(const std::string& transport);

// One job as the server saw it complete.
struct Job {
  std::string sessionID;
  int64_t size = 0;
  std::string sha256;
};

class PrintServer {
 public:
  using CandidateSink = std::function<void(const std::string& sessionID, const std::string& candidate)>;

  // Starts the child and waits until it reads commands; an error when
  // python or aiortc is missing or the child does not come up. The waits
  // below only bound a hang: loading aiortc alone takes seconds of a busy core.
  static kit::Result<std::unique_ptr<PrintServer>> Start(Options options = {});
  // Ends the child (closes its input, then kills it).
  ~PrintServer();
  PrintServer(const PrintServer&) = delete;
  PrintServer& operator=(const PrintServer&) = delete;

  // Where the server's candidates go (the signalling fixture's AddServerCandidate).
  void OnServerCandidate(CandidateSink sink);
  // The answer text to an offer; waits for the child (at most limit).
  kit::Result<std::string> Answer(const std::string& sessionID, const std::string& offer,
                                  const std::vector<cloud::ice::RTCICEServer>& servers,
                                  kit::Duration limit = std::chrono::seconds(60));
  void AddClientCandidate(const std::string& sessionID, const std::string& candidate);
  // The server closes its peer connection of a session, as a server that
  // ends a session (or shuts down in order) does.
  void Close(const std::string& sessionID);

  pid_t Pid() const { return pid_; }
  // SIGKILL: the peers go without a word, as a crashed server's would.
  void Kill();
  // SIGSTOP and SIGCONT: a server that hangs, and one that comes back.
  void Stop();
  void Continue();

  // Labels of the channels that opened on the server's side, per session.
  std::vector<std::string> OpenChannels(const std::string& sessionID) const;
  bool WaitOpenChannels(const std::string& sessionID, size_t n, kit::Duration limit = std::chrono::seconds(60)) const;
  // Labels of the channels that the client closed, per session.
  std::vector<std::string> ClosedChannels(const std::string& sessionID) const;
  bool WaitClosedChannels(const std::string& sessionID, size_t n, kit::Duration limit = std::chrono::seconds(60)) const;
  // The requests (label, body) received so far, in order.
  std::vector<std::pair<std::string, std::string>> Requests() const;
  std::vector<Job> Jobs() const;
  bool WaitJobs(size_t n, kit::Duration limit = std::chrono::seconds(60)) const;
  // Document bytes of the session's last job that have arrived so far,
  // those beyond its declared size included.
  int64_t ReceivedBytes(const std::string& sessionID) const;
  // Exceptions the child reported.
  std::vector<std::string> Problems() const;
  // Connection states the child reported for a session, in order.
  std::vector<std::string> States(const std::string& sessionID) const;

 private:
  PrintServer() = default;
  void Send(const std::string& line);
  void ReadLoop();
  void Handle(const std::string& line);
  bool WaitUntil(const std::function<bool()>& pred, kit::Duration limit) const;

  pid_t pid_ = -1;
  int in_ = -1;   // the child's standard input
  int out_ = -1;  // the child's standard output
  std::mutex writeMu_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ready_ = false;
  bool ended_ = false;
  CandidateSink sink_;
  std::map<std::string, std::string> answers_;  // by session: answer text, or "!" + error
  std::map<std::string, std::vector<std::string>> open_, closed_, states_;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::vector<Job> jobs_;
  std::map<std::string, int64_t> received_;
  std::vector<std::string> problems_;
  std::jthread reader_;
};

}  // namespace testing::foreignpeer
