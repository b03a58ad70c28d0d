// The printer updater's view of the print spooler: the printer and driver
// lists, the default printer and open printers with their level-2 facts, over
// the procedures of procs.hpp with the spooler's buffer-sizing rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/result.hpp"
#include "kit/print/winprint/procs.hpp"

namespace kit::print::winprint {

// The process-wide spooler: on this platform the CUPS stand-in of standin/.
SpoolerAPI& DefaultSpooler();

struct PrinterInfo {
  std::string ServerName;
  std::string PrinterName;
  std::string ShareName;
  std::string PortName;
  std::string DriverName;
  std::string Comment;
  std::string Location;
  std::string PrintProcessor;
  std::string Datatype;
  std::string Parameters;
  uint32_t Jobs = 0;
  uint32_t Status = 0;
  bool IsShared = false;
  uint32_t Attributes = 0;
};

// An open printer; Close (or dropping it) releases the spooler handle.
class Printer {
 public:
  Printer() = default;
  Printer(SpoolerAPI* api, RawPrinterHandle h) : api_(api), h_(h) {}
  Printer(Printer&& other) noexcept;
  Printer& operator=(Printer&& other) noexcept;
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer();

  Result<PrinterInfo> GetInfo() const;
  // The printer's name as the spooler holds it (GetPrinterW level 4).
  Result<std::string> GetName() const;
  // Bytes the spooler took; an empty buffer writes nothing.
  Result<uint32_t> Write(std::string_view data) const;
  Error Close();
  bool IsOpen() const { return api_ != nullptr; }

 private:
  SpoolerAPI* api_ = nullptr;
  RawPrinterHandle h_ = 0;
};

// The default printer's name.
Result<std::string> DefaultPrinter(SpoolerAPI& api);
// Names of the local printers and printer connections, in the spooler's order.
Result<std::vector<std::string>> AllPrinters(SpoolerAPI& api);
// Names of the installed printer drivers of this process's environment.
Result<std::vector<std::string>> AllPrinterDrivers(SpoolerAPI& api);
Result<Printer> NiceOpenPrinter(SpoolerAPI& api, std::string_view name);
// The name of the printer that name opens, as the spooler holds it (letter
// case may differ); "" when the spooler has no printer of that name
// (ERROR_INVALID_PRINTER_NAME). One open and GetPrinterW level 4: its cost
// does not grow with the printers installed. A "\\server\queue" name opens
// a connection the spooler may not list: those are for AllPrinters.
Result<std::string> OpenedPrinterName(SpoolerAPI& api, std::string_view name);

// The same on DefaultSpooler().
Result<std::string> DefaultPrinter();
Result<std::vector<std::string>> AllPrinters();
Result<std::vector<std::string>> AllPrinterDrivers();
Result<Printer> NiceOpenPrinter(std::string_view name);

}  // namespace kit::print::winprint
