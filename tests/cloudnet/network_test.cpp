// Cloud print sessions against parts nobody here wrote: a print server on
// aiortc, coturn as STUN and TURN server, a print server that is killed, a
// network that drops everything. Runs in a private network namespace
// (fixed ports, traffic control on lo).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "client/nimbra/nimbraapi/clientcache.hpp"
#include "cloud/nimbracloudprint/builder.hpp"
#include "kit/jwt/jwt.hpp"
#include "testing/cloudprintserver/cloudprintserver.hpp"
#include "testing/cloudsignal/cloudsignal.hpp"
#include "testing/foreignpeer/foreignpeer.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/peerpair/peerpair.hpp"
#include "testing/printserver/multipart_reader.hpp"

namespace cloud::nimbracloudprint {
namespace {

namespace cs = testing::cloudsignal;
namespace fp = testing::foreignpeer;
using testing_cloudprintserver::OfficeJob;
using testing_cloudprintserver::RandomDocument;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const connection::Policy kAll{.Host = true, .STUN = true, .TURN = true, .IdleKeepAlive = kit::Duration(-1)};
const connection::Policy kRelayOnly{.Host = false, .STUN = false, .TURN = true, .IdleKeepAlive = kit::Duration(-1)};

// Characters that a TURN URL must carry escaped.
const char* kTurnUser = "print_user@nimbra";
const char* kTurnPassword = "p@ss/w%rd ok";
constexpr int kTurnPort = 3478;

std::string shareToken() {
  return kit::jwt::EncodeBase64URL(R"({"alg":"HS256","srv":"server-7","org":"org-3"})") + "." +
         kit::jwt::EncodeBase64URL(R"({"sub":"tokenCreation","iat":1700000000})") + ".sig";
}

// The limits bound a hang only: an answer from aiortc on a busy core may take seconds.
ClientOpts fastOpts() {
  ClientOpts o;
  o.RequestTimeout = 60s;
  o.ChunkPause = 0ms;
  return o;
}

kit::Result<api::JobResponse> send(Client& s, const std::string& doc, const std::string& id = "job-1") {
  return s.SendPrintJob(kit::Context::Background(), OfficeJob(id), std::make_shared<kit::StringReader>(doc),
                        static_cast<int64_t>(doc.size()));
}

bool waitFor(const std::function<bool()>& pred, kit::Duration limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A child process of the test, killed when it goes; its output goes to log
// (discarded when empty).
class Process {
 public:
  explicit Process(std::vector<std::string> argv, const std::string& log = "") {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      int out = open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      execvp(args[0], args.data());
      std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Whether it still runs; its exit status when it does not.
  bool Running(std::string* ended = nullptr) {
    int status = 0;
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    if (ended) *ended = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status)) : "was killed";
    pid_ = -1;
    return false;
  }

 private:
  pid_t pid_ = -1;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether a STUN server answers a binding request on 127.0.0.1:port within the wait.
bool stunAnswers(int port, std::chrono::milliseconds wait) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding request, no attributes: type, length, magic cookie, transaction ID.
  unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::mt19937 gen(std::random_device{}());
  for (int i = 8; i < 20; i++) req[i] = static_cast<unsigned char>(gen());
  bool answered = false;
  if (sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof req) {
    pollfd p{fd, POLLIN, 0};
    unsigned char buf[1500];
    auto deadline = Clock::now() + wait;
    while (!answered && Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;  // refused: nothing listens yet
      // A binding success answer to this transaction.
      answered = n >= 20 && buf[0] == 0x01 && buf[1] == 0x01 && std::memcmp(buf + 8, req + 8, 12) == 0;
    }
  }
  close(fd);
  return answered;
}

// coturn on 127.0.0.1 with two long-term users, up once it answers STUN.
struct Turn {
  Turn()
      : log(std::filesystem::temp_directory_path() / ("cloudnet-coturn-" + std::to_string(getpid()) + ".log")),
        process(
            {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
             "--listening-port=" + std::to_string(kTurnPort), "--allow-loopback-peers", "--lt-cred-mech",
             std::string("--user=") + kTurnUser + ":" + kTurnPassword, "--user=server:secret", "--realm=nimbra.test",
             "--no-tls", "--no-dtls", "--no-cli", "--pidfile=/dev/null", "--log-file=stdout"},
            log) {
    std::string ended;
    // A bound on a hang only: it answers within a second even on a busy machine.
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && process.Running(&ended) && !(up = stunAnswers(kTurnPort, 200ms))) {
    }
    if (!up)
      ADD_FAILURE() << "coturn (turnserver) did not answer STUN on 127.0.0.1:" << kTurnPort
                    << (ended.empty() ? " within 60 s" : "; it " + ended) << "; its output:\n"
                    << readFile(log);
  }
  ~Turn() { std::filesystem::remove(log); }
  // Its output so far, for a failure message.
  std::string Output() const { return readFile(log); }

  std::string log;
  Process process;
  bool up = false;
};

// The signalling fixture with the aiortc print server behind it.
struct Foreign {
  // servers go to the client; serverICE to the print server.
  explicit Foreign(std::vector<ice::RTCICEServer> servers = {{{"stun:127.0.0.1:9"}, "", ""}}, fp::Options fo = {},
                   std::vector<ice::RTCICEServer> serverICE = {}) {
    auto started = fp::PrintServer::Start(fo);
    if (started.err) {
      ADD_FAILURE() << started.err.Text();
      return;
    }
    server = std::move(started.value);
    cs::Options so;
    so.iceServers = std::move(servers);
    so.answerOffer = [this, s = server.get(), serverICE](const std::string& sid, const std::string& offer,
                                                         const std::vector<ice::RTCICEServer>&) {
      auto answer = s->Answer(sid, offer, serverICE);
      if (afterAnswer) afterAnswer();
      return answer;
    };
    so.clientCandidate = [s = server.get()](const std::string& sid, const std::string& c) {
      s->AddClientCandidate(sid, c);
    };
    auto sig = cs::SignalServer::Start(so);
    if (sig.err) {
      ADD_FAILURE() << sig.err.Text();
      return;
    }
    signal = std::move(sig.value);
    server->OnServerCandidate(
        [s = signal.get()](const std::string& sid, const std::string& c) { s->AddServerCandidate(sid, c); });
  }
  ~Foreign() {
    if (server) server->OnServerCandidate(nullptr);
    signal.reset();
    server.reset();
  }
  // pollLimit: production's by default, so that a busy machine's slow checks still connect.
  kit::Result<std::shared_ptr<Client>> Build(ClientOpts opts = fastOpts(), connection::Policy policy = kAll,
                                             kit::Duration pollLimit = 30s) {
    auto o = signal->ClientOpts();
    // The fixture answers the offer inside its PUT, after aiortc has made the
    // answer (which it waits for up to 60 s), where the service answers at
    // once and hands the answer out later: the PUT gets the answer's bound,
    // not the 10 s of a request that the service answers at once.
    o.Timeout = 60s;
    o.PeerOptions = peerOptions;
    o.Timings.CandidatePollLimit = pollLimit;
    ClientBuilder b("Nimbra Net Test/1.0", opts, kit::Context::Background(), shareToken());
    return b.Build(o, policy);
  }
  std::string LastSession() const {
    auto offers = signal->Requests(cs::Route::PutOffer);
    return offers.empty() ? "" : offers.back().sessionID;
  }
  // What the two fixtures saw of the last session, for a failure message.
  std::string Describe() const {
    if (!server || !signal) return "no fixture";
    std::string sid = LastSession(), out = "\nsignalling: ";
    if (sid.empty()) return out + "no offer arrived";
    out += "session " + sid + ", client candidates:";
    for (const auto& c : signal->ClientCandidates(sid)) out += "\n  " + c;
    for (const auto& p : signal->Problems()) out += "\nsignalling problem: " + p;
    out += "\naiortc print server: connection states:";
    for (const auto& st : server->States(sid)) out += " " + st;
    out += "; channels open there:";
    for (const auto& l : server->OpenChannels(sid)) out += " " + l;
    for (const auto& p : server->Problems()) out += "\naiortc problem: " + p;
    return out;
  }

  std::unique_ptr<fp::PrintServer> server;
  std::unique_ptr<cs::SignalServer> signal;
  // aiortc speaks ICE over UDP only.
  peer::Options peerOptions{{"127.0.0.1"}, true, false};
  // Runs right after the print server answered an offer (set before Build).
  std::function<void()> afterAnswer;
};

const std::vector<std::string> kLabels = {"SERVERINFO", "TOKEN", "PRINTER", "CAPABILITIES",
                                          "JOBDETAILS", "JOB",   "PING"};

TEST(ForeignStack, SessionRequestsAndJobsPlainAndCompressed) {
  Foreign f;
  ASSERT_TRUE(f.signal);
  auto built = f.Build();
  ASSERT_FALSE(built.err) << built.err.Text() << f.Describe();
  auto& s = *built.value;
  std::string sid = f.LastSession();
  // Every channel has opened on the server's side, not only on ours.
  ASSERT_TRUE(f.server->WaitOpenChannels(sid, kLabels.size()));
  auto open = f.server->OpenChannels(sid);
  std::sort(open.begin(), open.end());
  auto want = kLabels;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(open, want);
  EXPECT_EQ(s.printToken(), "print-token-from-aiortc");

  auto info = s.ServerInfo(kit::Context::Background());
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(info.value.Version, "9.9.9");
  auto printers = s.QueryPrinters(kit::Context::Background());
  ASSERT_FALSE(printers.err) << printers.err.Text();
  ASSERT_EQ(printers.value.size(), 1u);
  EXPECT_EQ(printers.value[0].Name, "Office");

  struct Case {
    const char* name;
    bool compress;
    std::string doc;
  } cases[] = {
      {"plain, several blocks and a short one", false, RandomDocument(300000, 1)},
      {"gzip", true,
       [] {
         std::string text;
         while (text.size() < 400000) text += "Quarterly report, page " + std::to_string(text.size()) + "\n";
         return text;
       }()},
      {"gzip of data it cannot shorten", true, RandomDocument(140000, 2)},
  };
  size_t jobs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.CompressPrintJobs(c.compress);
    auto sent = send(s, c.doc, c.name);
    ASSERT_FALSE(sent.err) << sent.err.Text();
    EXPECT_EQ(sent.value.RememberedToken, "");
    ASSERT_TRUE(f.server->WaitJobs(++jobs));
    auto job = f.server->Jobs().back();
    EXPECT_EQ(job.size, static_cast<int64_t>(c.doc.size()));
    EXPECT_EQ(job.sha256, testing_printserver::Sha256Hex(c.doc));
  }
  auto stats = s.Channels().jobChannel->SentStats();
  EXPECT_LT(stats.CompressedByteCount, stats.ByteCount);

  // Closing tells the server: every channel closes on its side.
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(f.server->WaitClosedChannels(sid, kLabels.size())) << f.server->ClosedChannels(sid).size();
  EXPECT_TRUE(f.server->Problems().empty()) << f.server->Problems()[0];
}

// A session closed while its channels hold messages for a server that has
// stopped answering ends within one stall limit (5 s), however many
// channels hold some: the close waits for acknowledgements only while they come.
TEST(ForeignStack, ACloseWithMessagesForAStoppedServerEndsWithinOneStallLimit) {
  Foreign f;
  ASSERT_TRUE(f.signal);
  auto built = f.Build();
  ASSERT_FALSE(built.err) << built.err.Text() << f.Describe();
  auto& s = *built.value;
  f.server->Stop();
  const std::string block = RandomDocument(65535, 41);
  for (int i = 0; i < 8; i++) ASSERT_FALSE(s.Channels().jobChannel->SendBinary(block));
  ASSERT_FALSE(s.Channels().capabilitiesChannel->SendString("asked of no one"));
  auto start = Clock::now();
  (void)s.Close();
  auto took = Clock::now() - start;
  f.server->Continue();
  std::printf("closed in %.1f s\n", std::chrono::duration<double>(took).count());
  EXPECT_GT(took, 4s);
  EXPECT_LT(took, 8s);
}

// An empty reply (the job details' remembered token) read in either form a
// sender may give it: one empty binary message and the terminator, or the
// terminator alone.
TEST(ForeignStack, EmptyRepliesInEitherForm) {
  for (const char* form : {"message", "terminator"}) {
    SCOPED_TRACE(form);
    Foreign f({{{"stun:127.0.0.1:9"}, "", ""}}, fp::Options{.emptyReply = form});
    ASSERT_TRUE(f.signal);
    auto built = f.Build();
    ASSERT_FALSE(built.err) << built.err.Text() << f.Describe();
    for (int i = 0; i < 2; i++) {
      auto sent = send(*built.value, RandomDocument(1000, 3), "job-" + std::to_string(i));
      ASSERT_FALSE(sent.err) << sent.err.Text();
      EXPECT_EQ(sent.value.RememberedToken, "");
    }
    EXPECT_TRUE(f.server->WaitJobs(2));
    EXPECT_TRUE(built.value->IsReady(kit::Context::Background()));
    (void)built.value->Close();
  }
}

ice::RTCICEServer turnServer(const std::string& user, const std::string& password) {
  return {{"turn:127.0.0.1:" + std::to_string(kTurnPort) + "?transport=udp"}, user, password};
}

// What the client gets: a STUN server that never answers beside the TURN server.
std::vector<ice::RTCICEServer> turnServers(const std::string& password) {
  return {{{"stun:127.0.0.1:9"}, "", ""}, turnServer(kTurnUser, password)};
}

TEST(Relay, ARelayOnlySessionGoesThroughTheTURNServer) {
  Turn turn;
  ASSERT_TRUE(turn.up);
  // A client that takes relays alone drops the server's host candidates too:
  // the server comes through the relay as well.
  // The server's gathering waits out a STUN server that does not answer (5 s)
  // before it answers the offer: it gets the TURN server alone.
  Foreign f(turnServers(kTurnPassword), {}, {turnServer("server", "secret")});
  ASSERT_TRUE(f.signal);
  auto built = f.Build(fastOpts(), kRelayOnly);
  ASSERT_FALSE(built.err) << built.err.Text() << f.Describe() << "\ncoturn:\n" << turn.Output();
  auto local = built.value->Peer()->FindNominatedLocalCandidateStats();
  ASSERT_FALSE(local.err) << local.err.Text();
  EXPECT_EQ(local.value.IceCandidateType, "relay");
  EXPECT_EQ(local.value.ConnProtocol, ice::Protocol::Turn);
  // What the build asks when the stack reports the end of gathering before
  // it has handed over the relay address.
  EXPECT_TRUE(built.value->Peer()->HasLocalRelayCandidate());
  std::string doc = RandomDocument(200000, 4);
  auto sent = send(*built.value, doc);
  ASSERT_FALSE(sent.err) << sent.err.Text();
  ASSERT_TRUE(f.server->WaitJobs(1));
  EXPECT_EQ(f.server->Jobs().back().sha256, testing_printserver::Sha256Hex(doc));
  // Only relayed candidates went to the server.
  for (const auto& c : f.signal->ClientCandidates(f.LastSession()))
    EXPECT_NE(c.find("typ relay"), std::string::npos) << c;
  (void)built.value->Close();
}

TEST(Relay, AWrongTURNCredentialEndsWithAClearError) {
  Turn turn;
  ASSERT_TRUE(turn.up);
  Foreign f(turnServers("not the password"));
  ASSERT_TRUE(f.signal);
  ClientOpts o = fastOpts();
  o.ChannelOpenTimeout = 300s;
  auto start = Clock::now();
  auto built = f.Build(o, kRelayOnly, 10s);
  auto took = Clock::now() - start;
  ASSERT_TRUE(built.err);
  // The fixture's client has a connection time limit, which the text names.
  EXPECT_NE(built.err.Text().find("connection timed out after 60 seconds"), std::string::npos) << built.err.Text();
  EXPECT_NE(built.err.Text().find("TURN server gave no relay address"), std::string::npos) << built.err.Text();
  // coturn refuses within a second, and the attempt ends when the stack's
  // gathering does: neither the candidate poll's limit (10 s here) nor the
  // channel wait (300 s here); the rest of the margin is for a busy machine.
  std::printf("a refused TURN allocation ended the build after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 9s);
}

TEST(Relay, ASessionWithCoturnAsItsSTUNServer) {
  Turn turn;
  ASSERT_TRUE(turn.up);
  Foreign f({{{"stun:127.0.0.1:" + std::to_string(kTurnPort)}, "", ""}});
  ASSERT_TRUE(f.signal);
  auto built = f.Build();
  ASSERT_FALSE(built.err) << built.err.Text() << f.Describe() << "\ncoturn:\n" << turn.Output();
  std::string doc = RandomDocument(70000, 5);
  auto sent = send(*built.value, doc);
  ASSERT_FALSE(sent.err) << sent.err.Text();
  ASSERT_TRUE(f.server->WaitJobs(1));
  EXPECT_EQ(f.server->Jobs().back().sha256, testing_printserver::Sha256Hex(doc));
  (void)built.value->Close();
}

}  // namespace
}  // namespace cloud::nimbracloudprint

namespace cloud::nimbracloudprint {
namespace {

// Loses every packet on lo while it lives (netem where the kernel has it, a
// queue of length 0 elsewhere: both drop silently).
struct TotalLoss {
  TotalLoss() {
    ok = std::system("tc qdisc add dev lo root netem loss 100% 2>/dev/null") == 0 ||
         std::system("tc qdisc add dev lo root pfifo limit 0") == 0;
  }
  ~TotalLoss() {
    if (ok) (void)std::system("tc qdisc del dev lo root");
  }
  bool ok = false;
};

TEST(LongFaults, AKilledPrintServerFailsTheJobInProgressAndANewSessionFollows) {
  Foreign f;
  ASSERT_TRUE(f.signal);
  auto built = f.Build();
  ASSERT_FALSE(built.err) << built.err.Text() << f.Describe();
  auto& s = *built.value;
  std::string doc = RandomDocument(64 << 20, 6);
  kit::Result<api::JobResponse> result;
  Clock::time_point ended;
  std::jthread job([&] {
    result = send(s, doc);
    ended = Clock::now();
  });
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& [label, body] : f.server->Requests())
          if (label == "JOBDETAILS") return true;
        return false;
      },
      10s));
  std::this_thread::sleep_for(200ms);  // some blocks are on their way
  auto killed = Clock::now();
  f.server->Kill();
  job.join();
  ASSERT_TRUE(result.err) << "a job to a killed server was reported sent";
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - killed);
  std::printf("job failed %lld ms after the print server was killed: %s\n", static_cast<long long>(took.count()),
              result.err.Text().c_str());
  // Within the session's ping reply limit (6 s), not the stack's own checks
  // (about 49 s); the rest is for a busy machine.
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(s.IsReady(kit::Context::Background()));

  // The next job gets a new session to a server that is there.
  Foreign g;
  ASSERT_TRUE(g.signal);
  auto again = g.Build();
  ASSERT_FALSE(again.err) << again.err.Text();
  std::string small = RandomDocument(100000, 7);
  ASSERT_FALSE(send(*again.value, small).err);
  ASSERT_TRUE(g.server->WaitJobs(1));
  EXPECT_EQ(g.server->Jobs().back().sha256, testing_printserver::Sha256Hex(small));
}

TEST(LongFaults, ANetworkThatDropsEverythingIsNoticed) {
  Foreign f;
  ASSERT_TRUE(f.signal);
  ClientOpts o = fastOpts();
  auto built = f.Build(o);
  ASSERT_FALSE(built.err) << built.err.Text();
  auto& s = *built.value;
  ASSERT_FALSE(send(s, RandomDocument(1000, 8)).err);
  ASSERT_TRUE(s.IsReady(kit::Context::Background()));
  Clock::time_point start, notReady, disconnected;
  {
    TotalLoss loss;
    ASSERT_TRUE(loss.ok) << "no traffic control on lo";
    start = Clock::now();
    // As the client cache does before each job: ask whether the session is ready.
    while (Clock::now() - start < 90s && (notReady == Clock::time_point{} || disconnected == Clock::time_point{})) {
      if (notReady == Clock::time_point{} && !s.IsReady(kit::Context::Background())) notReady = Clock::now();
      if (disconnected == Clock::time_point{} && !s.Peer()->IsConnected()) disconnected = Clock::now();
      std::this_thread::sleep_for(1s);
    }
  }
  ASSERT_NE(notReady, Clock::time_point{}) << "the session stayed ready through 90 s without a packet";
  auto ms = [&](Clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
  };
  std::printf("no packets: not ready after %lld ms (unanswered ping), peer connection down after %lld ms\n",
              ms(notReady), disconnected == Clock::time_point{} ? -1LL : ms(disconnected));
  // IsReady waits ReadyReplyLimit (3 s) for its ping's answer; the rest is the poll's.
  EXPECT_LT(notReady - start, 12s);
  EXPECT_NE(disconnected, Clock::time_point{}) << "the stack never noticed";

  // With the network back, a new session works.
  auto again = f.Build(o);
  ASSERT_FALSE(again.err) << again.err.Text();
  std::string doc = RandomDocument(100000, 9);
  ASSERT_FALSE(send(*again.value, doc).err);
  ASSERT_TRUE(f.server->WaitJobs(2));
  EXPECT_EQ(f.server->Jobs().back().sha256, testing_printserver::Sha256Hex(doc));
}

}  // namespace
}  // namespace cloud::nimbracloudprint

namespace cloud::nimbracloudprint {
namespace {

const std::vector<std::string> kAllLabels = {"SERVERINFO", "TOKEN", "PRINTER", "CAPABILITIES",
                                             "JOBDETAILS", "JOB",   "PING"};

// One session as the tests' sessionOnPeer makes it: channels created once
// the peer is connected; every channel must open on the server's side.
kit::Error sessionOnPeerOnce(bool withJob) {
  testing_cloudprintserver::PrintServer server;
  testing_peerpair::PairOptions po;
  po.setupAnswerer = [&server](peer::Peer& p) { server.Serve(p); };
  auto pair = testing_peerpair::Connect(kit::Context::Background(), po);
  if (pair.err) return kit::Errorf("connect: %w", pair.err);
  ClientBuilder b("Nimbra Soak/1.0", fastOpts(), kit::Context::Background(), "share-token");
  auto s = b.sessionOnPeer(kit::Context::Background(), pair.value.offerer);
  kit::Error err;
  if (s.err) {
    err = kit::Errorf("session: %w", s.err);
  } else if (!server.WaitChannels(kAllLabels, 10s)) {
    err = kit::Error::New("the server did not see every channel");
  } else if (withJob) {
    std::string doc = RandomDocument(100000, 10);
    if (auto sent = send(*s.value, doc); sent.err)
      err = kit::Errorf("job: %w", sent.err);
    else if (!server.WaitJobs(1) || server.Jobs().back().sha256 != testing_printserver::Sha256Hex(doc))
      err = kit::Error::New("job: the server did not get the document");
  }
  if (s.value) (void)s.value->Close();
  (void)pair.value.answerer->Close();
  return err;
}

// One session through the signalling service and the builder.
kit::Error buildOnce(cs::SignalServer& signal, testing_cloudprintserver::PrintServer& server, bool withJob) {
  ClientBuilder b("Nimbra Soak/1.0", fastOpts(), kit::Context::Background(), shareToken());
  auto s = b.Build(signal.ClientOpts(), kAll);
  if (s.err) return kit::Errorf("build: %w", s.err);
  kit::Error err;
  if (withJob) {
    size_t before = server.Jobs().size();
    std::string doc = RandomDocument(100000, 11);
    if (auto sent = send(*s.value, doc); sent.err)
      err = kit::Errorf("job: %w", sent.err);
    else if (!server.WaitJobs(before + 1) || server.Jobs().back().sha256 != testing_printserver::Sha256Hex(doc))
      err = kit::Error::New("job: the server did not get the document");
  }
  (void)s.value->Close();
  return err;
}

struct Usage {
  size_t threads = 0, fds = 0;
  double rssMiB = 0, heapMiB = 0;
};

size_t entries(const char* dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) n++;
  return n;
}

Usage usage() {
  Usage u;
  u.threads = entries("/proc/self/task");
  u.fds = entries("/proc/self/fd");
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  u.rssMiB = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
  u.heapMiB = static_cast<double>(mallinfo2().uordblks) / (1 << 20);
  return u;
}

TEST(LongLeaks, TwoHundredSessionsLeaveThreadsFilesAndMemoryFlat) {
  for (int i = 0; i < 20; i++) ASSERT_FALSE(sessionOnPeerOnce(false)) << "warm-up " << i;
  // Teardowns handed to our own thread finish in a moment.
  std::this_thread::sleep_for(500ms);
  Usage before = usage();
  constexpr int kSessions = 200;
  for (int i = 0; i < kSessions; i++) ASSERT_FALSE(sessionOnPeerOnce(false)) << "session " << i;
  // The last teardowns' threads end in their own time on a loaded machine; a
  // leaked one never does.
  Usage after = usage();
  for (auto until = Clock::now() + 30s; after.threads > before.threads + 2 && Clock::now() < until; after = usage())
    std::this_thread::sleep_for(100ms);
  std::printf("%d sessions: threads %zu -> %zu, fds %zu -> %zu, RSS %.1f -> %.1f MiB, heap %.1f -> %.1f MiB\n",
              kSessions, before.threads, after.threads, before.fds, after.fds, before.rssMiB, after.rssMiB,
              before.heapMiB, after.heapMiB);
  EXPECT_LE(after.threads, before.threads + 2);
  EXPECT_LE(after.fds, before.fds + 4);
  // Allocator caches and GLib's own tables settle below these.
  EXPECT_LT(after.heapMiB - before.heapMiB, 4.0);
  EXPECT_LT(after.rssMiB - before.rssMiB, 16.0);
}

// Spins while it lives, as other busy programs would.
struct BusyLoad {
  explicit BusyLoad(int n) {
    for (int i = 0; i < n; i++) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (uint64_t x = 0;; x++) asm volatile("" : "+r"(x));
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~BusyLoad() {
    for (pid_t p : pids) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  std::vector<pid_t> pids;
};

// The signalling fixture with its print server, letting go of each server
// peer once its client has closed it, so that what the soak holds is the client's.
struct Cloud {
  Cloud() {
    cs::Options so;
    so.releaseClosedPeers = true;
    auto sig = cs::SignalServer::Start(so);
    EXPECT_FALSE(sig.err) << sig.err.Text();
    signal = std::move(sig.value);
    signal->OnServerPeer([this](const std::shared_ptr<peer::Peer>& p, const std::string&) { server.Serve(*p); });
  }
  testing_cloudprintserver::PrintServer server;
  std::unique_ptr<cs::SignalServer> signal;
};

TEST(LongSoak, FiveHundredSetUpsAndAHundredJobsOnABusyMachine) {
  auto cloud = std::make_unique<Cloud>();
  ASSERT_TRUE(cloud->signal);

  BusyLoad load(6);
  constexpr int kSetUps = 500, kJobs = 100, kWarmUp = 20;
  std::map<std::string, int> failures;
  int runs = 0;
  Usage before;
  auto start = Clock::now();
  for (int i = 0; i < kSetUps + kWarmUp; i++) {
    if (i == kWarmUp) {
      std::this_thread::sleep_for(500ms);
      before = usage();
    }
    bool viaBuilder = i % 2 == 1;
    // Every fifth set-up sends a job; five is odd, so they alternate between the two ways in.
    bool withJob = i % (kSetUps / kJobs) == 0;
    kit::Error err = viaBuilder ? buildOnce(*cloud->signal, cloud->server, withJob) : sessionOnPeerOnce(withJob);
    runs++;
    if (err) {
      failures[std::string(viaBuilder ? "builder: " : "sessionOnPeer: ") + err.Text()]++;
      std::printf("set-up %d failed: %s\n", i, err.Text().c_str());
    }
  }
  // Peers the fixture lets go close on its own task; a leaked one never does.
  Usage after = usage();
  for (auto until = Clock::now() + 30s; after.threads > before.threads + 2 && Clock::now() < until; after = usage())
    std::this_thread::sleep_for(100ms);
  std::printf("%d set-ups: threads %zu -> %zu, fds %zu -> %zu, RSS %.1f -> %.1f MiB, heap %.1f -> %.1f MiB\n", kSetUps,
              before.threads, after.threads, before.fds, after.fds, before.rssMiB, after.rssMiB, before.heapMiB,
              after.heapMiB);
  EXPECT_LE(after.threads, before.threads + 2);
  EXPECT_LE(after.fds, before.fds + 4);
  EXPECT_LT(after.heapMiB - before.heapMiB, 8.0);
  EXPECT_LT(after.rssMiB - before.rssMiB, 32.0);
  int failed = 0;
  for (const auto& [what, n] : failures) failed += n;
  std::printf(
      "%d set-ups (half through sessionOnPeer, half through the builder), %d jobs, 6 busy processes: "
      "%d failures in %.0f s\n",
      runs, kJobs, failed, std::chrono::duration<double>(Clock::now() - start).count());
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace cloud::nimbracloudprint

namespace cloud::nimbracloudprint {
namespace {

// Print servers that die, hang or are cut off, each noticed within seconds
// with "peer connection failed", whatever carries the connection. The rows of
// one test run side by side, each with a print server of its own.
enum class Carrier { UDP, TCP, TURN };
enum class Fault { Kill, Stop, Cut };

const char* carrierName(Carrier c) { return c == Carrier::UDP ? "UDP" : c == Carrier::TCP ? "ICE-TCP" : "TURN"; }
const char* faultName(Fault f) { return f == Fault::Kill ? "killed" : f == Fault::Stop ? "stopped" : "cut off"; }

// Generous for a loaded machine, and still seconds, not the 49 s of the
// stack's own checks nor the 120 s of a reply wait.
constexpr auto kNoticeBound = 20s;

// A print server on a carrier: aiortc over UDP (directly or through coturn),
// ours over ICE-TCP.
std::unique_ptr<Foreign> rig(Carrier c, fp::Options fo = {}) {
  std::unique_ptr<Foreign> f;
  if (c == Carrier::TURN) {
    f = std::make_unique<Foreign>(turnServers(kTurnPassword), fo,
                                  std::vector<ice::RTCICEServer>{turnServer("server", "secret")});
  } else {
    if (c == Carrier::TCP && fo.command.empty()) fo.command = fp::GstCommand("tcp");
    f = std::make_unique<Foreign>(std::vector<ice::RTCICEServer>{{{"stun:127.0.0.1:9"}, "", ""}}, fo);
    if (c == Carrier::TCP) f->peerOptions = peer::Options{{"127.0.0.1"}, false, true};
  }
  return f;
}

connection::Policy policyFor(Carrier c) { return c == Carrier::TURN ? kRelayOnly : kAll; }

struct Outcome {
  std::string setup;  // empty: the row got as far as its fault
  kit::Error err;
  Clock::duration took{};
  bool readyAfter = true;
  Clock::duration jobTook{};  // between jobs: the job sent to the stale session all the same
};

void fault(Foreign& f, Fault what) {
  if (what == Fault::Kill) f.server->Kill();
  if (what == Fault::Stop) f.server->Stop();
}

bool jobDetailsArrived(const Foreign& f) {
  for (const auto& [label, body] : f.server->Requests())
    if (label == "JOBDETAILS") return true;
  return false;
}

// A job in progress when the fault strikes: how long until it fails. With
// cut set, the fault is the caller's: the row waits at the barrier for it.
Outcome midJob(Carrier c, Fault what, std::function<Clock::time_point()> cut = {}, std::function<void()> ready = {}) {
  Outcome o;
  auto f = rig(c);
  if (!f->signal) return {.setup = "no fixture"};
  auto built = f->Build(fastOpts(), policyFor(c));
  if (ready) ready();
  if (built.err) return {.setup = "build: " + built.err.Text() + f->Describe()};
  // Our stack streams an order of magnitude faster than aiortc.
  std::string doc = RandomDocument(c == Carrier::TCP ? (96u << 20) : (32u << 20), 6);
  kit::Result<api::JobResponse> result;
  Clock::time_point ended;
  std::jthread job([&] {
    result = send(*built.value, doc);
    ended = Clock::now();
  });
  if (!waitFor([&] { return jobDetailsArrived(*f); }, 30s)) {
    job.join();
    return {.setup = "the job details never arrived"};
  }
  Clock::time_point struck = Clock::now();
  if (cut)
    struck = cut();
  else
    fault(*f, what);
  job.join();
  if (!result.err) return {.setup = "the job was sent in full before the fault"};
  o.err = result.err;
  o.took = ended - struck;
  o.readyAfter = built.value->IsReady(kit::Context::Background());
  (void)built.value->Close();
  return o;
}

// The fault strikes between two jobs; a moment later the next job goes as
// the client cache sends it: on the cached session when IsReady passes it,
// else (the session closed) on a new one, which the dead server cannot give.
// How long until the job fails.
Outcome betweenJobs(Carrier c, Fault what, std::function<Clock::time_point()> cut = {},
                    std::function<void()> ready = {}) {
  Outcome o;
  auto f = rig(c);
  if (!f->signal) return {.setup = "no fixture"};
  auto built = f->Build(fastOpts(), policyFor(c));
  auto sent = built.err ? kit::Result<api::JobResponse>{} : send(*built.value, RandomDocument(100000, 12));
  if (ready) ready();
  if (built.err) return {.setup = "build: " + built.err.Text() + f->Describe()};
  if (sent.err) return {.setup = "first job: " + sent.err.Text()};
  if (cut)
    cut();
  else
    fault(*f, what);
  std::this_thread::sleep_for(1s);  // died a moment ago
  auto start = Clock::now();
  o.readyAfter = built.value->IsReady(kit::Context::Background());
  // As the cache does with a stale session: close it before making another.
  if (!o.readyAfter) (void)built.value->Close();
  // A job that goes to it all the same fails at once.
  auto sending = Clock::now();
  o.err = send(*built.value, RandomDocument(1000, 13)).err;
  o.jobTook = Clock::now() - sending;
  o.took = Clock::now() - start;
  (void)built.value->Close();
  return o;
}

struct Row {
  std::string name;
  std::function<Outcome()> run;
  std::string wantErr;  // a part of the job's error
};

void runRows(std::vector<Row>& rows) {
  std::vector<Outcome> got(rows.size());
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < rows.size(); i++) tasks.emplace_back([&, i] { got[i] = rows[i].run(); });
  }
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].name);
    const Outcome& o = got[i];
    EXPECT_TRUE(o.setup.empty()) << o.setup;
    if (!o.setup.empty()) continue;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.took).count();
    std::printf("%-40s %6lld ms (ready: %d, a job after it: %lld ms)  %s\n", rows[i].name.c_str(),
                static_cast<long long>(ms), o.readyAfter,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(o.jobTook).count()),
                o.err ? o.err.Text().c_str() : "no error");
    EXPECT_FALSE(o.readyAfter);
    EXPECT_TRUE(o.err);
    EXPECT_NE(o.err.Text().find(rows[i].wantErr), std::string::npos) << o.err.Text();
    EXPECT_LT(o.took, kNoticeBound);
  }
}

TEST(LongFaults, KilledAndStoppedServersAreNoticedWithinSeconds) {
  Turn turn;
  ASSERT_TRUE(turn.up);
  std::vector<Row> rows;
  for (Fault what : {Fault::Kill, Fault::Stop}) {
    for (Carrier c : {Carrier::UDP, Carrier::TCP, Carrier::TURN}) {
      rows.push_back({std::string("mid-job, ") + faultName(what) + ", " + carrierName(c),
                      [c, what] { return midJob(c, what); }, "peer connection failed"});
      // Refused before any byte goes: the session is down.
      rows.push_back({std::string("between jobs, ") + faultName(what) + ", " + carrierName(c),
                      [c, what] { return betweenJobs(c, what); }, "connection is down"});
    }
  }
  runRows(rows);
}

// Lets n parties through once all have arrived (or the wait bound passed:
// a row that never gets there must not hold the others for ever).
class Barrier {
 public:
  explicit Barrier(int n) : n_(n) {}
  void Arrive() {
    std::unique_lock lock(mu_);
    if (++arrived_ >= n_) cv_.notify_all();
    cv_.wait_for(lock, 180s, [&] { return arrived_ >= n_; });
    arrived_ = std::max(arrived_, n_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_, arrived_ = 0;
};

TEST(LongFaults, ACutOffServerIsNoticedWithinSeconds) {
  // One loss for every row: every row gets ready (a session, a first job),
  // the mid-job rows start their jobs, then lo drops everything.
  constexpr int kRows = 4;
  auto ready = std::make_shared<Barrier>(kRows);
  auto atFault = std::make_shared<Barrier>(kRows);
  std::once_flag once;
  Clock::time_point struck;
  std::unique_ptr<TotalLoss> loss;
  auto cut = [&, atFault]() -> Clock::time_point {
    atFault->Arrive();
    std::call_once(once, [&] {
      loss = std::make_unique<TotalLoss>();
      struck = Clock::now();
    });
    return struck;
  };
  auto arrive = [ready] { ready->Arrive(); };
  std::vector<Row> rows;
  for (Carrier c : {Carrier::UDP, Carrier::TCP}) {
    rows.push_back({std::string("mid-job, cut off, ") + carrierName(c),
                    [c, cut, arrive] { return midJob(c, Fault::Cut, cut, arrive); }, "peer connection failed"});
    rows.push_back({std::string("between jobs, cut off, ") + carrierName(c),
                    [c, cut, arrive] { return betweenJobs(c, Fault::Cut, cut, arrive); }, "connection is down"});
  }
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
  runRows(rows);
  ASSERT_TRUE(loss && loss->ok) << "no traffic control on lo";
}

TEST(LongFaults, AServerThatGoesDuringTheBuildEndsItWithTheFirstCause) {
  struct Case {
    const char* name;
    std::string wantErr;
  } cases[] = {
      // The fixture's client has a request time limit, which the text names.
      {"killed right after it answered the offer", "connection timed out after 60 seconds"},
      {"killed during the token exchange", "peer connection failed"},
  };
  std::vector<Outcome> got(2);
  {
    std::jthread whileConnecting([&] {
      auto f = rig(Carrier::UDP);
      if (!f->signal) return;
      f->afterAnswer = [s = f->server.get()] { s->Kill(); };
      auto start = Clock::now();
      got[0].err = f->Build().err;
      got[0].took = Clock::now() - start;
      got[0].readyAfter = false;
    });
    std::jthread whileBuilding([&] {
      auto f = rig(Carrier::TCP, fp::Options{.command = {fp::GstCommand("tcp")[0], "--transport=tcp", "--slow-token"}});
      if (!f->signal) return;
      kit::Result<std::shared_ptr<Client>> built;
      std::jthread build([&] { built = f->Build(); });
      bool asked = waitFor(
          [&] {
            for (const auto& [label, body] : f->server->Requests())
              if (label == "TOKEN") return true;
            return false;
          },
          60s);
      auto struck = Clock::now();
      f->server->Kill();
      build.join();
      if (!asked) got[1].setup = "the token exchange never began";
      got[1].err = built.err;
      got[1].took = Clock::now() - struck;
      got[1].readyAfter = built.value && built.value->IsReady(kit::Context::Background());
    });
  }
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(got[i].setup.empty()) << got[i].setup;
    std::printf("%-45s %6lld ms  %s\n", cases[i].name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(got[i].took).count()),
                got[i].err ? got[i].err.Text().c_str() : "no error");
    ASSERT_TRUE(got[i].err) << "Build gave a session";
    EXPECT_NE(got[i].err.Text().find(cases[i].wantErr), std::string::npos) << got[i].err.Text();
    EXPECT_FALSE(got[i].readyAfter);
  }
  // The candidate poll's 30 s bound the first (the stack gives up on its
  // checks first), the reply limit the second: seconds, not 120 s.
  EXPECT_LT(got[0].took, 45s);
  EXPECT_LT(got[1].took, kNoticeBound);
}

// lo carries rate (tc's units, "1mbit") while it lives, both ways together,
// with an Ethernet MTU and a short queue. Both directions wait in the one
// queue, so the round trip is up to twice its delay: aiortc gives each ICE
// consent check half a second and closes after six unanswered in a row, so a
// longer queue would end its sessions after 30 s, whatever SCTP does. With
// lo's own MTU (64 KiB) the bucket would have to take a whole such packet,
// and a second of queue with it.
struct SlowLink {
  explicit SlowLink(const std::string& rate) {
    ok = std::system("ip link set dev lo mtu 1500") == 0 &&
         std::system(("tc qdisc add dev lo root tbf rate " + rate + " burst 4kb latency 100ms").c_str()) == 0;
  }
  ~SlowLink() {
    (void)std::system("tc qdisc del dev lo root 2>/dev/null");
    (void)std::system("ip link set dev lo mtu 65536");
  }
  bool ok = false;
};

// A job reported sent is whole at the server, even on an uplink so slow that
// most of a megabyte is still inside the stack when the last block has left
// the channel's buffer, and the session is closed the moment it returns.
TEST(LongFaults, AJobReportedSentOnASlowUplinkIsWholeAtTheServerThoughClosedAtOnce) {
  const std::string doc = RandomDocument(4u << 20, 21);
  for (Carrier c : {Carrier::UDP, Carrier::TCP}) {
    SCOPED_TRACE(carrierName(c));
    auto f = rig(c);
    ASSERT_TRUE(f->signal);
    auto built = f->Build(fastOpts(), policyFor(c));
    ASSERT_FALSE(built.err) << built.err.Text() << f->Describe();
    std::string sid = f->LastSession();
    kit::Result<api::JobResponse> sent;
    Clock::duration sending{}, closing{};
    int64_t atReturn = 0;
    {
      SlowLink link("1mbit");
      ASSERT_TRUE(link.ok) << "no traffic control on lo";
      auto start = Clock::now();
      sent = send(*built.value, doc);
      sending = Clock::now() - start;
      atReturn = f->server->ReceivedBytes(sid);
      start = Clock::now();
      (void)built.value->Close();
      closing = Clock::now() - start;
    }
    ASSERT_FALSE(sent.err) << sent.err.Text();
    // The server's report of what it holds comes through its own output a moment later.
    bool whole = f->server->WaitJobs(1, 30s);
    std::printf(
        "%s: 4 MiB at 1 Mbit/s reported sent after %.1f s (the server had %.2f MiB then), closed in %.1f s; "
        "the server holds %.2f MiB\n",
        carrierName(c), std::chrono::duration<double>(sending).count(), atReturn / 1048576.0,
        std::chrono::duration<double>(closing).count(), f->server->ReceivedBytes(sid) / 1048576.0);
    EXPECT_TRUE(whole) << "the server holds " << f->server->ReceivedBytes(sid) << " of " << doc.size() << " bytes";
    if (!whole) continue;
    auto jobs = f->server->Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].size, static_cast<int64_t>(doc.size()));
    EXPECT_EQ(jobs[0].sha256, testing_printserver::Sha256Hex(doc));
    // Once: nothing beyond the document came after it.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(f->server->ReceivedBytes(sid), static_cast<int64_t>(doc.size()));
  }
}

// A peer closed while its channels still hold a megabyte and more lets it
// all go out first, however long the slow uplink takes, before it stops.
TEST(LongFaults, AClosedPeerLetsWhatItsChannelsHoldGoOutFirst) {
  auto pair = testing_peerpair::Connect(kit::Context::Background());
  ASSERT_FALSE(pair.err) << pair.err.Text();
  auto ch = testing_peerpair::OpenChannel(pair.value, "JOB");
  ASSERT_FALSE(ch.err) << ch.err.Text();
  auto got = std::make_shared<std::atomic<int64_t>>(0);
  ch.value.remote->OnMessage([got](const peer::Msg& m) { got->fetch_add(static_cast<int64_t>(m.Binary().size())); });
  const std::string block = RandomDocument(65535, 31);
  constexpr int kBlocks = 24;  // 1.5 MiB: 12 s at 1 Mbit/s, well past the close's linger
  Clock::duration closing{};
  {
    SlowLink link("1mbit");
    ASSERT_TRUE(link.ok) << "no traffic control on lo";
    for (int i = 0; i < kBlocks; i++) ASSERT_FALSE(ch.value.local->SendBinary(block));
    auto start = Clock::now();
    EXPECT_FALSE(pair.value.offerer->Close());
    closing = Clock::now() - start;
  }
  const int64_t want = int64_t{kBlocks} * static_cast<int64_t>(block.size());
  bool whole = waitFor([&] { return got->load() >= want; }, 10s);
  std::printf("closed with 1.5 MiB in its channel in %.1f s; the remote side holds %.2f MiB\n",
              std::chrono::duration<double>(closing).count(), got->load() / 1048576.0);
  EXPECT_TRUE(whole);
  EXPECT_EQ(got->load(), want);
}

// A print server that dies the moment the connection is up, before a
// channel opens, fails the build within the session's reply limit of the
// connection, not after a close's linger on top of it.
TEST(LongFaults, AServerThatDiesAsTheConnectionComesUpFailsTheBuildWithinSeconds) {
  for (int run = 0; run < 3; run++) {
    SCOPED_TRACE(run);
    auto f = rig(Carrier::UDP, fp::Options{.args = {"--die-when-connected"}});
    ASSERT_TRUE(f->signal);
    kit::Result<std::shared_ptr<Client>> built;
    std::jthread build([&] { built = f->Build(); });
    bool up = waitFor(
        [&] {
          std::string sid = f->LastSession();
          if (sid.empty()) return false;
          auto states = f->server->States(sid);
          return std::find(states.begin(), states.end(), "connected") != states.end();
        },
        60s);
    auto died = Clock::now();
    build.join();
    auto took = Clock::now() - died;
    ASSERT_TRUE(up) << "the connection never came up" << f->Describe();
    std::printf("the build failed %.1f s after the connection came up: %s\n",
                std::chrono::duration<double>(took).count(), built.err ? built.err.Text().c_str() : "no error");
    ASSERT_TRUE(built.err) << "Build gave a session";
    EXPECT_NE(built.err.Text().find("connection did not get established"), std::string::npos) << built.err.Text();
    // The reply limit (6 s) and a margin for a busy machine.
    EXPECT_LT(took, 8s);
  }
}

}  // namespace
}  // namespace cloud::nimbracloudprint

namespace cloud::nimbracloudprint {
namespace {

// A session as the client cache holds it.
class Cached final : public ::client::nimbra::nimbraapi::Client {
 public:
  explicit Cached(std::shared_ptr<nimbracloudprint::Client> s) : session(std::move(s)) {}
  kit::Error Close() override { return session->Close(); }
  kit::Result<::client::nimbra::nimbraapi::Printers> GetPrinters(const kit::Context& ctx) override {
    return session->QueryPrinters(ctx);
  }
  bool IsReady(const kit::Context& ctx) override { return session->IsReady(ctx); }
  kit::Result<std::vector<api::Printer>> QueryPrinters(const kit::Context& ctx) override {
    return session->QueryPrinters(ctx);
  }
  kit::Result<api::JobResponse> SendPrintJob(const kit::Context& ctx, api::JobParams params,
                                             std::shared_ptr<kit::Reader> content, int64_t length) override {
    return session->SendPrintJob(ctx, params, content, length);
  }
  kit::Result<api::ServerInfo> ServerInfo(const kit::Context& ctx) override { return session->ServerInfo(ctx); }

  const std::shared_ptr<nimbracloudprint::Client> session;
};

// The server ends the session (aiortc aborts the association and closes
// DTLS; ours resets every channel) while the session is idle: the session
// stops being ready on the stack's word, before anything asks, and the next
// print through the cache goes on a new session without a ping to the old one.
TEST(ForeignStack, AServerThatClosesItsSessionEndsItAndTheNextPrintBuildsAnother) {
  for (Carrier c : {Carrier::UDP, Carrier::TCP}) {
    SCOPED_TRACE(std::string(carrierName(c)) + (c == Carrier::UDP ? " (aiortc)" : " (ours)"));
    auto f = rig(c);
    ASSERT_TRUE(f->signal);
    testing_logcapture::LogCapture logs;
    ::client::nimbra::nimbraapi::ClientCache cache(
        [&](const kit::Context&,
            const std::string&) -> kit::Result<std::shared_ptr<::client::nimbra::nimbraapi::Client>> {
          auto built = f->Build();
          if (built.err) return built.err;
          return std::shared_ptr<::client::nimbra::nimbraapi::Client>(std::make_shared<Cached>(built.value));
        });
    auto first = cache.GetOrCreate(kit::Context::Background(), "link");
    ASSERT_FALSE(first.err) << first.err.Text() << f->Describe();
    auto session = static_cast<Cached&>(*first.value).session;
    std::string doc = RandomDocument(20000, 21);
    ASSERT_FALSE(send(*session, doc).err);
    ASSERT_TRUE(f->server->WaitJobs(1));

    f->server->Close(f->LastSession());
    // The stack's own checks would take some 50 s to give the connection up.
    ASSERT_TRUE(waitFor([&] { return !session->ready() || session->failed(); }, kNoticeBound))
        << "the session stayed ready after its server closed it" << f->Describe();
    EXPECT_FALSE(session->IsReady(kit::Context::Background()));

    size_t offers = f->signal->Count(cs::Route::PutOffer);
    auto next = cache.GetOrCreate(kit::Context::Background(), "link");
    ASSERT_FALSE(next.err) << next.err.Text() << f->Describe();
    EXPECT_NE(next.value, first.value);
    EXPECT_EQ(f->signal->Count(cs::Route::PutOffer), offers + 1);
    EXPECT_EQ(logs.Count("No answer to ping from server, marking client as not-ready."), 0u);
    std::string again = RandomDocument(20000, 22);
    auto sent =
        next.value->SendPrintJob(kit::Context::Background(), OfficeJob("job-2"),
                                 std::make_shared<kit::StringReader>(again), static_cast<int64_t>(again.size()));
    ASSERT_FALSE(sent.err) << sent.err.Text();
    ASSERT_TRUE(f->server->WaitJobs(2));
    EXPECT_EQ(f->server->Jobs().back().sha256, testing_printserver::Sha256Hex(again));
    (void)next.value->Close();
  }
}

}  // namespace
}  // namespace cloud::nimbracloudprint

namespace cloud::nimbracloudprint {
namespace {

constexpr std::string_view kRefusedLog = "Server's address refuses datagrams, marking client as not-ready.";
constexpr std::string_view kNoAnswerLog = "No answer to ping from server, marking client as not-ready.";

// A server process that is gone leaves its port closed, and its host says
// so to the next datagram: IsReady gives the session up on that, not on its
// ping's limit. A server that hangs still holds its port: only the ping's
// limit tells, and the probe must not take it for gone. Over ICE-TCP the
// stack reports the closed connection itself.
TEST(ForeignStack, AKilledServersRefusalEndsTheReadinessCheckAndAHungOneWaitsForThePing) {
  struct Case {
    const char* name;
    Carrier carrier;
    Fault fault;
    std::vector<std::string> command;  // empty: aiortc
    std::string_view wantLog, notLog;
  };
  const std::vector<Case> cases = {
      {"aiortc killed", Carrier::UDP, Fault::Kill, {}, kRefusedLog, kNoAnswerLog},
      {"ours over UDP killed", Carrier::UDP, Fault::Kill, fp::GstCommand("udp"), kRefusedLog, kNoAnswerLog},
      {"aiortc stopped", Carrier::UDP, Fault::Stop, {}, kNoAnswerLog, kRefusedLog},
      {"ours over ICE-TCP killed", Carrier::TCP, Fault::Kill, {}, "", kRefusedLog},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fp::Options fo;
    fo.command = c.command;
    auto f = rig(c.carrier, fo);
    ASSERT_TRUE(f->signal);
    testing_logcapture::LogCapture logs;  // the session logs where the log went when it was built
    auto built = f->Build();
    ASSERT_FALSE(built.err) << built.err.Text() << f->Describe();
    auto& s = *built.value;
    ASSERT_FALSE(send(s, RandomDocument(20000, 31)).err);
    ASSERT_TRUE(f->server->WaitJobs(1));
    // A live server's socket takes the probe: asked often, the session stays ready.
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(s.IsReady(kit::Context::Background())) << i;
    }
    fault(*f, c.fault);
    std::this_thread::sleep_for(1s);  // went a moment ago
    EXPECT_FALSE(s.IsReady(kit::Context::Background()));
    EXPECT_TRUE(s.failed());
    if (!c.wantLog.empty()) {
      EXPECT_EQ(logs.Count(std::string(c.wantLog)), 1u);
    }
    EXPECT_EQ(logs.Count(std::string(c.notLog)), 0u);
    if (c.fault == Fault::Stop) f->server->Continue();
    (void)s.Close();
  }
}

// A job in progress when aiortc is killed: the liveness ping that the
// server's silence brings is refused by its host, and the job ends on that.
TEST(ForeignStack, AJobInProgressEndsOnTheKilledServersRefusal) {
  testing_logcapture::LogCapture logs;
  Outcome o = midJob(Carrier::UDP, Fault::Kill);
  ASSERT_TRUE(o.setup.empty()) << o.setup;
  ASSERT_TRUE(o.err);
  EXPECT_NE(o.err.Text().find("peer connection failed"), std::string::npos) << o.err.Text();
  EXPECT_EQ(logs.Count(std::string(kRefusedLog)), 1u);
  EXPECT_EQ(logs.Count(std::string(kNoAnswerLog)), 0u);
}

}  // namespace
}  // namespace cloud::nimbracloudprint
