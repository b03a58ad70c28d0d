// The build's version text and the development mode.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kit/base/flag.hpp"

namespace usercontextservice::version {

inline constexpr std::string_view Version = "69";
// The marker file in the user app directory that turns development mode on.
inline constexpr std::string_view DevMarkerName = ".dev";

// Registers the flag "dev" on flags, which must outlive every IsInDevMode call.
void RegisterFlags(kit::flag::FlagSet& flags = kit::flag::CommandLine());

// True when "dev" is set, or when the user app directory holds ".dev" (a file
// or a folder; a lookup that fails other than with "not found" counts too).
// Asked anew on every call.
bool IsInDevMode();

// The folder IsInDevMode looks in; userpath::UserAppDir unless replaced.
void SetAppDirFunc(std::function<std::string()> appDir);

}  // namespace usercontextservice::version
