// Helpers for writing TOML text by hand.
#pragma once

#include <string>
#include <string_view>

namespace kit::tomlutil {

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string QuoteString(std::string_view s);

// A key as written before "=": bare when it may be, quoted otherwise.
std::string Key(std::string_view key);

}  // namespace kit::tomlutil
