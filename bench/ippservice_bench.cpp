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
#include "testing/httptest/client.hpp"
#include "testing/ippwire/ippwire.hpp"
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


// Attribute bytes of hostile shapes posted to the listener over loopback: the
// decoder reads the connection in blocks, so the cost per byte is that of
// decoding, not of one connection read per field. Each request stays within
// the listener's attribute cap; the refused ones are answered 400 after it.
std::string HostileRequest(int shape) {
  using testing_ippwire::Wire;
  std::string b = Wire().Header(2, 0, 0x0002, 1).Group(0x01).str();
  b += Wire().Value(0x47, "attributes-charset", "utf-8").Value(0x48, "attributes-natural-language", "en").str();
  const size_t size = 60 << 10;
  switch (shape) {
    case 0: {  // one collection whose members are passed over byte by byte
      b += Wire().Value(0x34, "media-col", "").str();
      b.append(size - b.size(), '\x01');
      b += Wire().EndCollection().str();
      break;
    }
    case 1: {  // one attribute and then additional values of one byte
      b += Wire().Value(0x44, "document-format", "x").str();
      const std::string v = Wire().Value(0x44, "", "y").str();
      while (b.size() + v.size() < size) b += v;
      break;
    }
    default: {  // one-byte names, refused at the decoded-form cap
      const std::string v = Wire().Value(0x44, "a", "").str();
      while (b.size() + v.size() < size) b += v;
      break;
    }
  }
  return b + "\x03" + "DOC";
}

void BM_HostileAttributesThroughTheListener(benchmark::State& state) {
  const std::string body = HostileRequest(static_cast<int>(state.range(0)));
  tests::ippprinter::TestPrinter printer("");
  if (kit::Error err = printer.Listen()) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  std::jthread serving([&] { printer.Serve(); });
  const std::string request = "POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int status = 0;
  for (auto _ : state) {
    auto conn = testing::httptest::RawConn::Dial(printer.Port());
    if (conn.err || conn.value->Send(request)) {
      state.SkipWithError("could not send");
      break;
    }
    auto resp = conn.value->ReadResponse();
    if (resp.err) {
      state.SkipWithError(resp.err.Text().c_str());
      break;
    }
    status = resp.value.status;
  }
  printer.Shutdown(std::chrono::seconds(5));
  serving.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["ns_per_byte"] = benchmark::Counter(static_cast<double>(state.iterations() * body.size()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["http_status"] = status;
}

}  // namespace

BENCHMARK(BM_HostileAttributesThroughTheListener)
    ->ArgNames({"shape"})
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
