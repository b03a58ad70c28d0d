// A private desktop for tests: an X server (Xvfb) on a display of its own
// and a private D-Bus session bus that starts no service on demand, so that
// no test ever reaches the developer's desktop or the machine's services;
// and the facts of the X windows on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/error.hpp"

namespace testing::desktop {

// The X server and the bus, started once per process at the first call, and
// this process's environment pointed at them (DISPLAY,
// DBUS_SESSION_BUS_ADDRESS, private XDG folders, a private first folder of
// XDG_DATA_DIRS; Wayland and the
// accessibility bus switched off), so that children inherit it. Call it
// before any toolkit start-up, while the process has one thread. Both are
// stopped when the process exits. With NIMBRA_TEST_X_NOLOCK=1 (set where the
// X socket folder is private) the server takes no display lock.
struct Desktop {
  std::string display;     // ":N"
  std::string busAddress;  // the bus's address
  std::string runtimeDir;  // XDG_RUNTIME_DIR and the other private folders beneath it
  kit::Error err;          // set when either could not be started
};
const Desktop& Start();

// One top-level X window.
struct WindowFacts {
  unsigned long id = 0;
  pid_t pid = 0;  // _NET_WM_PID, 0 when absent
  std::string title;
  bool mapped = false;
  int width = 0, height = 0;
  // The size hints the window gives a window manager; 0 when absent.
  int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
  bool hasIcon = false;  // an image in _NET_WM_ICON
  // Atoms of _NET_WM_STATE, such as "_NET_WM_STATE_ABOVE".
  std::vector<std::string> states;
  bool HasState(const std::string& name) const;
};

// The top-level windows of the private display.
std::vector<WindowFacts> TopLevelWindows();
// Waits up to limit for a mapped top-level window of process pid, or with that title.
std::optional<WindowFacts> WaitForWindow(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(90));
std::optional<WindowFacts> WaitForWindow(const std::string& title,
                                         std::chrono::milliseconds limit = std::chrono::seconds(90));
// What a window manager sends when the user clicks the close box.
kit::Error RequestClose(unsigned long window);

}  // namespace testing::desktop
