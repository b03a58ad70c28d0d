// The Linux stand-in for the Windows machine state that the OS layer reads:
// where it lives, the session table and the users' folders.
//
// All state lives under one folder: $NIMBRA_STANDIN_DIR, or, when that is
// unset or empty, the folder "standin" beside the running executable (the
// install folder, where every program of the system sits). Inside it:
//   sessions.json                  the session table (below)
//   registry/<HIVE>.json           machine registry hives (HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT)
//   users/<user>/registry.json     the user's HKEY_CURRENT_USER
//   users/<user>/AppData/Local     the user's LOCALAPPDATA
//   consoles/session-<id>.log      output of processes started in a new console
//
// sessions.json is a JSON array, read in file order, one object per session:
//   {"id": 1, "name": "Console", "user": "alice", "domain": "HOST", "host": "",
//    "farm": "", "state": 0, "clientName": "", "clientAddress": "10.1.2.3",
//    "execEnvId": 1, "environment": {"DISPLAY": ":0"}}
// Every key but "id" may be left out (state 0 is active; a session without
// a user has no token). "environment" is the session's desktop environment,
// given to the programs started in it. Editing the file simulates a user
// switch.
//
// Without the file the sessions are logind's where the caller asks for them
// (SessionSource) and logind answers; otherwise there is one active session,
// ID 1, of the user this process runs as, whose desktop is this process's.
//
// The process-wide defaults (NewAPI, DefaultRegistry, DefaultSystemAPI) take
// the folder at their first use; tests build their own instances on a folder
// of their own instead of changing the variable.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/result.hpp"

namespace kit::osutils::standin {

inline constexpr const char* kDirVariable = "NIMBRA_STANDIN_DIR";
// Set in the environment block of processes started in a session, so that
// the process list can tell their session.
inline constexpr const char* kSessionVariable = "NIMBRA_STANDIN_SESSION";

// The stand-in folder of this process, as an absolute path.
std::string Dir();

struct SessionEntry {
  uint32_t id = 0;
  std::string name;  // window station name
  std::string user;
  std::string domain;
  std::string host;
  std::string farm;
  uint32_t state = 0;
  std::string clientName;
  std::string clientAddress;  // IPv4 or IPv6 text; "" for a local session
  uint32_t execEnvId = 0;
  // The desktop environment of the session's programs (DISPLAY, ...).
  std::map<std::string, std::string> environment;
  bool operator==(const SessionEntry&) const = default;
};

// Where the sessions come from when the stand-in has no table.
struct SessionSource {
  bool logind = false;
  // The bus on which logind is asked; "" for the system bus.
  std::string logindBus;
};

// The session table of dir, in file order (see above), else the one session
// of this process's user.
Result<std::vector<SessionEntry>> ReadSessions(const std::string& dir);
// The table of dir when there is one, else logind's sessions when source
// asks for them and logind answers, else the one session of this process's
// user. withEnvironment fills the sessions' desktop environment (logind's
// reads the process table).
Result<std::vector<SessionEntry>> ReadSessions(const std::string& dir, const SessionSource& source,
                                               bool withEnvironment = false);
// Replaces the session table atomically.
Error WriteSessions(const std::string& dir, const std::vector<SessionEntry>& sessions);

// The name of the user this process runs as.
std::string CurrentUserName();
// <dir>/users/<user>
std::string UserFolder(const std::string& dir, std::string_view user);

// Creates path and its missing parents with mode.
Error MkdirAll(const std::string& path, unsigned mode = 0755);
// Writes data to path through a temporary file in the same folder and a
// rename, so readers see the old or the new content, never a part.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);
// The whole file; ErrNotExist-style PathError when missing.
Result<std::string> ReadFile(const std::string& path);

}  // namespace kit::osutils::standin
