// The client service's version, shown in its start-up banner and sent by cloud print.
#pragma once

#include <string_view>

namespace client::main {

inline constexpr std::string_view ClientVersion = "1.0.1602";

}  // namespace client::main
