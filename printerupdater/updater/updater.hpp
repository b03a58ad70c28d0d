// The printer updater's operations on printers, drivers and ports: install,
// delete, restore settings, existence and the default printer, with the port
// tool's ports and the paths of the tools they use. Every operation prints its
// messages on the updater's output and returns an ErrCode.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "kit/base/result.hpp"
#include "printerupdater/updater/records.hpp"
#include "printerupdater/updater/validate.hpp"
#include "printerupdater/utils/utils.hpp"

namespace printerupdater::updater {

// The port name of a "directprint" queue: a null port name as it is, else
// "pd_" followed by the printer name.
std::string constructDPPortName(const std::string& printerName, const std::string& connection);
// "nul" or "nul:" in any letter case.
bool isPortNameNul(const std::string& portName);

// Whether a queue needs the printing administration script to spool raw
// (Windows); false where a queue the updater makes passes jobs through raw
// as it is made (the CUPS stand-in, standin/).
bool QueuesNeedRawSpoolingScript();

class Updater {
 public:
  // The platform's spooler and tools, messages on standard output.
  Updater();
  explicit Updater(utils::Tools tools);

  ErrCode InstallPrinter(InstallPrnParams params);
  ErrCode InstallDriver(InstallDrvParams params);
  ErrCode DeletePrinter(DeleteParams params);
  ErrCode UpdatePrinterCapabilities(const std::string& prnName, const std::string& conType, const std::string& file);
  ErrCode ExistsPrinter(const std::string& prnName);
  ErrCode SetPrinterAsDefault(const std::string& prnName);

  // The printer search every command uses: case-insensitive, first match.
  kit::Result<bool> hasPrinter(const std::string& name);

  // Ports.
  kit::Error installPrinterPort(const InstallPrnParams& params);
  kit::Result<Port> getPortDetails(const std::string& portName);
  bool deepComparePort(const InstallPrnParams& requested, const Port& installed);
  kit::Result<std::string> getPortNameFromPrinter(const std::string& printerName);
  kit::Error deletePrinterPort(const std::string& ownPort, const std::string& inferredPort);
  void tryDeletePort(const std::string& printerName);
  kit::Result<bool> isNullLocalPort(const std::string& portName);

  // Paths.
  kit::Result<std::string> getPrintScript(const std::string& scriptName);
  kit::Result<std::string> getZTPrinterPortsExPath();
  kit::Result<std::string> getZTPrinterPortsOutputFileName();

  utils::Tools tools;
  // The folder the port tool and its information file are looked for in;
  // empty: the folder of this executable.
  std::string exeDir;
  // The Windows folder; production reads the environment variable windir.
  std::function<std::string()> windowsDir;
  // Whether turnOffAdvancedPrinting runs the printing administration script;
  // without it the step has nothing to do.
  bool rawSpoolingByScript = QueuesNeedRawSpoolingScript();
  kit::Duration portDeleteRetryPause{std::chrono::seconds(10)};
  kit::Duration capsCheckPause{std::chrono::seconds(2)};

 private:
  std::ostream& out() { return tools.Out(); }
  kit::Error Run(const std::string& program, const std::vector<std::string>& args) { return tools.Run(program, args); }

  ErrCode installPrinter(InstallPrnParams p);
  ErrCode installDriver(const InstallDrvParams& p);
  kit::Error installDrv(const std::string& driverName, const std::string& driverFile);
  kit::Error installServerPrinter(const std::string& printerName, const std::string& driverName);
  kit::Error installSambaServerPrinter(const std::string& printerName, const std::string& driverName,
                                       const std::string& connection);
  kit::Error installLocalPrinter(const std::string& printerName, const std::string& driverName,
                                 const std::string& port);
  // Sets the port and driver of an existing queue, which keeps its jobs.
  kit::Error changeLocalPrinter(const std::string& printerName, const std::string& driverName, const std::string& port);
  kit::Error turnOffAdvancedPrinting(const std::string& printerName);

  ErrCode deletePrinter(const std::string& name, const std::string& conType);
  kit::Error clearPrintQueue(const std::string& name);
  kit::Error deletePrn(const std::string& name);
  kit::Error deleteServerPrinter(const std::string& name);
  kit::Error updatePrinterCapabilities(const std::string& name, const std::string& conType, const std::string& file);
  ErrCode setPrinterAsDefault(const std::string& name);

  kit::Error runPortTool(const std::vector<std::string>& args, bool silent);
};

// The process-wide updater that the program's commands use.
Updater& DefaultUpdater();

}  // namespace printerupdater::updater
