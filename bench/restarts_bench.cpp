// Runs restarts_bench.sh (small jobs through a private cupsd with two SIGKILLs
// of the client service) with the programs of this build; the script prints
// the figures.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "build_paths.hpp"

int main() {
  std::string cmd = std::string("'") + build_paths::kScript + "' '" + build_paths::kDriver + "' '" +
                    build_paths::kUpdater + "'";
  int rc = std::system(cmd.c_str());
  return rc == -1 ? 1 : WEXITSTATUS(rc);
}
