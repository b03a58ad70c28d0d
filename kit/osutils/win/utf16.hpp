// Conversions between UTF-8 texts and Windows' zero-terminated UTF-16 texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kit/base/result.hpp"

namespace kit::osutils::win {

// UTF-16 of s without a terminator; invalid UTF-8 becomes U+FFFD.
std::u16string ToUTF16(std::string_view s);
// UTF-8 of s; unpaired surrogates become U+FFFD.
std::string FromUTF16(std::u16string_view s);

// Zero-terminated UTF-16 of s (the terminator is in the string's storage, so
// c_str() is ready for a procedure). A text holding a zero character cannot
// be passed and fails with ErrInvalidArgument.
Result<std::u16string> UTF16FromString(std::string_view s);

// The text at p up to its terminating zero, reading at most maxUnits units;
// a null pointer gives "".
std::string UTF16PtrToString(const char16_t* p, size_t maxUnits = static_cast<size_t>(-1));

}  // namespace kit::osutils::win
