/*
 * Turns a remembered print token into its user name and optional expiry, and renders that expiry
 * for logs. The decoder supplies the claims without verifying the signature, so the result says
 * what the token states, not who issued it.
 */
#include "client/auth/token.hpp"

#include <ctime>

#include "client/auth/jwt.hpp"
#include "kit/base/format.hpp"

namespace client::auth {

std::string RememberedPrintToken::ExpiryString() const {
  if (!Expiry) return "0001-01-01 00:00:00 +0000 UTC";
  std::time_t t = static_cast<std::time_t>(Expiry->time_since_epoch().count());
  std::tm local{};
  char buf[96];
  // localtime_r gives null when the year does not fit in std::tm; the raw count of seconds is
  // logged then.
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
  out.Expiry = kit::jwt::NumericDate(jwt.value.claims, "exp");
  return out;
}

}  // namespace client::auth
