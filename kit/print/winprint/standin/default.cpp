// The process-wide spooler of this platform.
#include "kit/print/winprint/standin/cups_spooler.hpp"
#include "kit/print/winprint/standin/state.hpp"
#include "kit/print/winprint/winprint.hpp"

namespace kit::print::winprint {

SpoolerAPI& DefaultSpooler() {
  static standin::CupsSpooler spooler(standin::SpoolerDir());
  return spooler;
}

}  // namespace kit::print::winprint
