// Installing queues of the three connection types and printer drivers.
#include "kit/base/format.hpp"
#include "kit/print/winprint/winprint.hpp"
#include "printerupdater/updater/updater.hpp"

namespace printerupdater::updater {
namespace {

using kit::Error;
using kit::Sprintf;

// rundll32 wants the library and its entry point, joined by a comma, as the first argument.
const std::string kPrintUI = "printui.dll,PrintUIEntry";

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

ErrCode Updater::InstallPrinter(InstallPrnParams params) { return installPrinter(std::move(params)); }

ErrCode Updater::InstallDriver(InstallDrvParams params) { return installDriver(params); }

// Takes its own copy of the parameters because the directprint path overwrites the connection with
// a port name. The steps are: look for the queue, check rights, install or change it, then look
// again.
ErrCode Updater::installPrinter(InstallPrnParams p) {
  // A queue of the same name is changed where it stands: deleting it would
  // drop the jobs that wait in it.
  auto present = hasPrinter(p.PrnName);
  // A failed check counts as absent, so a fresh install is tried. deletePrinter takes the opposite
  // view and counts it as present.
  const bool exists = !present.err && present.value;
  if (exists) out() << "A printer already exists with the same name. Changing it in place.\n";
  // Server connections go on without root, the samba kind included. The other types stop here,
  // before anything has been changed.
  if (p.ConType != "serverprint" && !tools.IsRoot()) {
    out() << "No root access. Are you running as root?\n";
    return ErrNoAdminAccess;
  }
  // An existing connection is left as it is, and control goes on to the final check. Samba queues
  // are excluded, as their driver and port can be changed in place.
  if (p.ConType == "serverprint" && exists && p.HostProtocol != "samba") {
    out() << "The server connection is already there.\n";
  } else if (p.ConType == "serverprint") {
    if (p.HostProtocol == "samba") {
      out() << Sprintf("Installing samba server queue '%s'\n", p.PrnName);
      if (Error err = exists ? changeLocalPrinter(p.PrnName, p.DrvName, p.Connection)
                             : installSambaServerPrinter(p.PrnName, p.DrvName, p.Connection)) {
        out() << Sprintf("Error installing printer. Error: %s\n", err.Text());
        return ErrPrnInstallFailed;
      }
    } else if (Error err = installServerPrinter(p.PrnName, p.DrvName)) {
      out() << Sprintf("Error installing server printer. Error: %s\n", err.Text());
      return ErrPrnInstallFailed;
    }
  } else {
    if (p.ConType == "directprint") {
      // The port is set up before the queue, because the commands below name it as the queue's
      // port. Other types, such as nimbraprint, use the given connection as the port directly.
      p.Connection = constructDPPortName(p.PrnName, p.Connection);
      if (Error err = installPrinterPort(p)) {
        out() << Sprintf("Error installing port. Error: %s\n", err.Text());
        return ErrPrnInstallFailed;
      }
    }
    if (Error err = exists ? changeLocalPrinter(p.PrnName, p.DrvName, p.Connection)
                           : installLocalPrinter(p.PrnName, p.DrvName, p.Connection)) {
      out() << Sprintf("Error installing printer. Error: %s\n", err.Text());
      return ErrPrnInstallFailed;
    }
    // A failure to switch to raw spooling is only logged: the queue is already in place, and the
    // result depends on the check that follows.
    if (p.KeepAdvFeat) {
      out() << "Instructed to keep advanced printing features. Spool files will not be raw\n";
    } else if (Error err = turnOffAdvancedPrinting(p.PrnName)) {
      out() << Sprintf("Unable to off advanced printing. Error: %s\n", err.Text());
    }
  }
  // Success of the command alone is not enough; the queue must be found under its name. A check
  // that fails counts as a failed install.
  auto confirmed = hasPrinter(p.PrnName);
  if (!confirmed.err && confirmed.value) return ErrNone;
  out() << "Failed to validate the installed printer.\n";
  return ErrPrnInstallFailed;
}

Error Updater::installServerPrinter(const std::string& printerName, const std::string& /*driverName*/) {
  // Access is tested first, so a queue that cannot be reached ends here with that error and no
  // connection is attempted.
  if (Error err = tools.CheckAccess(printerName)) {
    out() << Sprintf("check access to server printer '%s' failed\n", printerName);
    return err;
  }
  return Run("rundll32.exe", {kPrintUI, "/in", "/n", printerName, "/u", "/q"});
}

Error Updater::installSambaServerPrinter(const std::string& printerName, const std::string& driverName,
                                         const std::string& connection) {
  return Run("rundll32.exe", {kPrintUI, "/if", "/b", printerName, "/n", "Not Used", "/m", driverName, "/r", connection,
                              "/Y", "/u", "/x", "/q"});
}

Error Updater::installLocalPrinter(const std::string& printerName, const std::string& driverName,
                                   const std::string& port) {
  std::vector<std::string> args{kPrintUI,   "/if", "/b", printerName, "/n", "Not Used", "/m",
                                driverName, "/r",  port, "/Y",        "/u", "/q"};
  if (StartsWith(port, "http")) args.push_back("/x");
  return Run("rundll32.exe", args);
}

Error Updater::changeLocalPrinter(const std::string& printerName, const std::string& driverName,
                                  const std::string& port) {
  // Settings follow as pairs of name and value, so PortName and DriverName must each stand
  // directly before their own value.
  return Run("rundll32.exe", {kPrintUI, "/Xs", "/n", printerName, "PortName", port, "DriverName", driverName, "/q"});
}

Error Updater::turnOffAdvancedPrinting(const std::string& printerName) {
  // With script use turned off this reports success and changes nothing.
  if (!rawSpoolingByScript) return {};
  auto script = getPrintScript("prncnfg.vbs");
  // The lookup can fail, or succeed with an empty path. Both must end here, or cscript would be
  // started without a script.
  if (script.err) return script.err;
  if (script.value.empty()) return Error::New("failed to find a valid printer configuration script");
  out() << Sprintf("Printer configuration script is %s\n", script.value);
  return Run("cscript.exe", {script.value, "-t", "-p", printerName, "+rawonly"});
}

ErrCode Updater::installDriver(const InstallDrvParams& p) {
  if (!tools.IsRoot()) {
    out() << "No root access. Are you running as root?\n";
    return ErrNoAdminAccess;
  }
  if (Error err = installDrv(p.DrvName, p.DrvFile)) {
    out() << Sprintf("Error installing driver. Error: %s\n", err.Text());
    return ErrDrvInstallFailed;
  }
  return ErrNone;
}

Error Updater::installDrv(const std::string& driverName, const std::string& driverFile) {
  // A clean run of the command does not prove the install, so the spooler's driver list is read
  // afterwards.
  if (Error err = Run("rundll32.exe", {kPrintUI, "/ia", "/m", driverName, "/f", driverFile, "/u", "/q"})) return err;
  auto drivers = kit::print::winprint::AllPrinterDrivers(tools.Spooler());
  // If the list cannot be read, the install counts as done: there is no evidence against it.
  if (drivers.err) {
    out() << "Couldn't get a list of drivers to confirm whether driver installation was successful."
          << "Keeping with best effort policy, continuing...";
    return {};
  }
  // Compared byte for byte, unlike printer names, so the driver name must be given just as the
  // spooler lists it.
  for (const auto& name : drivers.value)
    if (name == driverName) return {};
  return Error::New("Failed to install. Possiblities are, invalid driver certificate or wrong architecture.\n");
}

}  // namespace printerupdater::updater
