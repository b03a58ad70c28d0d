// The Linux stand-in for starting Windows' printing tools: the commands that
// the updater gives rundll32.exe (printui.dll,PrintUIEntry), cscript.exe
// (prncnfg.vbs) and net are carried out on the CUPS scheduler with lpadmin
// and cancel, each started without a shell; every other program runs as it is.
//
// PrintUIEntry, as the updater uses it:
//   /if /b N /m D /r P ...   lpadmin -p Q -D N -v URI [model] -o windows-port-default=P
//                            -o windows-driver-default=D -E
//                            URI: P itself when it is a URI (http and https
//                            as CUPS's ipp and ipps, with -o
//                            printer-error-policy=abort-job; the client's own
//                            listener on loopback with "?version=1.0", so
//                            that CUPS sends it one Print-Job with a
//                            Content-Length); a port of the port
//                            table (socket://, lpd://, file:); "\\host\q"
//                            gives smb://host/q. Model: the PPD recorded for
//                            D, none (a raw queue) for a driver recorded
//                            without one, else "-m D" (a model CUPS knows:
//                            "everywhere", "raw", drv:///...); "everywhere" of
//                            an ipp:// or ipps:// URI goes as "-P" with the PPD
//                            that model gives, made from the printer's
//                            attributes before lpadmin runs.
//   /in /n \\S\Q             lpadmin -p Q' -D N -v ipp://S/printers/Q -E
//   /ia /m D /f F            records D with its file F in the driver table; F
//                            must exist, and a ".ppd" or ".ppd.gz" F is the
//                            PPD that queues of D get
//   /dl or /dn /n N          lpadmin -x Q
//   /Xs /n N status purge    cancel -a Q
//   /Sr /n N /a F ...        lpadmin -p Q -o <line> for every "name=value" line of F
//   /y /n N                  the user's default destination Q (cupsSetDests, as
//                            lpoptions -d); the scheduler's default is left alone
// cscript.exe <dir>/prncnfg.vbs -t -p N +rawonly: lpadmin -p Q -o windows-rawonly-default=true.
// net session: succeeds for root only, as Windows grants it to administrators.
// Q is the CUPS queue that holds the Windows name N (winprint's FindLocalQueue);
// a new queue is named by QueueForPrinter, which refuses a name that cannot be
// a CUPS queue name before anything is made. A scheduler that cannot be asked
// is refused with CUPS's cause before any CUPS tool runs.
#pragma once

#include <functional>
#include <string>

#include "printerupdater/utils/utils.hpp"

namespace printerupdater::utils::standin {

class CupsToolLauncher final : public Launcher {
 public:
  // stateDir: the stand-in spooler's folder (winprint's SpoolerDir()).
  explicit CupsToolLauncher(std::string stateDir);

  kit::Result<Outcome> Launch(const Invocation& inv) override;

  // Whether the caller counts as an administrator; root by default.
  std::function<bool()> isAdmin;

 private:
  std::string stateDir_;
};

}  // namespace printerupdater::utils::standin
