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

// A scratch folder of its own.
const fs::path& Work() {
  static const fs::path work = [] {
    // Where TMPDIR says: test-survivors gives each run a folder of its own.
    std::string tmpl = (fs::temp_directory_path() / "unzip_fuzz.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    // Gone when the fuzzer ends its run.
    static const std::string made = tmpl;
    std::atexit([] { fs::remove_all(made); });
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
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const client::drivers::ExtractLimits limits{.maxEntryBytes = 1 << 20, .maxTotalBytes = 4 << 20, .maxEntries = 64};
  kit::Error err = client::drivers::ExtractZipWithin(archive.string(), dest.string(), limits);

  // Only the destination is in the folder around it.
  for (fs::directory_iterator it(outer, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() != dest) __builtin_trap();
  }
  const fs::path root = fs::canonical(dest, ec);
  int64_t written = 0;
  // Modes come from the archive: a folder may be closed even to its owner.
  for (fs::recursive_directory_iterator it(dest, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (err) __builtin_trap();  // a refused archive leaves nothing
    std::error_code kindErr;
    auto st = it->symlink_status(kindErr);
    if (fs::is_symlink(st)) {
      std::error_code linkErr;
      fs::path to = fs::weakly_canonical(it->path(), linkErr);
      if (!linkErr && !Below(root, to) && to != root) __builtin_trap();
    } else if (fs::is_regular_file(st)) {
      auto n = static_cast<int64_t>(fs::file_size(it->path(), kindErr));
      if (kindErr) continue;
      written += n;
      if (n > limits.maxEntryBytes) __builtin_trap();
    }
  }
  if (written > limits.maxTotalBytes) __builtin_trap();
  return 0;
}
