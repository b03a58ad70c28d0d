/*
 * Runs an outside program on the address and reduces the result to one error. A run that could not
 * be completed and a program that ended with a nonzero code give separate messages; an empty error
 * means exit code 0.
 */
#include "usercontextservice/zthttp/standin/shell.hpp"

#include <cstdlib>

#include "kit/base/context.hpp"
#include "kit/osutils/process.hpp"

namespace usercontextservice::zthttp::standin {

kit::Error OpenWithDefaultHandler(const std::string& url, kit::Duration limit) {
  const char* browser = std::getenv("BROWSER");
  kit::osutils::ProcessSpec spec;
  // The pointer is tested before it is read, because getenv returns null for an unset name. A name
  // set to nothing also falls back.
  spec.program = browser && *browser ? browser : "xdg-open";
  spec.args = {url};
  auto run = kit::osutils::RunProcess(kit::Context::Background(), spec, limit);
  if (run.err) return kit::Errorf("failed to open the address with %s: %w", spec.program, run.err);
  if (run.value.exitCode != 0) {
    return kit::Errorf("%s failed with exit code %d: %s", spec.program, run.value.exitCode, run.value.output);
  }
  return {};
}

}  // namespace usercontextservice::zthttp::standin
