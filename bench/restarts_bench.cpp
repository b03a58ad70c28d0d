// Runs restarts_bench.sh (small jobs through a private cupsd with SIGKILLs of
// the client service spread over the run, beside a disk writer) with the
// programs of this build; the script prints the figures (options in its
// environment, see the script).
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
