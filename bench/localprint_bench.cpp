// A large job through SendPrintJob to the test print server, against a plain
// curl upload of the same file to the same server, and the peak memory of each
// job size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "bench/benchutil.hpp"
#include "client/nimbraprint/client.hpp"
#include "kit/base/io.hpp"
#include "kit/log/log.hpp"
#include "testing/printserver/printserver.hpp"

namespace {

namespace ps = testing_printserver;
using client::nimbraprint::ClientBuilder;
using client::nimbraprint::ClientOpts;

constexpr int64_t kMiB = 1 << 20;

// State that both benchmarks and main share through S(). The destructor body runs before the
// members are destroyed, so caFile is still readable there. An empty caFile means the certificate
// was not written yet, so there is nothing to remove.
struct Shared {
  std::unique_ptr<ps::PrintServer> server;
  std::string caFile;
  bench::Documents files{"/tmp/localprint_bench_"};
  bench::Summary summary;  // "client/512", "curl/512"; peak RSS of each job size

  ~Shared() {
    if (!caFile.empty()) std::remove(caFile.c_str());
  }
};

// Starts the server on the first call and returns the same object afterwards. If the start fails
// the process exits with 1, since neither benchmark can run without a server. The certificate goes
// to disk because curl takes it as a path, while the client gets the PEM text itself.
Shared& S() {
  static Shared s;
  if (!s.server) {
    auto srv = ps::PrintServer::Start({.cert = ps::CertKind::CASigned});
    if (srv.err) {
      std::fprintf(stderr, "print server: %s\n", srv.err.Text().c_str());
      std::exit(1);
    }
    s.server = std::move(srv.value);
    s.caFile = "/tmp/localprint_bench_ca.pem";
    // The temporary stream closes at the end of this statement, so the certificate is flushed
    // before curl opens it.
    std::ofstream(s.caFile) << ps::PrintServer::CAPem().value;
  }
  return s;
}

// A document of pseudo-random bytes on disk, made once per size.
const std::string& File(int64_t mib) { return S().files.Get(mib); }

void BM_SendPrintJob(benchmark::State& state) {
  int64_t mib = state.range(0);
  const std::string& path = File(mib);
  auto& s = S();
  ClientOpts opts;
  opts.ValidateCertificate = true;
  opts.RootCAPEM = ps::PrintServer::CAPem().value;
  auto client = ClientBuilder().VersionID("bench").WithOptions(opts).Build(kit::Context(), s.server->BaseURL());
  client::api::nimbra::JobParams job;
  job.ID = "1";
  job.PrinterName = s.server->BaseURL() + "/printers/Bench";
  job.DocumentName = "bench.bin";
  // The reset comes after the document and client exist, and the reading right after it is the
  // baseline reported as rss_before_MiB.
  bench::ResetPeakRSS();
  int64_t rssBefore = bench::PeakRSSKiB();
  for (auto _ : state) {
    auto file = kit::File::Open(path, O_RDONLY);
    if (file.err) {
      state.SkipWithError(file.err.Text().c_str());
      return;
    }
    // Each iteration opens the file anew, because sending reads the document through to its end.
    std::shared_ptr<kit::Reader> doc(std::move(file.value));
    // Only SendPrintJob lies between the two clock readings; opening the file and checking the
    // server's copy stay out of the reported time.
    auto start = std::chrono::steady_clock::now();
    auto res = client.value->SendPrintJob(kit::Context(), job, doc, mib * kMiB);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (res.err) {
      state.SkipWithError(res.err.Text().c_str());
      return;
    }
    auto jobs = s.server->Jobs();
    // The newest job must hold every byte: for 64 that is 64 * 1048576 = 67108864. A truncated
    // upload would otherwise count as a fast one.
    if (jobs.empty() || !jobs.back().Document() || jobs.back().Document()->size != mib * kMiB) {
      state.SkipWithError("the server did not receive the whole document");
      return;
    }
    state.SetIterationTime(secs);
    s.summary.Record("client/" + std::to_string(mib), secs);
  }
  // One peak covers all iterations of this size, as the reset happens once before the loop.
  int64_t peak = bench::PeakRSSKiB();
  s.summary.peakKiB[mib] = peak;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["rss_before_MiB"] = static_cast<double>(rssBefore) / 1024.0;
  state.SetBytesProcessed(state.iterations() * mib * kMiB);
}

void BM_CurlUpload(benchmark::State& state) {
  int64_t mib = state.range(0);
  const std::string& path = File(mib);
  auto& s = S();
  // --fail turns an HTTP error status into a nonzero exit code, which the rc check below relies
  // on. The single quotes keep the shell from ending the command at the semicolon before type=.
  std::string cmd = "curl -sS --http1.1 -o /dev/null --fail --cacert " + s.caFile +
                    " -H 'Client-Type: Internet Print Provider' -F documentName=bench.bin -F copies=1"
                    " -F 'printDocument=@" +
                    path + ";type=application/octet-stream' " + s.server->BaseURL() + "/printers/Bench/jobs";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The time includes starting the shell and curl, not just the transfer.
    int rc = std::system(cmd.c_str());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(secs);
    s.summary.Record("curl/" + std::to_string(mib), secs);
  }
  state.SetBytesProcessed(state.iterations() * mib * kMiB);
}

// UseManualTime makes the library report what SetIterationTime was given. The sizes must match
// those main asks the summary for.
BENCHMARK(BM_SendPrintJob)->Arg(64)->Arg(512)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlUpload)->Arg(64)->Arg(512)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunQuietly(argc, argv)) return 1;
  const auto& summary = S().summary;
  // The keys are put together as in Record, for example "client/64" against "curl/64", so this has
  // to run after the benchmarks.
  for (int64_t mib : {64, 512}) summary.PrintRatio(mib, "client", "SendPrintJob", "curl", "curl");
  summary.PrintPeaks(64, 512);
  return 0;
}
