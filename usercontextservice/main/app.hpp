// The user context service's start-up around its parts: the tray's two
// callbacks and the start-up steps.
#pragma once

#include <functional>

#include "usercontextservice/tasktray/tray.hpp"

namespace usercontextservice::main {

inline constexpr int64_t LogRollThreshold = 10485760;

// The start-up steps: user folder, log file, current user, stores, API server.
void initialise(tasktray::Tray& tray);
// initialise, then the tray icon and its menu.
void onTrayReady(tasktray::Tray& tray);
// Closes the dialog and the API server.
void onTrayExit();

// Parses the command line, logs the start and runs the tray on the calling thread.
int Main(int argc, char** argv);

}  // namespace usercontextservice::main
