// The claims of a remembered print token that the job path reads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/result.hpp"

namespace client::auth {

inline const kit::Error ErrNoUsername = kit::Error::New("failed to get username from token");

struct RememberedPrintToken {
  std::string Username;
  // Whole seconds of the "exp" claim; empty (the zero point in time) when the
  // token has no numeric "exp". Never compared with the clock.
  std::optional<std::chrono::sys_seconds> Expiry;

  // The expiry in the machine's local zone for logs ("2023-11-14 23:13:20 +0100 CET"),
  // "0001-01-01 00:00:00 +0000 UTC" for the zero point in time.
  std::string ExpiryString() const;
};

// Reads the token's claims without checking its signature: "username" must be
// a JSON string; a numeric "exp" gives the expiry, its fraction dropped.
kit::Result<RememberedPrintToken> ParseRememberedPrintToken(std::string_view token);

}  // namespace client::auth
