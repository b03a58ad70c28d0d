// A read-only file system for the static-file server: open, read, seek, stat, list.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/io.hpp"
#include "kit/base/result.hpp"

namespace client::util::webutil {

// A path that the file system does not hold; the file server answers 404.
inline const kit::Error ErrNotExist = kit::Error::New("file does not exist");
// The file server answers 403.
inline const kit::Error ErrPermission = kit::Error::New("permission denied");

struct FileInfo {
  std::string name;  // the last path element
  int64_t size = 0;
  uint32_t mode = 0;
  std::chrono::system_clock::time_point modTime{};
  bool isDir = false;
};

class File : public kit::ReadSeeker, public kit::Closer {
 public:
  // The directory's entries: all of them when count <= 0, else at most count
  // (ErrEOF when there are none to give).
  virtual kit::Result<std::vector<FileInfo>> Readdir(int count) = 0;
  virtual kit::Result<FileInfo> Stat() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // name is a slash-separated path beginning with "/".
  virtual kit::Result<std::shared_ptr<File>> Open(std::string_view name) = 0;
};

}  // namespace client::util::webutil
