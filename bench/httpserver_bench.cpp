// Upload throughput into a kit::httpserver handler that drains the body, against a plain
// loopback TCP copy of the same bytes, and peak memory as the body grows from 64 MiB to 1 GiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "bench/benchutil.hpp"
#include "kit/base/format.hpp"
#include "kit/httpserver/server.hpp"
#include "testing/httptest/client.hpp"
#include "testing/httptest/server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = 1LL << 30;

const std::string& Block() {
  static const std::string b(kMiB, 'x');
  return b;
}

// A server whose handler reads the body in 64 KiB pieces and answers with the count.
testing::httptest::TestServer& Sink() {
  static auto* srv =
      new testing::httptest::TestServer([](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) {
        std::vector<char> buf(64 * 1024);
        for (;;) {
          auto res = r.Body().Read(buf);
          if (res.err) break;
        }
        w.Write(std::to_string(r.Body().BytesRead()));
      });
  return *srv;
}

// Sends the body as one request with Content-Length, or chunked in 1 MiB chunks.
double Upload(int64_t n, bool chunked) {
  auto conn = testing::httptest::RawConn::Dial(Sink().Port(), std::chrono::seconds(60));
  if (conn.err) throw std::runtime_error(conn.err.Text());
  auto& c = *conn.value;
  auto start = Clock::now();
  std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : kit::Sprintf("Content-Length: %d\r\n\r\n", n);
  c.Send(head);
  for (int64_t sent = 0; sent < n; sent += kMiB) {
    std::string_view piece(Block().data(), static_cast<size_t>(std::min(kMiB, n - sent)));
    if (chunked) c.Send(kit::Sprintf("%x\r\n", piece.size()));
    c.Send(piece);
    if (chunked) c.Send("\r\n");
  }
  if (chunked) c.Send("0\r\n\r\n");
  auto resp = c.ReadResponse();
  if (resp.err || resp.value.body != std::to_string(n)) throw std::runtime_error("server drained " + resp.value.body);
  return bench::Seconds(Clock::now() - start);
}

void BM_ServerUpload1GiBAgainstTCP(benchmark::State& state) {
  bool chunked = state.range(0) != 0;
  for (auto _ : state) {
    double tcpTime = bench::PlainTCPCopy(kGiB, Block());
    double server = Upload(kGiB, chunked);
    state.SetIterationTime(server);
    state.counters["tcp_MiB_per_s"] = kGiB / kMiB / tcpTime;
    state.counters["server_MiB_per_s"] = kGiB / kMiB / server;
    state.counters["server_over_tcp_time"] = server / tcpTime;
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}
BENCHMARK(BM_ServerUpload1GiBAgainstTCP)
    ->ArgName("chunked")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Peak resident memory after a 64 MiB and then a 1 GiB upload: flat when bodies stream.
void BM_ServerPeakRSSBySize(benchmark::State& state) {
  for (auto _ : state) {
    Upload(64 * kMiB, false);
    int64_t small = bench::PeakRSSKiB();
    Upload(kGiB, false);
    Upload(kGiB, true);
    int64_t large = bench::PeakRSSKiB();
    state.counters["VmHWM_KiB_after_64MiB"] = static_cast<double>(small);
    state.counters["VmHWM_KiB_after_1GiB"] = static_cast<double>(large);
    state.counters["growth_KiB"] = static_cast<double>(large - small);
  }
}
BENCHMARK(BM_ServerPeakRSSBySize)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
