// The spooler's records as Windows lays them out for 64-bit processes, and the
// constants the spooler procedures take.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kit::print::winprint {

// A spooler handle as OpenPrinterW fills it.
using RawPrinterHandle = std::uintptr_t;

inline constexpr uint32_t PrinterEnumLocal = 0x2;
inline constexpr uint32_t PrinterEnumConnections = 0x4;
inline constexpr uint32_t PrinterAttributeShared = 0x8;
inline constexpr uint32_t PrinterAttributeNetwork = 0x10;
inline constexpr uint32_t PrinterAttributeLocal = 0x40;
inline constexpr uint32_t PrinterStatusPaused = 0x1;

// Level 5 of EnumPrintersW.
struct PrinterInfo5W {
  char16_t* PrinterName;
  char16_t* PortName;
  uint32_t Attributes;
  uint32_t DeviceNotSelectedTimeout;
  uint32_t TransmissionRetryTimeout;
};

// Level 8 of EnumPrinterDriversW.
struct DriverInfo8W {
  uint32_t Version;
  char16_t* Name;
  char16_t* Environment;
  char16_t* DriverPath;
  char16_t* DataFile;
  char16_t* ConfigFile;
  char16_t* HelpFile;
  char16_t* DependentFiles;
  char16_t* MonitorName;
  char16_t* DefaultDataType;
  char16_t* PreviousNames;
  uint64_t DriverDate;  // FILETIME
  uint64_t DriverVersion;
  char16_t* MfgName;
  char16_t* OEMUrl;
  char16_t* HardwareID;
  char16_t* Provider;
  char16_t* PrintProcessor;
  char16_t* VendorSetup;
  char16_t* ColorProfiles;
  char16_t* InfPath;
  uint32_t PrinterDriverAttributes;
  char16_t* CoreDriverDependencies;
  uint64_t MinInboxDriverVerDate;  // FILETIME
  uint64_t MinInboxDriverVerVersion;
};

// Level 2 of GetPrinterW.
struct PrinterInfo2W {
  char16_t* ServerName;
  char16_t* PrinterName;
  char16_t* ShareName;
  char16_t* PortName;
  char16_t* DriverName;
  char16_t* Comment;
  char16_t* Location;
  void* DevMode;
  char16_t* SepFile;
  char16_t* PrintProcessor;
  char16_t* Datatype;
  char16_t* Parameters;
  void* SecurityDescriptor;
  uint32_t Attributes;
  uint32_t Priority;
  uint32_t DefaultPriority;
  uint32_t StartTime;
  uint32_t UntilTime;
  uint32_t Status;
  uint32_t Jobs;
  uint32_t AveragePPM;
};

// Level 4 of GetPrinterW: the name and server alone, which the spooler gives
// without asking the printer's driver or its server.
struct PrinterInfo4W {
  char16_t* PrinterName;
  char16_t* ServerName;
  uint32_t Attributes;
};

// The strides at which the enumerations place their records.
inline constexpr size_t PrinterInfo5Stride = 32;
inline constexpr size_t DriverInfo8Stride = 200;
inline constexpr size_t DriverInfo8NameOffset = 8;

static_assert(sizeof(void*) != 8 || sizeof(PrinterInfo5W) == PrinterInfo5Stride);
static_assert(sizeof(void*) != 8 || sizeof(DriverInfo8W) == DriverInfo8Stride);
static_assert(sizeof(void*) != 8 || offsetof(DriverInfo8W, Name) == DriverInfo8NameOffset);
static_assert(sizeof(void*) != 8 || sizeof(PrinterInfo2W) == 136);
static_assert(sizeof(void*) != 8 || sizeof(PrinterInfo4W) == 24);

}  // namespace kit::print::winprint
