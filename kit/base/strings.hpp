// Small text helpers shared across the kit.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace kit {

// s with ASCII letters in lower case; other bytes unchanged (host names,
// schemes, header values compare this way).
inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace kit
