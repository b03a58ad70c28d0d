#include "usercontextservice/command/command.hpp"

#include "kit/base/context.hpp"
#include "kit/log/log.hpp"
#include "kit/osutils/process.hpp"

namespace usercontextservice::command {

std::string CmdResult::GoFormat(const kit::FmtSpec& spec) const {
  return kit::FormatStruct(spec, "command.CmdResult",
                           {{"Path", Path}, {"Args", Args}, {"Output", Output}, {"ExitCode", ExitCode}});
}

std::string prettyPrintCommand(const std::string& name, const std::vector<std::string>& args) {
  return kit::osutils::CommandText(name, args);
}

kit::Result<CmdResult> RunCommand(const std::string& name, const std::vector<std::string>& args,
                                  std::optional<kit::Duration> limit) {
  return RunCommand(name, args, limit, nullptr);
}

kit::Result<CmdResult> RunCommand(const std::string& name, const std::vector<std::string>& args,
                                  std::optional<kit::Duration> limit, const std::function<void(uint32_t pid)>& started) {
  auto start = kit::Clock::now();
  std::string text = prettyPrintCommand(name, args);
  kit::log::WithFields("cmd", text).Debug("RunCommand: running");

  // There are no windows to hide here; the child gets our environment and
  // folder, and the limit alone ends it (RunProcess kills it then).
  kit::osutils::ProcessSpec spec;
  spec.program = name;
  spec.args = args;
  spec.output = kit::osutils::ProcessSpec::Output::Capture;
  if (started) spec.started = [&started](int pid) { started(static_cast<uint32_t>(pid)); };
  auto run = kit::osutils::RunProcess(kit::Context::Background(), spec, limit.value_or(DefaultTimeout));
  if (run.err.Is(kit::osutils::ErrProcessTimedOut)) {
    kit::log::WithFields("cmd", text).Error("RunCommand: command timed out");
    return ErrCommandTimedOut;
  }

  CmdResult result;
  result.Path = run.value.path.empty() ? name : run.value.path;
  result.Args.reserve(args.size() + 1);
  result.Args.push_back(name);
  result.Args.insert(result.Args.end(), args.begin(), args.end());
  // A start failure keeps the -1 of RunProcess and no output; the reason is not kept.
  if (!run.err) result.Output = std::move(run.value.output);
  result.ExitCode = run.err ? -1 : run.value.exitCode;
  // The -1 of a start failure and of a signal tell nothing apart: the line says which.
  auto done = kit::log::WithFields("cmd", text, "elapsed", kit::Clock::now() - start);
  if (run.err) done = done.WithError(run.err);
  if (!run.err && run.value.signal != 0) done = done.WithFields("signal", run.value.signal);
  done.Debug("RunCommand: done");
  return result;
}

}  // namespace usercontextservice::command
