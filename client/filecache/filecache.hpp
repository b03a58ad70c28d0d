// The process-wide cache of unpacked driver folders, keyed by driver archive.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "client/entity/printerdef.hpp"

namespace client::filecache {

// Archive (name and digest, compared as a pair) to the folder it was unpacked into.
class Cache {
 public:
  // Remembers the folder for the archive, replacing any earlier entry.
  void Add(const std::string& name, const std::string& sha256, const std::string& folder);
  // The remembered folder, or "".
  std::string Get(const entity::PDFile& file) const;
  // Deletes every remembered folder or file from the disk (folders with all
  // they hold) and forgets them all, whatever could be removed.
  void Clear();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> folders_;
};

// The process-wide cache.
Cache& Default();
void Add(const std::string& name, const std::string& sha256, const std::string& folder);
std::string Get(const entity::PDFile& file);
void Clear();

}  // namespace client::filecache
