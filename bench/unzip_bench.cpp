// Unpacking driver archives whose links cost the most to check: links deep
// below the top, many links in one folder, links whose targets climb far, and
// chains that spend the check's whole step budget, padded with "./" or not. Time per archive, its size,
// and whether it was refused (and why).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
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

// Writes a stored zip as the archiver makes one on Unix, each entry with its
// mode; the archive's size in bytes, -1 when it could not be written.
int64_t writeZip(const fs::path& path, const std::vector<Entry>& entries) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), &archive_write_free);
  archive_write_set_format_zip(a.get());
  archive_write_set_options(a.get(), "zip:compression=store");
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) return -1;
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_mode(entry.get(), e.mode);
    const bool link = (e.mode & S_IFMT) == S_IFLNK;
    if (link) archive_entry_set_symlink(entry.get(), e.data.c_str());
    archive_entry_set_size(entry.get(), link ? 0 : static_cast<la_int64_t>(e.data.size()));
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return -1;
    if (!link && archive_write_data(a.get(), e.data.data(), e.data.size()) < 0) return -1;
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return -1;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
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

// A chain of 39 links, each to the one before it through a target that spends
// pad of "./" first (2040 fill a target to the system's length limit), and
// heads links to the chain's head: every check follows the whole chain.
std::vector<Entry> paddedChain(int heads, int pad) {
  const std::string dots = repeat("./", pad);
  std::vector<Entry> e{{"real.ppd", "ppd", kFile}, {"c0", dots + "real.ppd", kLink}};
  for (int i = 1; i < 39; ++i) e.push_back({"c" + std::to_string(i), dots + "c" + std::to_string(i - 1), kLink});
  for (int i = 0; i < heads; ++i) e.push_back({"x" + std::to_string(i), "c38", kLink});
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
      {"100 links 1100 deep", deepLinks(100, 1100)},
      {"1000 files 128 deep", deepFiles(1000, 128)},
      {"1000 links 128 deep", deepLinks(1000, 128)},
      {"20000 links in one folder 128 deep", manyLinks(20000, 128)},
      {"300 links through a chain", budgetChain(300)},
      {"3000 links through a chain", budgetChain(3000)},
      {"2000 links to a padded chain", paddedChain(2000, 2040)},
      {"3000 links to a padded chain", paddedChain(3000, 2040)},
      {"2000 links to the chain unpadded", paddedChain(2000, 0)},
      {"3000 links to the chain unpadded", paddedChain(3000, 0)},
      {"4000 links to the chain unpadded", paddedChain(4000, 0)},
  };
  return s;
}

void BM_Extract(benchmark::State& state) {
  const Shape& shape = shapes()[static_cast<size_t>(state.range(0))];
  const fs::path work = fs::temp_directory_path() / ("unzip-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path archive = work / "drivers.zip";
  const int64_t bytes = writeZip(archive, shape.entries);
  std::error_code ec;
  if (bytes < 0) {
    fs::remove_all(work, ec);
    state.SkipWithError("the archive could not be written");
    return;
  }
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
    fs::remove_all(dest, ec);
    state.ResumeTiming();
  }
  fs::remove_all(work, ec);
  state.SetLabel(std::string(shape.name) + ": " + outcome);
  state.counters["KB"] = static_cast<double>(bytes) / 1000;
}
BENCHMARK(BM_Extract)->DenseRange(0, 10)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::RunQuietly(argc, argv) ? 0 : 1; }
