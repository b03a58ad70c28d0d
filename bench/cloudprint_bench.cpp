// Large jobs through a cloud print session's SendPrintJob over real WebRTC data
// channels (both peers in this process, over loopback) to the test print
// server, with and without the JOB channel's compression, against a plain
// loopback TCP copy of the same bytes, and the peak memory of each job size.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstdlib>

#include "bench/benchutil.hpp"
#include "cloud/nimbracloudprint/builder.hpp"
#include "kit/base/io.hpp"
#include "kit/log/log.hpp"
#include "testing/cloudprintserver/cloudprintserver.hpp"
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

BENCHMARK(BM_CloudSendPrintJob)
    ->ArgNames({"MiB", "compress"})
    ->Args({64, 1})
    ->Args({64, 0})
    ->Args({512, 1})
    ->Args({512, 0})
    ->Iterations(2)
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
  return 0;
}
