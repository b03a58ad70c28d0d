// The spooler procedures of winspool.drv that the printer updater needs, as a
// replaceable interface. Arguments keep the procedures' own shapes (UTF-16
// texts, caller-sized buffers of Windows records); a call that fails returns
// its error (SpoolerErrno of the last error code).
#pragma once

#include <cstdint>

#include "kit/base/error.hpp"
#include "kit/print/winprint/records.hpp"

namespace kit::print::winprint {

class SpoolerAPI {
 public:
  virtual ~SpoolerAPI() = default;
  // size: in UTF-16 units, the terminator included; set to the size needed.
  virtual Error GetDefaultPrinter(char16_t* buffer, uint32_t* size) = 0;
  virtual Error ClosePrinter(RawPrinterHandle printer) = 0;
  // defaults is always null here.
  virtual Error OpenPrinter(const char16_t* printerName, RawPrinterHandle* printer, const void* defaults) = 0;
  virtual Error GetPrinter(RawPrinterHandle printer, uint32_t level, uint8_t* buffer, uint32_t bufSize,
                           uint32_t* needed) = 0;
  virtual Error EnumPrinters(uint32_t flags, const char16_t* name, uint32_t level, uint8_t* buffer, uint32_t bufSize,
                             uint32_t* needed, uint32_t* returned) = 0;
  virtual Error EnumPrinterDrivers(const char16_t* name, const char16_t* environment, uint32_t level, uint8_t* buffer,
                                   uint32_t bufSize, uint32_t* needed, uint32_t* returned) = 0;
  virtual Error WritePrinter(RawPrinterHandle printer, const void* buffer, uint32_t bufSize, uint32_t* written) = 0;
};

// Windows error codes that the spooler procedures report here.
inline constexpr uint32_t ErrorFileNotFound = 2;
inline constexpr uint32_t ErrorAccessDenied = 5;
inline constexpr uint32_t ErrorInvalidHandle = 6;
inline constexpr uint32_t ErrorInvalidParameter = 87;
inline constexpr uint32_t ErrorInsufficientBuffer = 122;
inline constexpr uint32_t ErrorInvalidLevel = 124;
inline constexpr uint32_t RpcServerUnavailable = 1722;
inline constexpr uint32_t ErrorInvalidPrinterName = 1801;

// The error value of a Windows error code, with the system's message text;
// the same code always gives the same value (compare with Is).
Error SpoolerErrno(uint32_t code);
// The code behind an error made by SpoolerErrno; 0 for any other error.
uint32_t SpoolerErrorCode(const Error& err);

}  // namespace kit::print::winprint
