// Shared by the benchmarks: the main loop, the process's peak resident memory,
// a plain loopback TCP copy (the floor for any upload), large documents on disk,
// and the figures printed once all benchmarks have run.
#pragma once

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "kit/log/log.hpp"
#include "testing/process/process.hpp"

namespace bench {

// The process's peak resident set (VmHWM) in KiB, since it started or since
// the last ResetPeakRSS; -1 when it cannot be read.
using testing::process::PeakRSSKiB;

// Runs the benchmarks that the command line selects, logging warnings only;
// false when the command line holds arguments nobody knows.
inline bool RunQuietly(int argc, char** argv) {
  kit::log::Default()->SetLevel(kit::log::WarnLevel);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

// Starts a new peak: the kernel sets VmHWM back to the current resident set.
inline void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sends n bytes, block after block, over a loopback TCP connection to a reader
// that drops them (readBuffer bytes per read); the seconds it took.
inline double PlainTCPCopy(int64_t n, const std::string& block, size_t readBuffer = 64 * 1024) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int64_t received = 0;
  std::jthread sink([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    std::vector<char> buf(readBuffer);
    boost::system::error_code ec;
    while (!ec) received += static_cast<int64_t>(s.read_some(asio::buffer(buf), ec));
  });
  const int64_t size = static_cast<int64_t>(block.size());
  auto start = std::chrono::steady_clock::now();
  {
    tcp::socket s(io);
    s.connect(acceptor.local_endpoint());
    for (int64_t sent = 0; sent < n; sent += size)
      asio::write(s, asio::buffer(block.data(), static_cast<size_t>(std::min(size, n - sent))));
    s.shutdown(tcp::socket::shutdown_send);
    sink.join();
  }
  if (received != n) throw std::runtime_error("short TCP copy");
  return Seconds(std::chrono::steady_clock::now() - start);
}

// Writes mib MiB of pseudo-random bytes to path, one MiB at a time, so that
// making a large document costs no memory.
inline void WriteRandomFile(const std::string& path, int64_t mib) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk(1 << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t i = 0; i < mib; ++i) {
    for (size_t j = 0; j + 8 <= chunk.size(); j += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(chunk.data() + j, &x, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

// Pseudo-random documents on disk ("<prefix><mib>MiB.bin"), made once per
// size and removed with this object.
class Documents {
 public:
  explicit Documents(std::string prefix) : prefix_(std::move(prefix)) {}
  ~Documents() {
    for (auto& [mib, path] : paths_) std::remove(path.c_str());
  }
  Documents(const Documents&) = delete;
  Documents& operator=(const Documents&) = delete;

  const std::string& Get(int64_t mib) {
    auto it = paths_.find(mib);
    if (it != paths_.end()) return it->second;
    std::string path = prefix_ + std::to_string(mib) + "MiB.bin";
    WriteRandomFile(path, mib);
    return paths_[mib] = path;
  }

 private:
  std::string prefix_;
  std::map<int64_t, std::string> paths_;  // size in MiB -> path
};

// Figures gathered across benchmarks and printed after they all ran: the
// fastest time of each run ("curl/512" -> seconds) and the peak memory of
// each job size (MiB -> KiB).
struct Summary {
  std::map<std::string, double> best;
  std::map<int64_t, int64_t> peakKiB;

  void Record(const std::string& key, double seconds) {
    auto it = best.find(key);
    if (it == best.end() || seconds < it->second) best[key] = seconds;
  }

  // "<mib> MiB: <aLabel> <ms> ms, <bLabel> <ms> ms, ratio <a/b>" for the runs
  // "<a>/<mib>" and "<b>/<mib>", when both ran.
  void PrintRatio(int64_t mib, const std::string& a, const char* aLabel, const std::string& b,
                  const char* bLabel) const {
    auto x = best.find(a + "/" + std::to_string(mib));
    auto y = best.find(b + "/" + std::to_string(mib));
    if (x == best.end() || y == best.end()) return;
    std::printf("%lld MiB: %s %.0f ms, %s %.0f ms, ratio %.2f\n", static_cast<long long>(mib), aLabel, x->second * 1000,
                bLabel, y->second * 1000, x->second / y->second);
  }

  // "peak RSS: <small> MiB job <x> MiB, <large> MiB job <y> MiB", when both sizes ran.
  void PrintPeaks(int64_t small, int64_t large) const {
    auto x = peakKiB.find(small);
    auto y = peakKiB.find(large);
    if (x == peakKiB.end() || y == peakKiB.end()) return;
    std::printf("peak RSS: %lld MiB job %.1f MiB, %lld MiB job %.1f MiB\n", static_cast<long long>(small),
                x->second / 1024.0, static_cast<long long>(large), y->second / 1024.0);
  }
};

}  // namespace bench
