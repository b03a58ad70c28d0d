// The server's names for the kit's shared HTTP header type, and the header test it adds.
#pragma once

#include <string_view>

#include "kit/httputils/header.hpp"

namespace kit::httpserver {

using Header = kit::httputils::Header;
using kit::httputils::CanonicalHeaderKey;
using kit::httputils::EqualFold;

// True when a comma-separated value of name equals token without regard to
// case ("Connection: keep-alive, Close" holds the token "close").
bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token);

}  // namespace kit::httpserver
