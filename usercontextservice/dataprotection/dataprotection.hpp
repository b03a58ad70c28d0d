// The operating system's per-user data protection, and the text form in which
// the stores keep protected values.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/base/result.hpp"

namespace usercontextservice::dataprotection {

// Protects bytes so that only the same user on the same machine can turn them back.
class Protector {
 public:
  virtual ~Protector() = default;
  virtual kit::Result<std::string> Protect(std::string_view data) = 0;
  // Fails for bytes that this user's protection did not make, or that were changed.
  virtual kit::Result<std::string> Unprotect(std::string_view blob) = 0;
};

// The process-wide protector: on this platform the stand-in's key file in the
// user's stand-in folder (standin/keyfile.hpp).
std::shared_ptr<Protector> Default();

// Protected values are this prefix and the protected bytes in standard Base64.
inline constexpr std::string_view ProtectedPrefix = "protected:";

// The protected text form of clear.
kit::Result<std::string> ProtectText(Protector& protector, std::string_view clear);
// The clear text of a protected value. A value that is not in the protected
// form (no prefix, no Base64 after it, or bytes the protector does not open)
// is taken as it stands, so files written in the clear stay readable.
std::string UnprotectText(Protector& protector, std::string_view text);

}  // namespace usercontextservice::dataprotection
