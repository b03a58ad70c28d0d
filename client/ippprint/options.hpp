// The command-line options that steer job routing and IPP logging.
#pragma once

#include <functional>

namespace client::ippprint {

// The options' values at one moment.
struct Flags {
  bool cloudPrintEnabled = true;
  bool preferLocalPrinting = false;
  bool fullIPPLogging = false;
  // Accepted and read by nothing: the readiness probe keeps the local-network client's own limits.
  int localPrintingTimeoutSecs = 30;
};

// The values on the program's command line (registered there when the program starts).
Flags CurrentFlags();

// Where the back end and the router read the options; tests give their own.
using FlagsFunc = std::function<Flags()>;

}  // namespace client::ippprint
