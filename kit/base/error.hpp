// Error values with Go-style wrapping: empty means success.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

class Arg;

class Error {
 public:
  Error() = default;

  // A new error with a fixed text and no cause (Go's errors.New). Two errors
  // made by separate calls are never Is-equal, even with the same text.
  static Error New(std::string text);

  // An error with the given text that wraps cause (used by Errorf for %w).
  static Error Wrap(std::string text, Error cause);

  // True when this holds an error.
  explicit operator bool() const { return impl_ != nullptr; }
  bool Ok() const { return impl_ == nullptr; }

  // The error's whole text ("" for no error).
  const std::string& Text() const;
  // Go's err.Error(); same as Text().
  const std::string& String() const { return Text(); }

  // The wrapped cause, or no error.
  Error Unwrap() const;
  // The innermost error of the wrap chain (this error when it wraps nothing).
  Error Innermost() const;
  // True when this error or any error it wraps is target (identity, not text).
  bool Is(const Error& target) const;

  // Identity comparison.
  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Go's errors.Is as a free function.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Builds an error from a Go-style format; %w prints the cause's text and keeps
// it reachable through Unwrap/Is. Defined in format.hpp.
template <class... A>
Error Errorf(std::string_view format, const A&... args);

// Well-known errors shared by the kit's stream and context helpers.
inline const Error ErrEOF = Error::New("EOF");
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
inline const Error ErrClosed = Error::New("file already closed");
inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

}  // namespace kit
