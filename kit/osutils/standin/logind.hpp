// The session table from systemd-logind, over its org.freedesktop.login1 D-Bus
// API, and the desktop environment of a session, read from logind's facts and
// from the environment of the session's own processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/result.hpp"
#include "kit/osutils/standin/standin.hpp"

namespace kit::osutils::standin {

struct LogindOptions {
  // The bus on which logind is asked; "" for the system bus
  // (DBUS_SYSTEM_BUS_ADDRESS, else the system's well-known socket).
  std::string busAddress;
  // Each call on the bus, so that a hung bus cannot hold a caller.
  std::chrono::milliseconds timeout{5000};
};

// The variables that make a program part of a desktop session.
inline constexpr const char* kDesktopVariables[] = {
    "DISPLAY",          "WAYLAND_DISPLAY",
    "XAUTHORITY",       "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR",  "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP",
    "XDG_SESSION_ID",   "XDG_SEAT",
    "XDG_DATA_DIRS",    "XDG_CONFIG_DIRS",
};

// logind's sessions in its order. A session is active (state 0) when logind
// calls it the active one of its seat; online sessions read as disconnected
// (4), closing ones as reset (7). Only sessions of class "user" carry their
// user: a greeter or lock screen counts as a session nobody is logged on to.
// withEnvironment also fills each entry's desktop environment, which reads
// the process table. Fails when the bus cannot be reached or logind does not
// answer there.
Result<std::vector<SessionEntry>> LogindSessions(const LogindOptions& options, bool withEnvironment = false);

// The number under which a logind session ID ("2", "c1") is listed: its
// decimal value when it is one, else a stable number from its text with the
// top bit set, never 0 and never 4294967295.
uint32_t SessionNumber(std::string_view logindID);

// The desktop variables from the environment of the first of pids that has
// each (unreadable processes are skipped).
std::map<std::string, std::string> DesktopEnvironmentOf(const std::vector<pid_t>& pids);
// The desktop variables of this process's own environment.
std::map<std::string, std::string> OwnDesktopEnvironment();

}  // namespace kit::osutils::standin
