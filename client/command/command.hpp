// The client service's command runner: one program as a child process,
// waited for with a required time limit, its output captured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/osutils/process.hpp"

namespace client::command {

struct CmdResult {
  std::string Output;     // standard output and standard error together, in the order written
  int64_t ExitCode = -1;  // -1 when the program could not be started or has no exit status
};

inline const kit::Error ErrCommandTimedOut = kit::Error::New("command execution timed out");

// Runs name (a bare name is looked up on the search path) with args, hidden,
// in our environment and folder, standard input on the null device. Within
// the limit: the result, with the error "exit code: %d" unless the exit code
// is 0 (-1 included, for a program that could not be started). Past the
// limit: the child is killed, no result and ErrCommandTimedOut.
kit::Result<std::optional<CmdResult>> RunCommand(const std::string& name, const std::vector<std::string>& args,
                                                 kit::Duration limit);

// The child to run for name and args.
kit::osutils::ProcessSpec createCommand(const std::string& name, const std::vector<std::string>& args);

// "< \"name\" arg1 \"arg two\" >": arguments that are empty or hold a blank
// are quoted; no arguments leave two blanks before ">".
std::string prettyPrintCommand(const std::string& name, const std::vector<std::string>& args);

}  // namespace client::command
