// Upload throughput into a kit::httpserver handler that drains the body, against a plain
// loopback TCP copy of the same bytes, peak memory as the body grows from 64 MiB to 1 GiB,
// and the resident memory of a server process across rounds of connection floods.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.hpp"
#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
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

// The flood server: a server with the listener's options (the defaults) whose
// handler reads the body; it announces "port pid" on descriptor 3.
int ServeFloods() {
  kit::httpserver::ServerOptions o;
  o.errorLog = [](const std::string&) {};
  o.handler = [](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) {
    auto all = kit::ReadAll(r.Body());
    w.Write(all.err ? "broken" : "read " + std::to_string(all.value.size()));
  };
  kit::httpserver::Server srv(std::move(o));
  if (srv.Listen()) return 1;
  std::string line = kit::Sprintf("%d %d\n", srv.Port(), static_cast<int>(getpid()));
  if (write(3, line.data(), line.size()) < 0) return 1;
  close(3);
  (void)srv.Serve();
  return 0;
}

int64_t ProcField(int pid, const std::string& field) {
  std::ifstream in(kit::Sprintf("/proc/%d/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

using Conns = std::vector<std::unique_ptr<testing::httptest::RawConn>>;

Conns Dial(int port, int n, const std::string& head) {
  Conns out;
  for (int i = 0; i < n; ++i) {
    auto c = testing::httptest::RawConn::Dial(port, std::chrono::seconds(20));
    if (!c.Ok()) throw std::runtime_error("dial: " + c.err.Text());
    (void)c.value->Send(head);
    out.push_back(std::move(c.value));
  }
  return out;
}

// One round of the floods, one after the other: idle partial requests,
// keep-alive connections, trickling bodies, uploads at 70 KiB/s. Returns the
// most threads the server had at once.
int64_t FloodRound(int port, int pid) {
  using namespace std::chrono_literals;
  int64_t threads = 0;
  auto sample = [&] { threads = std::max(threads, ProcField(pid, "Threads")); };
  {
    Conns idle = Dial(port, 3000, "POST /ipp/print HTTP/1.1\r\nHost: x\r\n");
    sample();
    std::this_thread::sleep_for(2s);
  }
  {
    Conns kept = Dial(port, 260, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    for (auto& c : kept) (void)c->ReadResponse();
    sample();
    std::this_thread::sleep_for(1s);
  }
  {
    Conns trickling = Dial(port, 300, "POST /ipp/print HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    for (int step = 0; step < 15; ++step) {
      for (auto& c : trickling) (void)c->Send("x");
      sample();
      std::this_thread::sleep_for(200ms);
    }
  }
  {
    constexpr int kSteps = 30;
    constexpr size_t kPiece = 7 * 1024;  // every 100 ms: 70 KiB/s
    Conns uploads = Dial(port, 260, kit::Sprintf("POST /ipp/print HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n",
                                                 kSteps * kPiece));
    std::string piece(kPiece, 'd');
    for (int step = 0; step < kSteps; ++step) {
      for (auto& c : uploads) (void)c->Send(piece);
      sample();
      std::this_thread::sleep_for(100ms);
    }
    for (auto& c : uploads) (void)c->ReadResponse();
  }
  return threads;
}

// The resident memory of the server process pid, listening on port, at start
// and after each of three rounds of floods, once the floods' connections are
// gone (settle seconds after each).
void FloodRounds(benchmark::State& state, int port, int pid, int settle) {
  {
    auto warm = Dial(port, 1, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    (void)warm[0]->ReadResponse();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t start = ProcField(pid, "VmRSS");
  state.counters["rss_start_KiB"] = static_cast<double>(start);
  state.counters["anon_start_KiB"] = static_cast<double>(ProcField(pid, "RssAnon"));
  int64_t threads = 0, last = start;
  for (int round = 1; round <= 3; ++round) {
    threads = std::max(threads, FloodRound(port, pid));
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    last = ProcField(pid, "VmRSS");
    state.counters[kit::Sprintf("rss_round%d_KiB", round)] = static_cast<double>(last);
  }
  state.counters["anon_round3_KiB"] = static_cast<double>(ProcField(pid, "RssAnon"));
  state.counters["threads_peak"] = static_cast<double>(threads);
  state.counters["threads_after"] = static_cast<double>(ProcField(pid, "Threads"));
  state.counters["rss_after_over_start"] = static_cast<double>(last) / static_cast<double>(start);
}

// A server with the listener's options in a child process.
// arenas: MALLOC_ARENA_MAX for the server (0: the allocator's default).
void BM_ServerRSSAcrossFloodRounds(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> args;
    if (state.range(0) > 0) args = {"env", kit::Sprintf("MALLOC_ARENA_MAX=%d", state.range(0))};
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("no /proc/self/exe");
    args.push_back(std::string(self, static_cast<size_t>(n)));
    args.push_back("--flood-server");
    auto d = testing::process::SpawnAnnouncing(args);
    if (d.err) throw std::runtime_error(d.err.Text());
    int port = 0, pid = 0;
    std::sscanf(d.value.announced.c_str(), "%d %d", &port, &pid);
    FloodRounds(state, port, pid, static_cast<int>(state.range(1)));
    testing::process::Stop(d.value);
  }
}
BENCHMARK(BM_ServerRSSAcrossFloodRounds)
    ->ArgNames({"arena_max", "settle_s"})
    ->Args({0, 8})
    ->Args({2, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A running service's listener: NIMBRA_BENCH_LISTENER="<port> <pid>" (skipped without).
void BM_RunningListenerRSSAcrossFloodRounds(benchmark::State& state) {
  const char* target = std::getenv("NIMBRA_BENCH_LISTENER");
  int port = 0, pid = 0;
  if (!target || std::sscanf(target, "%d %d", &port, &pid) != 2) {
    state.SkipWithError("NIMBRA_BENCH_LISTENER names no listener");
    return;
  }
  for (auto _ : state) FloodRounds(state, port, pid, 8);
}
BENCHMARK(BM_RunningListenerRSSAcrossFloodRounds)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--flood-server") return ServeFloods();
  return bench::RunQuietly(argc, argv) ? 0 : 1;
}
