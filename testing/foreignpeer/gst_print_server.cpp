// A print server on our own WebRTC stack in a process of its own, speaking
// the line protocol of print_server.py on standard input and output, so that
// tests can kill or stop it (SIGKILL, SIGSTOP) like the aiortc one; unlike
// aiortc it speaks ICE over TCP too.
// Usage: nimbra-test-gst-print-server [--transport=udp|tcp|both] [--slow-token] [--empty-reply=...]
// --slow-token answers the token exchange after 3 s, for a server that goes during a build.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/peer/peer.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "testing/cloudprintserver/cloudprintserver.hpp"

namespace {

std::mutex outMu;

// Writes one object as one line. The lock keeps lines whole when the command loop, the reporter
// and the peers' callbacks report at once, and write(2) leaves nothing behind in a stdio buffer if
// the process is killed.
void emit(const nlohmann::json& j) {
  std::lock_guard lock(outMu);
  std::string line = kit::jsonutil::Text(j) + "\n";
  (void)!write(1, line.data(), line.size());
}

// What main keeps for a session. The counters say how much of the server's growing lists has
// already been reported, so a pass of the reporter sends just what is new. They are touched under
// main's mu.
struct Session {
  std::shared_ptr<cloud::peer::Peer> peer;
  std::unique_ptr<testing_cloudprintserver::PrintServer> server;
  size_t channels = 0, jobs = 0;
  int64_t received = 0;
  std::map<std::string, size_t> requests;
};

}  // namespace

int main(int argc, char** argv) {
  cloud::peer::Options po{{"127.0.0.1"}, true, true};
  bool slowToken = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--slow-token") slowToken = true;
    // Naming one transport switches the other off; "both" matches neither test and leaves po as it
    // was set up.
    if (a == "--transport=udp") po.tcp = false;
    if (a == "--transport=tcp") po.udp = false;
  }
  std::mutex mu;
  std::map<std::string, Session> sessions;
  // Reports what the servers saw, as the aiortc server does from its callbacks.
  std::jthread reporter([&](std::stop_token st) {
    // Requests are collected label by label, so those that arrive within one pass are reported in
    // the order of this array, not in the order of their arrival.
    const char* labels[] = {"SERVERINFO", "TOKEN", "PRINTER", "JOBDETAILS", "PING"};
    while (!st.stop_requested()) {
      // The sleep comes before the lock is taken, so that the command loop can get at the sessions
      // between two passes.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(mu);
      for (auto& [sid, s] : sessions) {
        auto order = s.server->ChannelOrder();
        for (; s.channels < order.size(); s.channels++)
          emit({{"op", "channel"}, {"session", sid}, {"label", order[s.channels]}});
        for (const char* l : labels) {
          auto got = s.server->Requests(l);
          // n refers to the counter inside the session, so the loop's increment is remembered:
          // with 2 bodies reported and 3 present, body 2 goes out and the counter stays at 3.
          for (size_t& n = s.requests[l]; n < got.size(); n++)
            emit({{"op", "request"}, {"session", sid}, {"label", l}, {"body", got[n]}});
        }
        auto jobs = s.server->Jobs();
        // Compares for a difference, not for growth, because the count starts lower again when a
        // new job becomes the last one. Bytes beyond the declared size count too: a size of 1000
        // with 24 extra is reported as 1024.
        if (!jobs.empty() && jobs.back().size + jobs.back().extraBytes != s.received) {
          s.received = jobs.back().size + jobs.back().extraBytes;
          emit({{"op", "received"}, {"session", sid}, {"size", s.received}});
        }
        // Jobs are reported in order, so one that is not complete holds back those after it until
        // a later pass.
        for (; s.jobs < jobs.size() && jobs[s.jobs].Complete(); s.jobs++)
          emit({{"op", "job"}, {"session", sid}, {"size", jobs[s.jobs].size}, {"sha256", jobs[s.jobs].sha256}});
      }
    }
  });
  emit({{"op", "ready"}});
  std::string line;
  while (std::getline(std::cin, line)) {
    auto cmd = kit::jsonutil::ParseOrDiscarded(line);
    if (!cmd.is_object()) continue;
    std::string op = cmd.value("op", ""), sid = cmd.value("session", "");
    if (op == "offer") {
      std::vector<cloud::ice::RTCICEServer> servers;
      for (const auto& s : cmd.value("iceServers", nlohmann::json::array()))
        servers.push_back(
            {s.value("urls", std::vector<std::string>{}), s.value("username", ""), s.value("credential", "")});
      if (servers.empty()) servers.push_back({{"stun:127.0.0.1:9"}, "", ""});
      auto made = cloud::peer::Peer::Create(
          kit::Context::Background(),
          [sid](const std::string& c) {
            emit({{"op", "candidate"}, {"session", sid}, {"candidate", c}});
          },
          servers, kit::Duration(-1), kit::Duration(0), po);
      // A failure is sent as the answer, so that whoever waits for this session's answer gets a
      // line; no session is stored.
      if (made.err) {
        emit({{"op", "answer"}, {"session", sid}, {"error", made.err.Text()}});
        continue;
      }
      Session s;
      s.peer = made.value;
      s.server = std::make_unique<testing_cloudprintserver::PrintServer>();
      if (slowToken)
        s.server->Script("TOKEN",
                         {testing_cloudprintserver::Reply(testing_cloudprintserver::MakeToken(R"({"sub":"print"})"),
                                                          std::chrono::seconds(3))});
      s.server->Serve(*s.peer);
      s.peer->OnConnect([sid] { emit({{"op", "state"}, {"session", sid}, {"state", "connected"}}); });
      s.peer->OnConnectFailed([sid] { emit({{"op", "state"}, {"session", sid}, {"state", "failed"}}); });
      // A reference of its own, since s is moved into the map next and the answer is then made
      // without holding mu, which leaves the reporter free to run.
      auto peer = s.peer;
      {
        std::lock_guard lock(mu);
        sessions[sid] = std::move(s);
      }
      auto answer = peer->CreateAnswer(cmd.value("offer", ""));
      if (answer.err)
        emit({{"op", "answer"}, {"session", sid}, {"error", answer.err.Text()}});
      else
        emit({{"op", "answer"}, {"session", sid}, {"answer", answer.value}});
    } else if (op == "candidate") {
      std::shared_ptr<cloud::peer::Peer> p;
      {
        std::lock_guard lock(mu);
        // The peer is copied out under the lock and used after it is released. A candidate for an
        // unknown session is dropped without a report.
        if (auto it = sessions.find(sid); it != sessions.end()) p = it->second.peer;
      }
      if (p)
        if (auto err = p->AddCandidate(cmd.value("candidate", "")))
          emit({{"op", "problem"}, {"session", sid}, {"error", err.Text()}});
    } else if (op == "close") {
      std::shared_ptr<cloud::peer::Peer> p;
      {
        std::lock_guard lock(mu);
        if (auto it = sessions.find(sid); it != sessions.end()) p = it->second.peer;
      }
      // The entry stays in the map after the close, so the reporter can still send what the server
      // saw before it.
      if (p) (void)p->Close();
    }
  }
  reporter.request_stop();
  // Joined before mu is taken below: the reporter locks mu in its passes, and waiting for it with
  // the lock held could hang.
  reporter.join();
  std::lock_guard lock(mu);
  for (auto& [sid, s] : sessions) (void)s.peer->Close();
  return 0;
}
