// The error text that print servers and clients report, with its well-known conditions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/base/error.hpp"

namespace client::api::nimbra {

// The well-known texts. Authentication texts are tested as prefixes, link states anywhere.
inline constexpr std::string_view ErrTextUserPasswordRequired = "user and password required";
inline constexpr std::string_view ErrTextUserPasswordAuthFailed = "user and password authentication failed";
inline constexpr std::string_view ErrTextTokenAuthFailed = "token authentication failed";
inline constexpr std::string_view ErrTextSignInAuthFailed = "sign-in authentication failed";
inline constexpr std::string_view ErrTextHashAuthFailed = "hash based authentication failed";
inline constexpr std::string_view ErrTextUserAccessNotAuthorised = "user access not authorised";
inline constexpr std::string_view ErrTextLinkDisabled = "link has been disabled";
inline constexpr std::string_view ErrTextLinkExpired = "link has expired";

// A text that is itself an error value.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // The text.
  const std::string& Text() const { return text_; }
  // The well-known text the error stands for, or "".
  std::string String() const;
  // An error value with the same text.
  kit::Error ToError() const { return kit::Error::New(text_); }

  bool IsAuthUsernamePasswordError() const;
  bool IsAuthError() const;
  bool IsLinkError() const;
  bool IsLinkExpiredError() const;
  bool IsLinkDisabledError() const;

  bool operator==(const Error&) const = default;

 private:
  bool startsWith(std::string_view prefix) const { return text_.starts_with(prefix); }
  bool contains(std::string_view part) const { return text_.find(part) != std::string::npos; }

  std::string text_;
};

// None for no error; otherwise an Error with the text of the innermost wrapped
// cause, so the prefixes that callers added are dropped.
std::optional<Error> NewError(const kit::Error& err);

}  // namespace client::api::nimbra
