/*
 * Runs child programs through a Launcher and checks server printers through a spooler. Run,
 * RunSilently and RunWithOutput differ in what they do with the output and all pass through Start,
 * which turns a non-zero exit code into an error. IsRoot is built on the same path, while
 * CheckAccess starts no program. The launcher, spooler and stream are kept by address and have to
 * outlive the object.
 */
#include "printerupdater/utils/utils.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <iostream>

#include "kit/print/winprint/winprint.hpp"

namespace printerupdater::utils {

Tools::Tools() : Tools(DefaultLauncher(), kit::print::winprint::DefaultSpooler(), std::cout) {}

Tools::Tools(Launcher& launcher, kit::print::winprint::SpoolerAPI& spooler, std::ostream& out)
    : launcher_(&launcher), spooler_(&spooler), out_(&out) {}

kit::Result<Outcome> Tools::Start(const std::string& program, const std::vector<std::string>& args, Output output,
                                  bool resetLocale) const {
  // A child writes straight to the shared standard output: ours goes first.
  out_->flush();
  // C stdio has a buffer of its own, which flushing out_ need not empty.
  std::fflush(stdout);
  auto r = launcher_->Launch(Invocation{program, args, output, resetLocale, limit});
  if (r.err) return r;
  // The outcome goes back beside the error, so RunWithOutput can still hand over what a failed
  // program printed.
  if (r.value.exitCode != 0) return {r.value, kit::Errorf("exit status %d", r.value.exitCode)};
  return r;
}

kit::Error Tools::Run(const std::string& program, const std::vector<std::string>& args) const {
  return Start(program, args, Output::Show, false).err;
}

kit::Error Tools::RunSilently(const std::string& program, const std::vector<std::string>& args) const {
  return Start(program, args, Output::Discard, false).err;
}

kit::Result<std::string> Tools::RunWithOutput(bool resetLocale, const std::string& program,
                                              const std::vector<std::string>& args) const {
  auto r = Start(program, args, Output::Capture, resetLocale);
  return {r.value.output, r.err};
}

// Any error counts as no, including a net command that can't be found or runs past the limit.
bool Tools::IsRoot() const { return !RunSilently("net", {"session"}); }

kit::Error Tools::CheckAccess(const std::string& printerName) const {
  // Needs two backslashes, a server, another backslash and a queue: "\\srv\Office" matches,
  // "\\srv" and "one\two" do not.
  static const RE2 serverPrinter(R"((\\\\.+)\\(.+).*)");
  if (!RE2::PartialMatch(printerName, serverPrinter)) {
    *out_ << kit::Sprintf("not a server printer '%s'", printerName) << "\n";
    return {};
  }
  // The cause of a failed opening goes to the output; the caller gets one general error for all
  // causes.
  auto printer = kit::print::winprint::NiceOpenPrinter(*spooler_, printerName);
  if (printer.err) {
    *out_ << kit::Sprintf("failed to open printer %s: %v", printerName, printer.err) << "\n";
    return kit::Error::New("printer not found, unaccessible or server unavailable\n");
  }
  (void)printer.value.Close();
  return {};
}

}  // namespace printerupdater::utils
