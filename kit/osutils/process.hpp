// Running a child program to its end with a time limit, its standard output
// and standard error captured as one text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/context.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"

namespace kit::osutils {

struct ProcessSpec {
  std::string program;                          // a bare name is looked up on PATH
  std::vector<std::string> args;                // the arguments after the program name
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt: this process's environment
  std::string dir;                              // working folder; "" keeps ours
  enum class Output { Capture, Inherit, Discard } output = Output::Capture;
  // Called with the child's process ID once it runs, before the wait: until
  // the wait reaps it, that ID names this child alone.
  std::function<void(int pid)> started;
};

struct ProcessResult {
  std::string path;       // the program as started (resolved on PATH)
  std::string output;     // standard output and standard error together, in the order written
  int64_t exitCode = -1;  // -1 when it did not start or a signal ended it
  int signal = 0;         // the signal that ended it; 0 when it exited
};

// The limit passed before the program ended.
inline const Error ErrProcessTimedOut = Error::New("process timed out");
inline const Error ErrExecutableNotFound = Error::New("executable file not found in $PATH");

// "< \"cmd\" arg1 \"arg two\" >", for logs: arguments that are empty or hold a blank are quoted.
std::string CommandText(const std::string& cmd, const std::vector<std::string>& args);

// The program a name stands for: a name with a "/" as it is, a bare name
// searched along PATH. Fails with `exec: "name": ...` around the cause.
Result<std::string> LookPath(std::string_view name);

// Starts the program (standard input on the null device, only the standard
// handles inherited) and waits until it ends, the limit passes or ctx ends.
// A limit of zero or less has already passed, so nothing is started. On a
// time-out or cancellation the child (not its own children) is killed and
// reaped; the result keeps the output so far and err is ErrProcessTimedOut
// or ctx.Err(). A program that cannot be found or started gives exit code -1
// and the start error; a start that finds no process or memory free (EAGAIN,
// ENOMEM) is tried again, at growing pauses, for up to 10 s within the limit
// and while ctx runs. A non-zero exit is a result, not an error.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec, Duration limit);

}  // namespace kit::osutils
