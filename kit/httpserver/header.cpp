/*
 * Splits each value of the header at its commas and compares whole trimmed pieces with the token,
 * so a token inside a longer word does not match.
 */
#include "kit/httpserver/header.hpp"

namespace kit::httpserver {

bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const auto& value : h.Values(name)) {
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      if (EqualFold(kit::httputils::TrimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace kit::httpserver
