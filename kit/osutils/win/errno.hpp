// Windows error codes as error values, as the procedure bindings report them.
#pragma once

#include <cstdint>

#include "kit/base/error.hpp"

namespace kit::osutils::win {

// Codes that the session layer and its stand-in report.
inline constexpr uint32_t ErrorFileNotFound = 2;
inline constexpr uint32_t ErrorAccessDenied = 5;
inline constexpr uint32_t ErrorInvalidHandle = 6;
inline constexpr uint32_t ErrorInvalidParameter = 87;
inline constexpr uint32_t ErrorIOPending = 997;
inline constexpr uint32_t ErrorNoToken = 1008;
inline constexpr uint32_t ErrorBadTokenType = 1349;
inline constexpr uint32_t ErrorSessionNotFound = 7022;
inline constexpr uint32_t ErrorWinHttpUnableToDownloadScript = 12167;

// The error value of a Windows error code; the same code always gives the
// same value, so callers can compare with Is.
Error Errno(uint32_t code);

// The error of a failed call whose last error code is code: 997 and 0 map to
// the two fixed values below, any other code is itself the error.
Error ErrorFromCode(uint32_t code);

inline const Error ErrIOPending = Errno(ErrorIOPending);
inline const Error ErrInvalidArgument = Error::New("invalid argument");

}  // namespace kit::osutils::win
