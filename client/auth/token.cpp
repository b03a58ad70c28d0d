#include "client/auth/token.hpp"

#include <cmath>
#include <ctime>
#include <limits>

#include "client/auth/jwt.hpp"
#include "kit/base/format.hpp"

namespace client::auth {

namespace {

// Keeps absurd claims (1e300, NaN) inside what a time value and the local-time
// conversion can hold: years 1 to 9999.
constexpr int64_t kMinSeconds = -62135596800;
constexpr int64_t kMaxSeconds = 253402300799;

int64_t ClampSeconds(long double v) {
  if (std::isnan(v)) return 0;
  if (v < static_cast<long double>(kMinSeconds)) return kMinSeconds;
  if (v > static_cast<long double>(kMaxSeconds)) return kMaxSeconds;
  return static_cast<int64_t>(std::trunc(v));
}

std::optional<std::chrono::sys_seconds> ExpiryOf(const nlohmann::json& claims) {
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return std::nullopt;
  int64_t seconds = 0;
  if (exp->is_number_unsigned()) {
    seconds = ClampSeconds(static_cast<long double>(exp->get<uint64_t>()));
  } else if (exp->is_number_integer()) {
    seconds = ClampSeconds(static_cast<long double>(exp->get<int64_t>()));
  } else {
    seconds = ClampSeconds(static_cast<long double>(exp->get<double>()));
  }
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

}  // namespace

std::string RememberedPrintToken::ExpiryString() const {
  if (!Expiry) return "0001-01-01 00:00:00 +0000 UTC";
  std::time_t t = static_cast<std::time_t>(Expiry->time_since_epoch().count());
  std::tm local{};
  char buf[96];
  if (localtime_r(&t, &local) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &local) == 0) {
    return kit::Sprintf("%d seconds since 1970", static_cast<int64_t>(t));
  }
  return buf;
}

kit::Result<RememberedPrintToken> ParseRememberedPrintToken(std::string_view token) {
  auto jwt = DecodeUnverified(token);
  if (jwt.err) return kit::Errorf("JWT parse error: %s", jwt.err.Text());
  RememberedPrintToken out;
  auto username = jwt.value.claims.find("username");
  if (username == jwt.value.claims.end() || !username->is_string()) return ErrNoUsername;
  out.Username = username->get<std::string>();
  out.Expiry = ExpiryOf(jwt.value.claims);
  return out;
}

}  // namespace client::auth
