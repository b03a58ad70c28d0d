// Deleting queues, restoring their settings, the existence check and the
// default printer.
#include <algorithm>
#include <thread>

#include "kit/base/format.hpp"
#include "kit/print/winprint/winprint.hpp"
#include "printerupdater/updater/foldcase.hpp"
#include "printerupdater/updater/updater.hpp"

namespace printerupdater::updater {
namespace {

using kit::Error;
using kit::Result;
using kit::Sprintf;

const std::string kPrintUI = "printui.dll,PrintUIEntry";
// Counts checks, not pauses: four checks have at most three pauses between them.
constexpr int kCapsChecks = 4;

bool BeyondASCII(const std::string& s) {
  // char may be signed; without the cast a byte such as 0xC3 could read as -61 and pass for ASCII.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

// The spooler is asked for the one name, not for the list of every printer:
// a check costs the same with ten printers installed as with thousands. The
// list is read only where the open cannot answer: a "\\server\queue" name
// (an open reaches the server, listed or not) and a name beyond ASCII that
// the open did not find (the spooler may fold ASCII letters alone).
Result<bool> Updater::hasPrinter(const std::string& name) {
  // The literal stands for two backslashes, the start of a server queue's name.
  const bool connection = name.rfind("\\\\", 0) == 0;
  if (!connection) {
    auto held = kit::print::winprint::OpenedPrinterName(tools.Spooler(), name);
    if (held.err) return {false, held.err};
    // The name the spooler gives back is compared again. If it is not the one asked for, the
    // search goes on to the list instead of reporting a match.
    if (!held.value.empty() && EqualFold(held.value, name)) {
      out() << Sprintf("Found printer %s\n", held.value);
      return true;
    }
    // An empty answer settles the matter for ASCII names only; other names get a second look in
    // the list.
    if (held.value.empty() && !BeyondASCII(name)) {
      out() << Sprintf("Couldn't find printer %s\n", name);
      return false;
    }
  }
  auto printers = kit::print::winprint::AllPrinters(tools.Spooler());
  if (printers.err) return {false, printers.err};
  for (const auto& listed : printers.value) {
    if (EqualFold(listed, name)) {
      out() << Sprintf("Found printer %s\n", listed);
      return true;
    }
  }
  out() << Sprintf("Couldn't find printer %s\n", name);
  return false;
}

ErrCode Updater::ExistsPrinter(const std::string& prnName) {
  auto found = hasPrinter(prnName);
  if (found.err) {
    out() << Sprintf("exists check failed for printer '%s': %v\n", prnName, found.err);
    return ErrPrnCheckFailed;
  }
  if (found.value) {
    out() << Sprintf("printer '%s' exists\n", prnName);
    return ErrPrnExist;
  }
  out() << Sprintf("printer '%s' does not exist\n", prnName);
  return ErrNone;
}

ErrCode Updater::DeletePrinter(DeleteParams params) { return deletePrinter(params.PrnName, params.ConType); }

// Returns ErrNone when there is nothing to delete, so a repeated deletion succeeds. For other
// queues the order is purge, note the port, delete, check, then remove the port.
ErrCode Updater::deletePrinter(const std::string& name, const std::string& conType) {
  auto found = hasPrinter(name);
  // A failed check counts as present, so that the deletion is tried.
  const bool present = found.err || found.value;
  if (!present) {
    // The queue may be gone while its port is left behind, so the port is tried here too. Without
    // root this is skipped, and the outcome stays ErrNone either way.
    if (conType == "directprint" && tools.IsRoot()) tryDeletePort(name);
    out() << "No printer to delete.";
    return ErrNone;
  }
  // Handled before the root check, because removing a server connection is allowed without root
  // here.
  if (conType == "serverprint") {
    if (Error err = deleteServerPrinter(name)) {
      out() << Sprintf("Error deleting server printer. Error: %s\n", err.Text());
      return ErrPrnDelFailed;
    }
    out() << Sprintf("Server connection successfully removed %s.\n", name);
    return ErrNone;
  }
  if (!tools.IsRoot()) {
    out() << "No root access. Are you running as root?\n";
    return ErrNoAdminAccess;
  }
  // The result of the purge is dropped: a queue that cannot be emptied is still put up for
  // deletion.
  out() << "Try clearing print queue before deletion attempt, in case there are left over jobs.\n";
  (void)clearPrintQueue(name);
  ErrCode result = ErrNone;
  const std::string inferredPort = constructDPPortName(name, "");
  std::string ownPort;
  if (conType == "directprint") {
    // The queue's port has to be read while the queue still exists. If that fails, ownPort stays
    // empty and the port name derived from the printer name is still handed on.
    auto port = getPortNameFromPrinter(name);
    if (!port.err) ownPort = port.value;
  }
  if (Error err = deletePrn(name)) {
    out() << Sprintf("Error deleting printer. Error: %s\n", err.Text());
    result = ErrPrnDelFailed;
  } else {
    // The command may succeed and leave the queue in place, so it is looked up again. A failed
    // lookup counts as still present.
    auto still = hasPrinter(name);
    if (still.err || still.value) {
      out() << "Printer still exists in the system. Couldn't delete.\n";
      result = ErrPrnDelFailed;
    } else {
      out() << Sprintf("Deleted printer %s\n", name);
    }
  }
  // Comes after the queue, since Windows refuses to delete a port that a printer uses. It runs
  // even if the queue was not deleted, and its own failure leaves the result unchanged.
  if (conType == "directprint") {
    out() << (result == ErrNone ? "Continuing to delete port.\n" : "As a best effort, going to try to delete port.\n");
    if (Error err = deletePrinterPort(ownPort, inferredPort)) {
      out() << Sprintf("Couldn't delete port. Port: %s, Error: %v\n", ownPort, err)
            << "Best effort, log and continue...\n";
    } else {
      out() << "Port operation successfull.\n";
    }
  }
  return result;
}

Error Updater::clearPrintQueue(const std::string& name) {
  return Run("rundll32", {kPrintUI, "/q", "/Xs", "/n", name, "status", "purge"});
}

Error Updater::deletePrn(const std::string& name) { return Run("rundll32.exe", {kPrintUI, "/dl", "/n", name, "/q"}); }

Error Updater::deleteServerPrinter(const std::string& name) {
  return Run("rundll32.exe", {kPrintUI, "/dn", "/n", name, "/q"});
}

ErrCode Updater::UpdatePrinterCapabilities(const std::string& prnName, const std::string& conType,
                                           const std::string& file) {
  if (Error err = updatePrinterCapabilities(prnName, conType, file)) {
    // An empty text marks a failure already reported by the function below, so no blank line is
    // printed for it.
    if (!err.Text().empty()) out() << err.Text() << "\n";
    return ErrCapsFailed;
  }
  return ErrNone;
}

Error Updater::updatePrinterCapabilities(const std::string& name, const std::string& conType, const std::string& file) {
  // Server connections are skipped and count as success, without checking that the printer exists.
  if (conType == "serverprint") return {};
  Result<bool> check;
  // Gives the printer time to appear. With four checks, a printer first found on the third costs
  // two pauses; after a fourth miss the loop returns at once without another pause.
  for (int i = 1; i <= kCapsChecks; ++i) {
    check = hasPrinter(name);
    if (!check.err && check.value) break;
    if (i == kCapsChecks) {
      out() << "Printer doesn't exist. Failed to set capabilities.\n";
      return check.err ? check.err : Error::New("");
    }
    // Shows the messages so far before the wait instead of after it.
    out().flush();
    std::this_thread::sleep_for(capsCheckPause);
  }
  return Run("rundll32.exe", {kPrintUI, "/q", "/Sr", "/n", name, "/a", file, "p", "h", "i", "r", "g", "u", "d", "c"});
}

ErrCode Updater::SetPrinterAsDefault(const std::string& prnName) { return setPrinterAsDefault(prnName); }

ErrCode Updater::setPrinterAsDefault(const std::string& name) {
  if (Error err = Run("rundll32.exe", {kPrintUI, "/y", "/n", name, "/q"})) {
    out() << Sprintf("Command failed: %v\n", err);
    return ErrSetDefaultFailed;
  }
  auto current = kit::print::winprint::DefaultPrinter(tools.Spooler());
  // The spooler is asked which printer is now the default; an exact match is needed for success. A
  // failed query or another name gives ErrSetDefaultFailed.
  if (!current.err && current.value == name) {
    out() << Sprintf("Successfully set the default printer to %s\n", name);
    return ErrNone;
  }
  return ErrSetDefaultFailed;
}

}  // namespace printerupdater::updater
