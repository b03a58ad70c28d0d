// The Linux stand-in for the spooler procedures: the CUPS scheduler that
// libcups reaches (CUPS_SERVER, else the client configuration) stands for the
// Windows spooler.
//
// Printers are the CUPS queues, named by their Windows names (state.hpp's
// QueueName and WindowsNameOf); a queue's port is its recorded Windows port
// name, else its device URI; the default printer is the user's default
// destination (cupsGetNamedDest: the user's lpoptions, else the scheduler's
// default); the drivers are the table of installed drivers. OpenPrinter of "\\server\queue"
// that is no local queue asks that server's scheduler (port 631) for the
// queue, as Windows asks the print server. OpenPrinter asks for the one queue
// (one request for each form of its name, QueueCandidates), never for the
// list; GetPrinter level 4 answers from the handle. WritePrinter sends each buffer as
// one raw job. Handles live in a table of this object, so closing an unknown
// or closed handle fails as on Windows. A failure of the scheduler's says in
// its text what CUPS gave as the cause, and is Is-equal to the Windows error
// it stands for (SpoolerErrorCode reads that code).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/base/result.hpp"
#include "kit/print/winprint/procs.hpp"

namespace kit::print::winprint::standin {

// The queue of the local scheduler that holds a Windows name; "" when none does.
// It and QueueForPrinter take the answer of this process's last lookup of the
// same name (an open, a check) once, when it is under half a second old and
// ForgetQueueLookups has not been called since, rather than asking again.
Result<std::string> FindLocalQueue(std::string_view windowsName);
// Whoever changes the scheduler's queues calls this first.
void ForgetQueueLookups();
// The queue a printer of that Windows name is made as: the queue that holds
// the name already, else QueueName's. An error when the name cannot be a
// queue name (CheckedQueueName) or that queue holds another printer.
Result<std::string> QueueForPrinter(std::string_view windowsName);

class CupsSpooler final : public SpoolerAPI {
 public:
  // stateDir: the folder of the driver table (SpoolerDir() in production).
  explicit CupsSpooler(std::string stateDir);

  Error GetDefaultPrinter(char16_t* buffer, uint32_t* size) override;
  Error ClosePrinter(RawPrinterHandle printer) override;
  Error OpenPrinter(const char16_t* printerName, RawPrinterHandle* printer, const void* defaults) override;
  Error GetPrinter(RawPrinterHandle printer, uint32_t level, uint8_t* buffer, uint32_t bufSize,
                   uint32_t* needed) override;
  Error EnumPrinters(uint32_t flags, const char16_t* name, uint32_t level, uint8_t* buffer, uint32_t bufSize,
                     uint32_t* needed, uint32_t* returned) override;
  Error EnumPrinterDrivers(const char16_t* name, const char16_t* environment, uint32_t level, uint8_t* buffer,
                           uint32_t bufSize, uint32_t* needed, uint32_t* returned) override;
  Error WritePrinter(RawPrinterHandle printer, const void* buffer, uint32_t bufSize, uint32_t* written) override;

  // Open handles, for tests.
  size_t OpenHandles() const;

  struct Target {
    std::string windowsName;
    std::string server;    // "" for a queue of the local scheduler
    std::string queue;     // the CUPS queue name at that scheduler
    std::string heldName;  // the Windows name as the local queue holds it
  };

 private:
  static Error NameRecord(const Target& target, uint8_t* buffer, uint32_t bufSize, uint32_t* needed);

  std::string stateDir_;
  mutable std::mutex mu_;
  std::map<RawPrinterHandle, Target> handles_;
  RawPrinterHandle next_ = 0x1000;
};

}  // namespace kit::print::winprint::standin
