// Spool files: a job's document copied to the temporary folder, deleted on every way out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/io.hpp"
#include "kit/base/result.hpp"

namespace client::printsubmit {

inline constexpr std::string_view SpoolFilePattern = "zt-nimbra-print-client.*.tmp";

// Whether a file name is one that SpoolFilePattern makes.
bool IsSpoolFileName(std::string_view name);
// Removes the spool files that ended processes left in folder (the system's
// temporary folder when empty): regular files of this user, named by the
// pattern, that no live process holds open. Gives the paths removed.
std::vector<std::string> RemoveLeftoverSpoolFiles(const std::string& folder);

// One spool file. It is deleted by Remove, or at the latest when its last
// holder (job, details, a reader handed to a client) lets it go, so that no
// way out of the submitter leaves it behind.
class SpoolFile : public std::enable_shared_from_this<SpoolFile> {
 public:
  // Copies src whole into a new file named by SpoolFilePattern in folder (the
  // system's temporary folder when empty). The file is gone again when it fails.
  static kit::Result<std::shared_ptr<SpoolFile>> Create(kit::Reader& src, const std::string& folder);
  // Takes over a spool file that an earlier run left (a job kept across a restart).
  static kit::Result<std::shared_ptr<SpoolFile>> Open(const std::string& path);
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  const std::string& Path() const { return path_; }
  // The size on disk.
  kit::Result<int64_t> Size() const;
  // A reader of the first size bytes from the first byte, with a position of
  // its own: readers never move each other.
  std::shared_ptr<kit::ReadSeeker> NewReader(int64_t size);
  // Deletes the file once; readers that hold it go on reading.
  kit::Error Remove();
  // From now on the file is never deleted here: it is kept for a later run.
  void Detach();

 private:
  explicit SpoolFile(std::unique_ptr<kit::File> file) : file_(std::move(file)), path_(file_->Name()) {}

  std::unique_ptr<kit::File> file_;
  const std::string path_;
  std::mutex mu_;
  bool removed_ = false;
};

}  // namespace client::printsubmit
