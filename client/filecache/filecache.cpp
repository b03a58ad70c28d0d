/*
 * Maps an archive's name and digest to a path under a mutex, and can delete those paths from the
 * disk. The free functions forward to one shared instance. Each method of Cache takes the lock
 * itself, so none may call another on the same cache: one thread cannot lock a std::mutex twice.
 */
#include "client/filecache/filecache.hpp"

#include <filesystem>
#include <system_error>

#include "kit/ztlog/ztlog.hpp"

namespace client::filecache {

namespace fs = std::filesystem;

void Cache::Add(const std::string& name, const std::string& sha256, const std::string& folder) {
  std::lock_guard lock(mu_);
  folders_[{name, sha256}] = folder;
}

std::string Cache::Get(const entity::PDFile& file) const {
  std::lock_guard lock(mu_);
  auto it = folders_.find({file.Name, file.Sha256});
  return it == folders_.end() ? "" : it->second;
}

void Cache::Clear() {
  std::lock_guard lock(mu_);
  kit::ztlog::Supportf("FileCache: removing all cached files...");
  for (const auto& [key, path] : folders_) {
    std::error_code ec;
    // A missing path sets ec too, so it is logged and skipped without ending the loop. A symbolic
    // link is not followed and matches neither branch below, so it stays on the disk.
    auto status = fs::symlink_status(path, ec);
    if (ec) {
      kit::ztlog::Errorf("FileCache: failed to remove cached data \"%v\". error: %v", path, ec.message());
      continue;
    }
    if (fs::is_directory(status)) {
      fs::remove_all(path, ec);
      if (ec) kit::ztlog::Errorf("FileCache: failed to remove cached folder \"%v\". error: %v", path, ec.message());
    } else if (fs::is_regular_file(status)) {
      fs::remove(path, ec);
      if (ec) kit::ztlog::Errorf("FileCache: failed to remove cached file \"%v\". error: %v", path, ec.message());
    }
  }
  folders_.clear();
}

size_t Cache::Size() const {
  std::lock_guard lock(mu_);
  return folders_.size();
}

Cache& Default() {
  static Cache cache;
  return cache;
}

void Add(const std::string& name, const std::string& sha256, const std::string& folder) {
  Default().Add(name, sha256, folder);
}
std::string Get(const entity::PDFile& file) { return Default().Get(file); }
void Clear() { Default().Clear(); }

}  // namespace client::filecache
