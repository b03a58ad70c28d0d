/*
 * Registers four command-line options once and keeps pointers to their values, which CurrentFlags
 * copies into a Flags on each call.
 */
#include "client/ippprint/options.hpp"

#include "kit/base/flag.hpp"

namespace client::ippprint {

namespace {

struct registered {
  // These point at the flag library's own storage, so parsing the command line later changes what
  // they show.
  bool* cloudPrintEnabled;
  bool* preferLocalPrinting;
  bool* fullIPPLogging;
  int* localPrintingTimeoutSecs;
};

const registered& options() {
  // A function-local static registers the options once, whichever caller comes first.
  static const registered r{
      kit::flag::CommandLine().Bool("cloudPrintEnabled", true, "Enables Nimbra Cloud Print"),
      kit::flag::CommandLine().Bool("preferLocalPrinting", false, "Prefer local network Nimbra Print if available"),
      kit::flag::CommandLine().Bool("fullIPPLogging", false, "Enable full IPP logging on the client"),
      kit::flag::CommandLine().Int("localPrintingTimeoutSecs", 30,
                                   "Number of seconds for local network Nimbra Print server to respond"),
  };
  return r;
}

// On the command line before the program parses it.
[[maybe_unused]] const registered& registeredAtStart = options();

}  // namespace

Flags CurrentFlags() {
  const registered& r = options();
  return {*r.cloudPrintEnabled, *r.preferLocalPrinting, *r.fullIPPLogging, *r.localPrintingTimeoutSecs};
}

}  // namespace client::ippprint
