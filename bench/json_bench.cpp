// Parsing peer JSON of 4 MiB, the answer cap, in the shapes that cost most per
// byte: time, and peak resident memory as a multiple of the text's bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "bench/benchutil.hpp"
#include "kit/httputils/answer.hpp"
#include "kit/jsonutil/jsonutil.hpp"

namespace {

constexpr size_t kBytes = kit::httputils::MaxAnswerBytes;

// A list of the item over and over, to the answer cap.
std::string List(const std::string& item) {
  std::string s = "[";
  while (s.size() + item.size() + 1 < kBytes) s += item + ",";
  s.back() = ']';
  return s;
}

std::string Shape(int shape) {
  switch (shape) {
    case 0:
      return std::string(kBytes, '[');
    case 1:
      return List(std::string(63, '[') + std::string(63, ']'));
    case 2:
      return List("{}");
    case 3:
      return List(R"("")");
    case 4:
      return List("[]");
    case 5:
      return List("1");
    default:
      return List(R"({"name":"Printer on the second floor","description":"A4, duplex","authMode":"user"})");
  }
}

const char* const kNames[] = {"open brackets", "64 levels side by side", "empty objects", "empty texts",
                              "empty lists",   "numbers",                "printers"};

void BM_Parse(benchmark::State& state) {
  const std::string text = Shape(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  bool refused = false;
  int64_t peak = 0;
  for (auto _ : state) {
    // What earlier parses freed goes back to the system, so that the peak is this one's.
    malloc_trim(0);
    bench::ResetPeakRSS();
    int64_t before = bench::PeakRSSKiB();
    auto parsed = kit::jsonutil::Parse(text);
    peak = std::max(peak, bench::PeakRSSKiB() - before);
    refused = static_cast<bool>(parsed.err);
    benchmark::DoNotOptimize(parsed.value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["refused"] = refused;
  state.counters["peak_per_byte"] = static_cast<double>(peak) * 1024 / static_cast<double>(text.size());
}
BENCHMARK(BM_Parse)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return bench::RunQuietly(argc, argv) ? 0 : 1; }
