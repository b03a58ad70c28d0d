// Runs one program as a child process of the user context service (so as the
// logged-on user), waited for with a time limit, its output captured.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"

namespace usercontextservice::command {

using namespace std::chrono_literals;

// The outcome of one run.
struct CmdResult {
  std::string Path;               // the program as started (resolved on the search path), else the name given
  std::vector<std::string> Args;  // the name given, then the arguments
  std::string Output;             // standard output and standard error together, in the order written
  int64_t ExitCode = -1;          // -1 when the program could not be started or has no exit status

  // %v "{path [args] output code}", %+v with the field names.
  std::string GoFormat(const kit::FmtSpec& spec) const;
  bool operator==(const CmdResult&) const = default;
};

inline constexpr kit::Duration DefaultTimeout = 60s;
inline const kit::Error ErrCommandTimedOut = kit::Error::New("command execution timed out");

// Runs name (a bare name is looked up on the search path) with args, in our
// environment and folder, standard input on the null device, and waits at
// most limit (DefaultTimeout when absent; zero or less has passed already).
// Within the limit: the result and no error, whatever the exit code, also when
// the program could not be started (ExitCode -1, empty Output). Past the
// limit: the child is killed, no result and ErrCommandTimedOut.
kit::Result<CmdResult> RunCommand(const std::string& name, const std::vector<std::string>& args,
                                  std::optional<kit::Duration> limit = std::nullopt);
// The same, calling started with the child's process ID once it runs (not
// when it could not be started).
kit::Result<CmdResult> RunCommand(const std::string& name, const std::vector<std::string>& args,
                                  std::optional<kit::Duration> limit, const std::function<void(uint32_t pid)>& started);

// "< \"name\" arg1 \"arg two\" >": arguments that are empty or hold a blank
// are quoted; no arguments leave two blanks before ">".
std::string prettyPrintCommand(const std::string& name, const std::vector<std::string>& args);

}  // namespace usercontextservice::command
