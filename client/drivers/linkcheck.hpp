// The links of an unpacked archive, followed on disk: none may lead outside the folder it was unpacked into.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/error.hpp"

namespace client::drivers {

// Links resolve through one another, so each is followed on disk: when it is
// written, against what was unpacked before it, and once all is unpacked,
// against links that came after it.
class LinkCheck {
 public:
  explicit LinkCheck(const std::filesystem::path& root);
  ~LinkCheck();
  LinkCheck(const LinkCheck&) = delete;
  LinkCheck& operator=(const LinkCheck&) = delete;

  // Follows the link at rel (below root) as the disk now is; dest names the folder in errors.
  kit::Error Add(const std::string& rel, const std::string& dest);
  // Follows every link added again, now that all is unpacked.
  kit::Error All(const std::string& dest);

 private:
  class resolver;
  kit::Error check(const std::string& rel, const std::string& dest);

  std::unique_ptr<resolver> resolver_;
  std::vector<std::string> links_;
};

}  // namespace client::drivers
