// The stand-in for the per-user data protection: AES-256-GCM under a key that
// only the user can read, kept in a file of its own.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "usercontextservice/dataprotection/dataprotection.hpp"

namespace usercontextservice::dataprotection::standin {

// The key file name inside the user's stand-in folder.
inline constexpr std::string_view KeyFileName = "dataprotection.key";

// Blobs are a 12-byte nonce, the cipher text and the 16-byte tag. The key (32
// random bytes, mode 0600) is made at the first Protect; Unprotect without a
// key fails.
class KeyFileProtector final : public Protector {
 public:
  explicit KeyFileProtector(std::string keyPath);
  kit::Result<std::string> Protect(std::string_view data) override;
  kit::Result<std::string> Unprotect(std::string_view blob) override;

 private:
  kit::Result<std::string> Key(bool create);

  const std::string keyPath_;
  std::mutex mu_;
  std::optional<std::string> key_;
};

// <stand-in folder>/users/<user>/dataprotection.key
std::string DefaultKeyPath();

}  // namespace usercontextservice::dataprotection::standin
