// Starting a program detached from this process: it becomes nobody's child
// here, so the caller never waits for it and it never lingers as our zombie.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/base/result.hpp"

namespace kit::osutils::standin {

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct SpawnSpec {
  std::string path;               // the program, as execve takes it
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value", the whole environment
  std::string dir;                // working folder; "" keeps ours
  bool newSession = false;        // setsid
  bool newProcessGroup = false;   // setpgid, when no new session
  enum class Stdio { Inherit, Null, File } stdio = Stdio::Inherit;
  std::string stdioFile;                   // Stdio::File: stdout and stderr append here
  bool inheritFds = false;                 // false: only 0, 1 and 2 reach the program
  std::optional<Credentials> credentials;  // switch to these before execve
};

// Forks twice: the intermediate child starts the program and exits at once
// (and is reaped here), so the program is re-parented away from this
// process. Returns the program's pid once execve has succeeded; any failure
// of the set-up or of execve is reported at once through a close-on-exec pipe.
Result<pid_t> SpawnDetached(const SpawnSpec& spec);

}  // namespace kit::osutils::standin
