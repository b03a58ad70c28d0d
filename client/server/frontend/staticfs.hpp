// The sign-in page's files as an in-memory file system, decoded lazily, one file at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/server/frontend/embedded.hpp"
#include "client/util/webutil/filesystem.hpp"
#include "kit/base/result.hpp"

namespace client::server::frontend {

// One file or folder. Its content is decoded at the first open, under once,
// and kept for the life of the process.
struct _escFile {
  const EmbeddedEntry* entry = nullptr;  // the compressed content
  int64_t size = 0;
  int64_t modtime = 0;
  std::string local;
  bool isDir = false;
  std::once_flag once;
  kit::Error decodeErr;
  std::string data;
  std::string name;
};

class _escStaticFS final : public util::webutil::FileSystem {
 public:
  // Tables over the given records (the built page by default).
  _escStaticFS();
  _escStaticFS(const EmbeddedEntry* entries, size_t count);

  // The path is cleaned first ("." and ".." resolved, repeated "/" collapsed,
  // a trailing "/" dropped); a path not held gives ErrNotExist.
  kit::Result<std::shared_ptr<util::webutil::File>> Open(std::string_view name) override;

  // How many records are held, and how many of them are folders.
  size_t EntryCount() const { return entries_.size(); }
  size_t DirCount() const { return dirs_.size(); }

 private:
  std::map<std::string, std::unique_ptr<_escFile>, std::less<>> entries_;
  // A folder's local path -> its entries in name order.
  std::map<std::string, std::vector<const _escFile*>, std::less<>> dirs_;
};

// The process-wide file system of the built page.
std::shared_ptr<_escStaticFS> FS();

// Gzip decoding.
kit::Result<std::string> Gunzip(std::string_view data);

}  // namespace client::server::frontend
