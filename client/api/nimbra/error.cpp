/*
 * Sorts an error's text into known conditions by comparing it with fixed texts. Link states are
 * looked for first and anywhere, authentication texts only at the start. NewError therefore takes
 * the innermost cause, where such a prefix can match.
 */
#include "client/api/nimbra/error.hpp"

namespace client::api::nimbra {

std::string Error::String() const {
  // Expired wins when a text names both link states.
  if (contains(ErrTextLinkExpired)) return std::string(ErrTextLinkExpired);
  if (contains(ErrTextLinkDisabled)) return std::string(ErrTextLinkDisabled);
  for (std::string_view prefix : {ErrTextUserPasswordAuthFailed, ErrTextUserPasswordRequired, ErrTextTokenAuthFailed,
                                  ErrTextSignInAuthFailed, ErrTextHashAuthFailed, ErrTextUserAccessNotAuthorised}) {
    if (startsWith(prefix)) return std::string(prefix);
  }
  return "";
}

bool Error::IsAuthUsernamePasswordError() const {
  return startsWith(ErrTextUserPasswordRequired) || startsWith(ErrTextUserPasswordAuthFailed);
}

// Refused access is no authentication error here, though String names it.
bool Error::IsAuthError() const {
  return IsAuthUsernamePasswordError() || startsWith(ErrTextTokenAuthFailed) || startsWith(ErrTextSignInAuthFailed) ||
         startsWith(ErrTextHashAuthFailed);
}

bool Error::IsLinkError() const { return IsLinkDisabledError() || IsLinkExpiredError(); }

bool Error::IsLinkExpiredError() const { return contains(ErrTextLinkExpired); }

bool Error::IsLinkDisabledError() const { return contains(ErrTextLinkDisabled); }

std::optional<Error> NewError(const kit::Error& err) {
  if (!err) return std::nullopt;
  return Error(err.Innermost().Text());
}

}  // namespace client::api::nimbra
