// Upload throughput of HttpClient into a loopback server against a plain loopback TCP copy of the same
// bytes, and the peak memory of uploads and downloads as the body grows from 64 MiB to 1 GiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "bench/benchutil.hpp"
#include "kit/httputils/client.hpp"
#include "kit/httputils/transport.hpp"
#include "testing/httpclienttest/server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testing_httpclienttest::Exchange;
using testing_httpclienttest::Server;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = 1LL << 30;

// The same 1 MiB block over and over, so the body itself costs no memory.
const std::string& Block() {
  static const std::string b = testing_httpclienttest::Pattern(kMiB);
  return b;
}

class PatternReader final : public kit::Reader {
 public:
  explicit PatternReader(int64_t n) : left_(n) {}
  kit::IoResult Read(std::span<char> buf) override {
    if (left_ == 0) return {0, kit::ErrEOF};
    size_t k = static_cast<size_t>(std::min<int64_t>({left_, static_cast<int64_t>(buf.size()), kMiB - off_}));
    std::memcpy(buf.data(), Block().data() + off_, k);
    off_ = (off_ + static_cast<int64_t>(k)) % kMiB;
    left_ -= static_cast<int64_t>(k);
    return {k, {}};
  }

 private:
  int64_t left_;
  int64_t off_ = 0;
};

// A loopback server whose handler drains uploads and streams downloads of the asked size.
Server& Loopback() {
  static auto* srv = new Server([](Exchange& ex) {
    if (ex.Method() == "POST") {
      int64_t n = ex.Discard();
      ex.Respond(200, {}, std::to_string(n));
      return;
    }
    int64_t n = std::stoll(ex.Target().substr(1));
    ex.WriteHead(200, {}, n);
    for (int64_t sent = 0; sent < n; sent += kMiB)
      if (!ex.Write(std::string_view(Block()).substr(0, static_cast<size_t>(std::min(kMiB, n - sent))))) return;
  });
  return *srv;
}

kit::httputils::HttpClient& Client() {
  static auto* c = [] {
    auto* client = new kit::httputils::HttpClient;
    client->Transport = std::make_shared<kit::httputils::Transport>();
    return client;
  }();
  return *c;
}

double Upload(int64_t n) {
  kit::httputils::Request req;
  req.Method = "POST";
  req.URL = Loopback().URL() + "/upload";
  req.SetBody(std::make_shared<PatternReader>(n), n);
  auto start = Clock::now();
  auto res = Client().Do(req);
  if (res.err) throw std::runtime_error(res.err.Text());
  auto body = kit::ReadAll(*res.value.Body);
  if (body.value != std::to_string(n)) throw std::runtime_error("server drained " + body.value);
  return bench::Seconds(Clock::now() - start);
}

double Download(int64_t n) {
  auto start = Clock::now();
  auto res = Client().Get({}, Loopback().URL() + "/" + std::to_string(n));
  if (res.err) throw std::runtime_error(res.err.Text());
  std::vector<char> buf(256 * 1024);
  int64_t got = 0;
  while (true) {
    auto r = res.value.Body->Read(buf);
    got += static_cast<int64_t>(r.n);
    if (r.err) break;
  }
  if (got != n) throw std::runtime_error("short download");
  return bench::Seconds(Clock::now() - start);
}

void BM_Upload1GiBAgainstTCP(benchmark::State& state) {
  for (auto _ : state) {
    double tcp = bench::PlainTCPCopy(kGiB, Block(), 256 * 1024);
    double client = Upload(kGiB);
    state.SetIterationTime(client);
    state.counters["tcp_MiB_per_s"] = kGiB / kMiB / tcp;
    state.counters["client_MiB_per_s"] = kGiB / kMiB / client;
    state.counters["client_over_tcp_time"] = client / tcp;
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}
BENCHMARK(BM_Upload1GiBAgainstTCP)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Peak resident memory after 64 MiB and then after 1 GiB each way: flat when bodies stream.
void BM_PeakRSSBySize(benchmark::State& state) {
  for (auto _ : state) {
    Upload(64 * kMiB);
    Download(64 * kMiB);
    int64_t small = bench::PeakRSSKiB();
    Upload(kGiB);
    Download(kGiB);
    int64_t large = bench::PeakRSSKiB();
    state.counters["VmHWM_KiB_after_64MiB"] = static_cast<double>(small);
    state.counters["VmHWM_KiB_after_1GiB"] = static_cast<double>(large);
    state.counters["growth_KiB"] = static_cast<double>(large - small);
  }
}
BENCHMARK(BM_PeakRSSBySize)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
