// The notification toolkit on this platform: message boxes and icons from
// GTK, balloon messages through the desktop notification service.
#pragma once

#include <memory>

#include "usercontextservice/notify/toolkit.hpp"

namespace usercontextservice::notify::standin {

// The name notifications are sent under.
inline constexpr const char* AppName = "Zentrel Nimbra Print Client";
// The shell's limits on a balloon, in characters.
inline constexpr size_t BalloonTitleLimit = 63;
inline constexpr size_t BalloonTextLimit = 255;

// Every call runs on the toolkit's loop thread (kit/gtk), which must be running.
std::shared_ptr<Toolkit> NewGtkToolkit();

}  // namespace usercontextservice::notify::standin
