// The account this process runs as, from the operating system's user database.
#pragma once

#include <string>

#include "kit/base/format.hpp"
#include "kit/base/result.hpp"

namespace usercontextservice::main {

// Windows gives security identifiers where this platform has numeric IDs.
struct User {
  std::string Uid;
  std::string Gid;
  std::string Username;
  std::string Name;  // the display name
  std::string HomeDir;

  // "&{1000 1000 alice Alice Smith /home/alice}", as a reference to the record prints.
  std::string GoFormat(const kit::FmtSpec& spec) const;
};

kit::Result<User> CurrentUser();

}  // namespace usercontextservice::main
