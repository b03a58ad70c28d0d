// Strings of cryptographically random characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kit::random {

inline constexpr std::string_view AlphaSet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view NumericSet = "0123456789";
inline constexpr std::string_view AlphanumericSet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// n characters drawn independently and uniformly from set (at most 256
// characters) with the cryptographic random source.
std::string StringFromSet(size_t n, std::string_view set);

inline std::string AlphaString(size_t n) { return StringFromSet(n, AlphaSet); }
inline std::string NumericString(size_t n) { return StringFromSet(n, NumericSet); }
inline std::string AlphanumericString(size_t n) { return StringFromSet(n, AlphanumericSet); }

}  // namespace kit::random
