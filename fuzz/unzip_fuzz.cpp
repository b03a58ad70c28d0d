// Fuzzes the driver archive extractor: whatever the archive declares, nothing
// is written outside the destination, no link kept there leads out of it, and
// the limits hold.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/drivers/drivers.hpp"

namespace fs = std::filesystem;

namespace {

// A scratch folder of its own, in memory where the system has one.
const fs::path& Work() {
  static const fs::path work = [] {
    std::string tmpl = (fs::exists("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
                       "/unzip_fuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return work;
}

bool Below(const fs::path& root, const fs::path& p) {
  fs::path rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& work = Work();
  const fs::path archive = work / "in.zip", outer = work / "out", dest = outer / "inner";
  std::error_code ec;
  fs::remove_all(outer, ec);
  fs::create_directories(dest);
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const client::drivers::ExtractLimits limits{.maxEntryBytes = 1 << 20, .maxTotalBytes = 4 << 20, .maxEntries = 64};
  kit::Error err = client::drivers::ExtractZipWithin(archive.string(), dest.string(), limits);

  // Only the destination is in the folder around it.
  for (const auto& e : fs::directory_iterator(outer)) {
    if (e.path() != dest) __builtin_trap();
  }
  const fs::path root = fs::canonical(dest);
  int64_t written = 0;
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    if (err) __builtin_trap();  // a refused archive leaves nothing
    if (it->is_symlink()) {
      fs::path to = fs::weakly_canonical(it->path(), ec);
      if (!ec && !Below(root, to) && to != root) __builtin_trap();
    } else if (it->is_regular_file()) {
      written += static_cast<int64_t>(it->file_size());
      if (static_cast<int64_t>(it->file_size()) > limits.maxEntryBytes) __builtin_trap();
    }
  }
  if (written > limits.maxTotalBytes) __builtin_trap();
  return 0;
}
