// Child programs for the printer updater (run with a time limit, output shown,
// discarded or captured), the administrator probe and the reachability check
// of server printers.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/print/winprint/procs.hpp"

namespace printerupdater::utils {

inline constexpr std::chrono::seconds kRunLimit{600};

// The program cannot be found; nothing was started.
inline const kit::Error ErrCommandNotFound = kit::Error::New("Failed to find command.");

enum class Output { Show, Discard, Capture };

struct Invocation {
  std::string program;  // a name with a folder is taken where it points, a bare name is searched for
  std::vector<std::string> args;
  Output output = Output::Show;
  bool resetLocale = false;  // the child's environment gets "LC_ALL=C"
  kit::Duration limit{kRunLimit};
};

struct Outcome {
  int64_t exitCode = -1;
  std::string output;  // standard output and error together, for Output::Capture
};

// Starts child programs. On Windows the program itself runs; the Linux
// stand-in (standin/) carries Windows' printing tools out on CUPS.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Runs the program to its end. ErrCommandNotFound when it cannot be found;
  // a failure to start, or the limit passing (the child is killed), is an
  // error; any exit code is an outcome.
  virtual kit::Result<Outcome> Launch(const Invocation& inv) = 0;
};

// The process-wide launcher of this platform.
Launcher& DefaultLauncher();

class Tools {
 public:
  // The platform's launcher and spooler, messages on standard output.
  Tools();
  Tools(Launcher& launcher, kit::print::winprint::SpoolerAPI& spooler, std::ostream& out);

  // Runs a program with its output shown; a non-zero exit is an error.
  kit::Error Run(const std::string& program, const std::vector<std::string>& args) const;
  // The same with the output discarded.
  kit::Error RunSilently(const std::string& program, const std::vector<std::string>& args) const;
  // The same with standard output and error captured as one text.
  kit::Result<std::string> RunWithOutput(bool resetLocale, const std::string& program,
                                         const std::vector<std::string>& args) const;
  // True when "net session" succeeds, which Windows refuses to non-administrators.
  bool IsRoot() const;
  // For a "\\server\queue" name, fails when that printer cannot be opened.
  kit::Error CheckAccess(const std::string& printerName) const;

  kit::print::winprint::SpoolerAPI& Spooler() const { return *spooler_; }
  std::ostream& Out() const { return *out_; }

  kit::Duration limit{kRunLimit};

 private:
  kit::Result<Outcome> Start(const std::string& program, const std::vector<std::string>& args, Output output,
                             bool resetLocale) const;

  Launcher* launcher_;
  kit::print::winprint::SpoolerAPI* spooler_;
  std::ostream* out_;
};

}  // namespace printerupdater::utils
