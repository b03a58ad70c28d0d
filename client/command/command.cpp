#include "client/command/command.hpp"

#include "kit/osutils/process.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace client::command {

kit::osutils::ProcessSpec createCommand(const std::string& name, const std::vector<std::string>& args) {
  kit::osutils::ProcessSpec spec;
  spec.program = name;
  spec.args = args;
  // Our own environment, our own folder; there is no window to hide here.
  spec.output = kit::osutils::ProcessSpec::Output::Capture;
  return spec;
}

std::string prettyPrintCommand(const std::string& name, const std::vector<std::string>& args) {
  // The same form as the commands run through the user context service.
  return kit::osutils::CommandText(name, args);
}

kit::Result<std::optional<CmdResult>> RunCommand(const std::string& name, const std::vector<std::string>& args,
                                                 kit::Duration limit) {
  // The limit alone ends the child; RunProcess kills it when the limit passes.
  auto run = kit::osutils::RunProcess(kit::Context::Background(), createCommand(name, args), limit);
  if (run.err.Is(kit::osutils::ErrProcessTimedOut)) {
    kit::ztlog::Errorf("RunCommand: command timed out: %s", prettyPrintCommand(name, args));
    return {std::nullopt, ErrCommandTimedOut};
  }
  CmdResult result;
  if (!run.err) {
    result.Output = std::move(run.value.output);
    result.ExitCode = run.value.exitCode;
  }
  if (result.ExitCode != 0) return {result, kit::Errorf("exit code: %d", result.ExitCode)};
  return {result, {}};
}

}  // namespace client::command
