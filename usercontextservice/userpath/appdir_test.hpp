// For tests: LOCALAPPDATA pointed at a folder of the test's own (put back
// afterwards), and the user app directory set up inside it.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "kit/osutils/testdir_test.hpp"
#include "usercontextservice/userpath/userpath.hpp"

namespace usercontextservice::userpath {

// LOCALAPPDATA set to value (unset for null) while alive.
struct LocalAppData {
  std::optional<std::string> saved;
  explicit LocalAppData(const char* value) {
    if (const char* v = ::getenv("LOCALAPPDATA")) saved = v;
    if (value) {
      ::setenv("LOCALAPPDATA", value, 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
  }
  ~LocalAppData() {
    if (saved) {
      ::setenv("LOCALAPPDATA", saved->c_str(), 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
  }
  LocalAppData(const LocalAppData&) = delete;
  LocalAppData& operator=(const LocalAppData&) = delete;
};

// A fresh user app directory; Initialise's error is in err.
struct TestAppDir {
  kit::osutils::TestDir root;
  LocalAppData env{root.path.c_str()};
  kit::Error err = Initialise();
  std::string Path() const { return UserAppDir(); }
};

}  // namespace usercontextservice::userpath
