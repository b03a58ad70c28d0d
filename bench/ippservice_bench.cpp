// A large Print-Job sent by ipptool to the test printer: time, throughput and the printer's peak RSS per size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/benchutil.hpp"
#include "tests/ippprinter/fileprintsys.hpp"

extern char** environ;

namespace {

// A document of mib MiB.
std::string MakeDocument(const std::filesystem::path& dir, int mib) {
  auto path = dir / ("doc-" + std::to_string(mib) + ".pdf");
  bench::WriteRandomFile(path, mib);
  return path;
}

// Runs ipptool and waits for it; its output goes to /dev/null.
int RunIpptool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ipptool", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_PrintJobThroughIpptool(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  const bool chunked = state.range(1) != 0;
  auto dir = std::filesystem::temp_directory_path() / "ippservice_bench";
  std::filesystem::create_directories(dir);
  std::string doc = MakeDocument(dir, mib);
  std::string testFile = "/usr/share/cups/ipptool/print-job.test";
  if (!std::filesystem::exists(testFile)) {
    state.SkipWithError("ipptool's print-job.test is not installed");
    return;
  }

  // Documents are drained and dropped, so the disk is not what is measured.
  tests::ippprinter::TestPrinter printer("");
  if (kit::Error err = printer.Listen()) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  std::jthread serving([&] { printer.Serve(); });
  std::string uri = printer.PrinterURI("Office");

  int64_t peak = 0;
  for (auto _ : state) {
    bench::ResetPeakRSS();
    int rc = RunIpptool({"ipptool", chunked ? "-C" : "-L", "-f", doc, uri, testFile});
    if (rc != 0) state.SkipWithError("ipptool failed");
    peak = std::max(peak, bench::PeakRSSKiB());
  }
  printer.Shutdown(std::chrono::seconds(5));
  serving.join();
  auto docs = printer.Backend().Documents();
  if (docs.empty() || docs.back().bytes != int64_t(mib) << 20) state.SkipWithError("the document did not arrive whole");

  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(mib) << 20));
  state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
  state.counters["doc_MiB"] = mib;
}

}  // namespace

BENCHMARK(BM_PrintJobThroughIpptool)
    ->ArgNames({"MiB", "chunked"})
    ->Args({64, 1})
    ->Args({200, 1})
    ->Args({512, 1})
    ->Args({200, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
