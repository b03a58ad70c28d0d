// A large Print-Job sent by ipptool through the print service's listener to the
// test print server, against a plain curl upload of the same file to the same
// server, and the peak memory of the process that holds the listener (and the
// server) for each job size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench/benchutil.hpp"
#include "build_paths.hpp"
#include "client/nimbra/service.hpp"
#include "kit/log/log.hpp"
#include "testing/printstack/printstack.hpp"

namespace {

constexpr int64_t kMiB = 1 << 20;

// One set-up used by both benchmarks and by main. The destructor body runs before any member is
// destroyed, so the service shuts down while the print server behind it still stands. The null
// check matters when set-up ends in exit before there is a service.
struct Shared {
  std::unique_ptr<testing_printstack::PrintStack> stack;
  std::unique_ptr<client::nimbra::Service> service;
  std::string uri;
  bench::Documents files{"/tmp/printservice_bench_"};
  bench::Summary summary;  // "ipptool/512", "curl/512"; peak RSS of each ipptool job size

  ~Shared() {
    if (service) (void)service->Shutdown();
  }
};

// Builds the set-up on the first call; a null stack marks that nothing is built yet. A failure
// ends the process, so a caller gets the reference only after Serve was called.
Shared& S() {
  static Shared s;
  if (!s.stack) {
    s.stack = std::make_unique<testing_printstack::PrintStack>();
    if (s.stack->StartError()) {
      std::fprintf(stderr, "print server: %s\n", s.stack->StartError().Text().c_str());
      std::exit(1);
    }
    // The name Bench has to agree here, in the proxy URL below and in curl's upload path.
    s.stack->Modes().Store("Bench", client::nimbra::nimbraapi::AuthModeStandalone);
    client::nimbra::ServiceOptions o;
    o.ProxyPort = client::nimbra::FreePort;
    o.TLSPort = s.stack->Server().Port();
    o.collaborators.backend = s.stack->BackendOptions();
    o.collaborators.router = s.stack->RouterOptions();
    auto svc = client::nimbra::NewService(o);
    if (svc.err) {
      std::fprintf(stderr, "service: %s\n", svc.err.Text().c_str());
      std::exit(1);
    }
    s.service = std::move(svc.value);
    s.service->Serve();
    s.uri = s.service->CreateProxyURL(s.stack->Server().BaseURL(), "Bench", "Bench").value;
  }
  return s;
}

// A document of pseudo-random bytes on disk, made once per size.
const std::string& File(int64_t mib) { return S().files.Get(mib); }

// Looks at the newest job only, so it must run before another upload starts. No job, or a job with
// no document, counts as not received; for 64 the size must be exactly 67108864 bytes.
bool Received(int64_t mib) {
  auto jobs = S().stack->Server().Jobs();
  return !jobs.empty() && jobs.back().Document() && jobs.back().Document()->size == mib * kMiB;
}

void Timed(benchmark::State& state, const std::string& key, const std::string& cmd, int64_t mib) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    // Taken before Received, so that looking up the job is not timed; the start-up of the shell
    // and the client is.
    double secs = bench::Seconds(std::chrono::steady_clock::now() - start);
    if (rc != 0 || !Received(mib)) {
      state.SkipWithError((key + ": the server did not receive the whole document").c_str());
      return;
    }
    state.SetIterationTime(secs);
    S().summary.Record(key, secs);
  }
  state.SetBytesProcessed(state.iterations() * mib * kMiB);
}

void BM_IppToolPrintJob(benchmark::State& state) {
  int64_t mib = state.range(0);
  const std::string& path = File(mib);
  auto& s = S();
  std::string cmd = std::string("cd ") + build_paths::kSourceDir + "/tests/ippservice && ipptool -L -T 600 -f " + path +
                    " '" + s.uri + "' print-job.test >/dev/null";
  // The document is made and the service is up before the peak is reset, so that neither adds to
  // the figures.
  bench::ResetPeakRSS();
  int64_t before = bench::PeakRSSKiB();
  Timed(state, "ipptool/" + std::to_string(mib), cmd, mib);
  int64_t peak = bench::PeakRSSKiB();
  s.summary.peakKiB[mib] = peak;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
}

void BM_CurlUpload(benchmark::State& state) {
  int64_t mib = state.range(0);
  const std::string& path = File(mib);
  auto& s = S();
  // With --fail an HTTP error status becomes a non-zero exit, which Timed reports as a failure.
  std::string cmd =
      "curl -sS -k --http1.1 -o /dev/null --fail -F documentName=bench.bin -F copies=1 -F 'printDocument=@" + path +
      ";type=application/octet-stream' " + s.stack->Server().BaseURL() + "/printers/Bench/jobs";
  Timed(state, "curl/" + std::to_string(mib), cmd, mib);
}

// Arg is in MiB; main prints the same two sizes, so change them together. Manual time makes the
// library use the seconds that Timed hands over.
BENCHMARK(BM_IppToolPrintJob)->Arg(64)->Arg(512)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlUpload)->Arg(64)->Arg(512)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunQuietly(argc, argv)) return 1;
  auto& s = S();
  for (int64_t mib : {64, 512})
    s.summary.PrintRatio(mib, "ipptool", "ipptool through the listener", "curl", "curl to the server");
  s.summary.PrintPeaks(64, 512);
  return 0;
}
