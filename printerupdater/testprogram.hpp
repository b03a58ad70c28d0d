// For the program's tests: runs zt-printer-updater (or any program) as a child
// with a given environment and gives its exit code and combined output.
#pragma once

#include <string>
#include <vector>

#include "kit/osutils/process.hpp"

namespace printerupdater::testing {

struct Ran {
  int64_t code = -1;
  std::string out;
};

inline Ran RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  kit::osutils::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = env;
  auto r = kit::osutils::RunProcess(kit::Context::Background(), spec, std::chrono::seconds(60));
  return Ran{r.err ? -1 : r.value.exitCode, r.value.output + (r.err ? "\n[run error] " + r.err.Text() : "")};
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace printerupdater::testing
