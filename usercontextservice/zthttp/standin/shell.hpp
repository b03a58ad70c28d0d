// The stand-in for the shell's "open with the default handler": the program
// named by $BROWSER, else xdg-open, given the address as its one argument.
#pragma once

#include <string>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"

namespace usercontextservice::zthttp::standin {

// Waits for the opener to hand the address on, at most limit.
kit::Error OpenWithDefaultHandler(const std::string& url, kit::Duration limit = std::chrono::seconds(30));

}  // namespace usercontextservice::zthttp::standin
