// Large jobs through a cloud print session's SendPrintJob over real WebRTC data
// channels (both peers in this process, over loopback) to the test print
// server, with and without the JOB channel's compression, against a plain
// loopback TCP copy of the same bytes, and the peak memory of each job size.
// Then a small print through the client cache to a print server in another
// process that has just gone and come back, against a first build.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.hpp"
#include "client/nimbra/nimbraapi/clientcache.hpp"
#include "cloud/nimbracloudprint/builder.hpp"
#include "kit/base/io.hpp"
#include "kit/jwt/jwt.hpp"
#include "kit/log/log.hpp"
#include "testing/cloudprintserver/cloudprintserver.hpp"
#include "testing/cloudsignal/cloudsignal.hpp"
#include "testing/foreignpeer/foreignpeer.hpp"
#include "testing/peerpair/peerpair.hpp"

namespace {

namespace ncp = cloud::nimbracloudprint;
constexpr int64_t kMiB = 1 << 20;

struct Shared {
  bench::Documents files{"/tmp/cloudprint_bench_"};
  bench::Summary summary;  // "compressed/512", "plain/512", "tcp/512"; peak RSS of each job size
};

Shared& S() {
  static Shared s;
  return s;
}

// One session to a print server of its own, as the cloud print client makes it.
struct Session {
  explicit Session(bool compress) {
    testing_peerpair::PairOptions po;
    po.setupAnswerer = [this](cloud::peer::Peer& p) { server.Serve(p); };
    auto connected = testing_peerpair::Connect(kit::Context::Background(), po);
    if (connected.err) {
      err = connected.err;
      return;
    }
    pair = connected.value;
    ncp::ClientOpts opts;
    opts.CompressPrintJobs = compress;
    ncp::ClientBuilder b("bench", opts, kit::Context::Background(), "share-token");
    auto s = b.sessionOnPeer(kit::Context::Background(), pair.offerer);
    err = s.err;
    client = s.value;
  }
  testing_cloudprintserver::PrintServer server;
  testing_peerpair::Pair pair;
  std::shared_ptr<ncp::Client> client;
  kit::Error err;
};

void BM_CloudSendPrintJob(benchmark::State& state) {
  const int64_t mib = state.range(0);
  const bool compress = state.range(1) != 0;
  const std::string& path = S().files.Get(mib);
  Session session(compress);
  if (session.err) {
    state.SkipWithError(session.err.Text().c_str());
    return;
  }
  client::api::nimbra::JobParams job;
  job.PrinterName = "https://srv:9164/printers/Bench";
  job.DocumentName = "bench.bin";
  bench::ResetPeakRSS();
  int64_t rssBefore = bench::PeakRSSKiB();
  size_t sent = 0;
  for (auto _ : state) {
    auto file = kit::File::Open(path, O_RDONLY);
    if (file.err) {
      state.SkipWithError(file.err.Text().c_str());
      return;
    }
    job.ID = std::to_string(++sent);
    auto start = std::chrono::steady_clock::now();
    auto res = session.client->SendPrintJob(kit::Context::Background(), job, std::move(file.value), mib * kMiB);
    if (res.err) {
      state.SkipWithError(res.err.Text().c_str());
      return;
    }
    if (!session.server.WaitJobs(sent, std::chrono::seconds(60))) {
      state.SkipWithError("the print server did not receive the whole document");
      return;
    }
    double secs = bench::Seconds(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(secs);
    S().summary.Record(std::string(compress ? "compressed/" : "plain/") + std::to_string(mib), secs);
  }
  int64_t peak = bench::PeakRSSKiB();
  auto& peaks = S().summary.peakKiB;
  peaks[mib] = std::max(peaks[mib], peak);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["rss_before_MiB"] = static_cast<double>(rssBefore) / 1024.0;
  state.SetBytesProcessed(state.iterations() * mib * kMiB);
}

// The same bytes over one data channel of the same stack, with none of the
// session's work (no job details, no pauses, no compression, no drain wait):
// what the session costs on top of the stack.
void BM_RawDataChannelCopy(benchmark::State& state) {
  const int64_t mib = state.range(0);
  auto connected = testing_peerpair::Connect(kit::Context::Background());
  if (connected.err) {
    state.SkipWithError(connected.err.Text().c_str());
    return;
  }
  auto ch = testing_peerpair::OpenChannel(connected.value, "RAW");
  if (ch.err) {
    state.SkipWithError(ch.err.Text().c_str());
    return;
  }
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    int64_t bytes = 0;
  };
  auto count = std::make_shared<Count>();
  ch.value.remote->OnMessage([count](const cloud::peer::Msg& m) {
    std::lock_guard lock(count->mu);
    count->bytes += static_cast<int64_t>(m.Binary().size());
    count->cv.notify_all();
  });
  std::string block(65535, 'x');
  int64_t target = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    target += mib * kMiB;
    for (int64_t left = mib * kMiB; left > 0; left -= static_cast<int64_t>(block.size())) {
      auto piece = std::string_view(block).substr(0, static_cast<size_t>(std::min<int64_t>(left, 65535)));
      if (auto err = ch.value.local->SendBinary(piece)) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
    }
    std::unique_lock lock(count->mu);
    if (!count->cv.wait_for(lock, std::chrono::seconds(60), [&] { return count->bytes >= target; })) {
      state.SkipWithError("the receiver did not get every byte");
      return;
    }
    double secs = bench::Seconds(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(secs);
    S().summary.Record("datachannel/" + std::to_string(mib), secs);
  }
  state.SetBytesProcessed(state.iterations() * mib * kMiB);
}

void BM_PlainTCPCopy(benchmark::State& state) {
  const int64_t mib = state.range(0);
  std::string block(65535, 'x');
  for (auto _ : state) {
    double secs = bench::PlainTCPCopy(mib * kMiB, block);
    state.SetIterationTime(secs);
    S().summary.Record("tcp/" + std::to_string(mib), secs);
  }
  state.SetBytesProcessed(state.iterations() * mib * kMiB);
}

// The print server behind the signalling fixture is a child process (aiortc,
// or our own stack) that can go (in order, closing its sessions as a restarted server does, or
// killed) and come back while the cache holds a session to it.
class ReturningServer {
 public:
  // ours: the print server on our own stack in its own process, in the place of aiortc.
  explicit ReturningServer(bool ours) : ours_(ours) {
    if ((err = Start())) return;
    testing::cloudsignal::Options so;
    so.answerOffer = [this](const std::string& sid, const std::string& offer,
                            const std::vector<cloud::ice::RTCICEServer>&) -> kit::Result<std::string> {
      std::lock_guard lock(mu_);
      if (!server_) return kit::Error::New("no print server");
      return server_->Answer(sid, offer, {});
    };
    so.clientCandidate = [this](const std::string& sid, const std::string& c) {
      std::lock_guard lock(mu_);
      if (server_) server_->AddClientCandidate(sid, c);
    };
    auto sig = testing::cloudsignal::SignalServer::Start(so);
    if ((err = sig.err)) return;
    signal_ = std::move(sig.value);
    Attach();
  }
  ~ReturningServer() {
    std::lock_guard lock(mu_);
    if (server_) server_->OnServerCandidate(nullptr);
    signal_.reset();
    server_.reset();
  }

  // Goes (killed, or in order) and comes back as a new process.
  kit::Error GoAndReturn(bool kill) {
    std::unique_ptr<testing::foreignpeer::PrintServer> old;
    {
      std::lock_guard lock(mu_);
      old = std::move(server_);
    }
    if (kill) old->Kill();
    old.reset();
    if (auto e = Start()) return e;
    Attach();
    return {};
  }

  kit::Result<std::shared_ptr<ncp::Client>> Build() {
    auto o = signal_->ClientOpts();
    o.Timeout = std::chrono::seconds(60);  // the fixture answers inside the offer's request
    o.PeerOptions = cloud::peer::Options{{"127.0.0.1"}, true, false};
    o.Timings = {};  // production's: the answer awaited 10 s
    o.Timings.CandidatePollLimit = std::chrono::seconds(30);
    // As the cloud print client makes its sessions.
    ncp::ClientOpts opts;
    opts.PingAfterUsePeriod = std::chrono::seconds(300);
    opts.CompressPrintJobs = true;
    std::string token = kit::jwt::EncodeBase64URL(R"({"alg":"HS256","srv":"server-7","org":"org-3"})") + "." +
                        kit::jwt::EncodeBase64URL(R"({"sub":"tokenCreation","iat":1700000000})") + ".sig";
    ncp::ClientBuilder b("bench", opts, kit::Context::Background(), token);
    return b.Build(o, {.Host = true, .STUN = true, .TURN = true, .IdleKeepAlive = kit::Duration(-1)});
  }

  size_t Jobs() {
    std::lock_guard lock(mu_);
    return server_ ? server_->Jobs().size() : 0;
  }
  bool WaitJobs(size_t n) {
    std::lock_guard lock(mu_);
    return server_ && server_->WaitJobs(n, std::chrono::seconds(60));
  }

  kit::Error err;

 private:
  kit::Error Start() {
    testing::foreignpeer::Options fo;
    if (ours_) fo.command = testing::foreignpeer::GstCommand("udp");
    auto started = testing::foreignpeer::PrintServer::Start(fo);
    if (started.err) return started.err;
    std::lock_guard lock(mu_);
    server_ = std::move(started.value);
    return {};
  }
  void Attach() {
    std::lock_guard lock(mu_);
    server_->OnServerCandidate(
        [s = signal_.get()](const std::string& sid, const std::string& c) { s->AddServerCandidate(sid, c); });
  }

  const bool ours_;
  std::mutex mu_;
  std::unique_ptr<testing::foreignpeer::PrintServer> server_;
  std::unique_ptr<testing::cloudsignal::SignalServer> signal_;
};

// A session as the client cache holds it.
class Cached final : public client::nimbra::nimbraapi::Client {
 public:
  explicit Cached(std::shared_ptr<ncp::Client> s) : session_(std::move(s)) {}
  kit::Error Close() override { return session_->Close(); }
  kit::Result<client::nimbra::nimbraapi::Printers> GetPrinters(const kit::Context& ctx) override {
    return session_->QueryPrinters(ctx);
  }
  bool IsReady(const kit::Context& ctx) override { return session_->IsReady(ctx); }
  kit::Result<std::vector<client::api::nimbra::Printer>> QueryPrinters(const kit::Context& ctx) override {
    return session_->QueryPrinters(ctx);
  }
  kit::Result<client::api::nimbra::JobResponse> SendPrintJob(const kit::Context& ctx,
                                                             client::api::nimbra::JobParams params,
                                                             std::shared_ptr<kit::Reader> content,
                                                             int64_t length) override {
    return session_->SendPrintJob(ctx, params, content, length);
  }
  kit::Result<client::api::nimbra::ServerInfo> ServerInfo(const kit::Context& ctx) override {
    return session_->ServerInfo(ctx);
  }

 private:
  std::shared_ptr<ncp::Client> session_;
};

// Seconds of each print, by scenario, for the closing lines.
std::map<std::string, std::vector<double>>& ReturnTimes() {
  static std::map<std::string, std::vector<double>> t;
  return t;
}

// One small job through the cache, from the print's start until the server
// holds it whole: after 0, a first build (empty cache); 1, after the server
// went in order (closing its sessions) and came back; 2, after it was killed
// and came back. The server is aiortc (ours 0) or our own stack (ours 1).
void BM_PrintAfterServerReturns(benchmark::State& state) {
  const int how = static_cast<int>(state.range(0));
  const bool ours = state.range(1) != 0;
  std::string name = std::string(ours ? "our stack, " : "aiortc, ") + (how == 0   ? "first build"
                                                                       : how == 1 ? "restarted in order"
                                                                                  : "killed and restarted");
  ReturningServer rs(ours);
  if (rs.err) {
    state.SkipWithError(rs.err.Text().c_str());
    return;
  }
  using Cache = client::nimbra::nimbraapi::ClientCache;
  auto newCache = [&rs] {
    return std::make_unique<Cache>(
        [&rs](const kit::Context&,
              const std::string&) -> kit::Result<std::shared_ptr<client::nimbra::nimbraapi::Client>> {
          auto built = rs.Build();
          if (built.err) return built.err;
          return std::shared_ptr<client::nimbra::nimbraapi::Client>(std::make_shared<Cached>(built.value));
        });
  };
  std::unique_ptr<Cache> cache = newCache();
  const std::string doc(20000, 'p');
  client::api::nimbra::JobParams job;
  job.PrinterName = "https://srv:9164/printers/Office";
  job.DocumentName = "returns.txt";
  auto print = [&]() -> kit::Error {
    auto got = cache->GetOrCreate(kit::Context::Background(), "link");
    if (got.err) return got.err;
    size_t before = rs.Jobs();
    auto sent = got.value->SendPrintJob(kit::Context::Background(), job, std::make_shared<kit::StringReader>(doc),
                                        static_cast<int64_t>(doc.size()));
    if (sent.err) return sent.err;
    if (!rs.WaitJobs(before + 1)) return kit::Error::New("the print server did not receive the job");
    return {};
  };
  int n = 0;
  for (auto _ : state) {
    job.ID = std::to_string(++n);
    state.PauseTiming();
    kit::Error setup;
    if (how == 0) {
      // A cache that has never held a session, beside a server that has all along.
      if (auto old = cache->GetOrCreate(kit::Context::Background(), "link"); !old.err) (void)old.value->Close();
      cache = newCache();
    } else {
      // A session to the server as it was, then the server goes and comes back.
      if (!(setup = print())) setup = rs.GoAndReturn(how == 2);
      // Died a moment ago.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    state.ResumeTiming();
    if (setup) {
      state.SkipWithError(setup.Text().c_str());
      return;
    }
    auto start = std::chrono::steady_clock::now();
    if (auto e = print()) {
      state.SkipWithError(e.Text().c_str());
      return;
    }
    double secs = bench::Seconds(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(secs);
    ReturnTimes()[name].push_back(secs);
  }
}

BENCHMARK(BM_CloudSendPrintJob)
    ->ArgNames({"MiB", "compress"})
    ->Args({64, 1})
    ->Args({64, 0})
    ->Args({512, 1})
    ->Args({512, 0})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintAfterServerReturns)
    ->ArgNames({"after", "ours"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDataChannelCopy)->Arg(64)->Arg(512)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTCPCopy)->Arg(64)->Arg(512)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunQuietly(argc, argv)) return 1;
  const auto& summary = S().summary;
  for (int64_t mib : {64, 512}) {
    summary.PrintRatio(mib, "compressed", "SendPrintJob (compressed)", "tcp", "TCP copy");
    summary.PrintRatio(mib, "plain", "SendPrintJob (plain)", "tcp", "TCP copy");
    summary.PrintRatio(mib, "plain", "SendPrintJob (plain)", "datachannel", "raw data-channel copy");
    summary.PrintRatio(mib, "datachannel", "raw data-channel copy", "tcp", "TCP copy");
  }
  summary.PrintPeaks(64, 512);
  for (auto& [name, times] : ReturnTimes()) {
    std::sort(times.begin(), times.end());
    std::printf("print through the cache, %s: %.0f/%.0f/%.0f ms (min/median/max of %zu)\n", name.c_str(),
                times.front() * 1000, times[times.size() / 2] * 1000, times.back() * 1000, times.size());
  }
  return 0;
}
