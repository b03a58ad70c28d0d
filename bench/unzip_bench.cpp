// Unpacking driver archives whose links cost the most to check: links deep
// below the top, many links in one folder, links whose targets climb far, and
// chains that spend the check's whole step budget. Time per archive, its size,
// and whether it was refused (and why).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchutil.hpp"
#include "client/drivers/drivers.hpp"

namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string data;  // a link's target
  uint32_t mode;
};

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// A stored zip made on Unix, so that each entry carries its mode.
std::string zip(const std::vector<Entry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
    auto common = [&](std::string& h) {
      put16(h, 20);
      put16(h, 0);
      put16(h, 0);
      put16(h, 0);
      put16(h, 0x21);
      put32(h, crc);
      put32(h, static_cast<uint32_t>(e.data.size()));
      put32(h, static_cast<uint32_t>(e.data.size()));
      put16(h, static_cast<uint32_t>(e.name.size()));
      put16(h, 0);
    };
    const auto offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    common(out);
    out += e.name + e.data;
    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);
    common(central);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.mode << 16);
    put32(central, offset);
    central += e.name;
  }
  const auto cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put32(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cdOffset);
  put16(out, 0);
  return out;
}

constexpr uint32_t kLink = S_IFLNK | 0777;
constexpr uint32_t kFile = S_IFREG | 0644;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// links links, each in a folder of its own depth levels down, leading to a
// file at the top: every check walks the whole depth.
std::vector<Entry> deepLinks(int links, int depth) {
  std::vector<Entry> e{{"top.ppd", "ppd", kFile}};
  for (int i = 0; i < links; ++i) {
    const std::string folder = std::to_string(i) + "/" + repeat("a/", depth - 1);
    e.push_back({folder + "l", repeat("../", depth) + "top.ppd", kLink});
  }
  return e;
}

// links links side by side in one deep folder, each to the file beside them.
std::vector<Entry> manyLinks(int links, int depth) {
  const std::string folder = repeat("a/", depth);
  std::vector<Entry> e{{folder + "real.ppd", "ppd", kFile}};
  for (int i = 0; i < links; ++i) e.push_back({folder + "l" + std::to_string(i), "real.ppd", kLink});
  return e;
}

// Many links, each through a chain of 37 to a target that goes down and up a
// folder 800 times: every check follows the chain, until the step budget is spent.
std::vector<Entry> budgetChain(int links) {
  std::vector<Entry> e{{"a/real.ppd", "ppd", kFile}, {"c0", repeat("a/../", 800) + "a/real.ppd", kLink}};
  for (int i = 1; i < 38; ++i) e.push_back({"c" + std::to_string(i), "c" + std::to_string(i - 1), kLink});
  for (int i = 0; i < links; ++i) e.push_back({"x" + std::to_string(i), "c37", kLink});
  return e;
}

// The same folders with a file in place of each link: what unpacking costs
// without any link to check.
std::vector<Entry> deepFiles(int files, int depth) {
  std::vector<Entry> e{{"top.ppd", "ppd", kFile}};
  for (int i = 0; i < files; ++i) e.push_back({std::to_string(i) + "/" + repeat("a/", depth - 1) + "f", "", kFile});
  return e;
}

struct Shape {
  const char* name;
  std::vector<Entry> entries;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> s = {
      {"100 links 1100 deep", deepLinks(100, 1100)},   {"1000 files 128 deep", deepFiles(1000, 128)},
      {"1000 links 128 deep", deepLinks(1000, 128)},   {"20000 links in one folder 128 deep", manyLinks(20000, 128)},
      {"300 links through a chain", budgetChain(300)}, {"3000 links through a chain", budgetChain(3000)},
  };
  return s;
}

void BM_Extract(benchmark::State& state) {
  const Shape& shape = shapes()[static_cast<size_t>(state.range(0))];
  const fs::path work = fs::temp_directory_path() / ("unzip-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path archive = work / "drivers.zip";
  const std::string bytes = zip(shape.entries);
  std::ofstream(archive, std::ios::binary) << bytes;
  std::string outcome;
  for (auto _ : state) {
    const fs::path dest = work / "out";
    fs::create_directories(dest);
    kit::Error err = client::drivers::ExtractZip(archive.string(), dest.string());
    outcome =
        err ? (err.Text().size() > 160 ? err.Text().substr(0, 60) + "..." + err.Text().substr(err.Text().size() - 100)
                                       : err.Text())
            : "unpacked";
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(dest, ec);
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  state.SetLabel(std::string(shape.name) + ": " + outcome);
  state.counters["KB"] = static_cast<double>(bytes.size()) / 1000;
}
BENCHMARK(BM_Extract)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::RunQuietly(argc, argv) ? 0 : 1; }
