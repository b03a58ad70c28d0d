// The printer updater's parameter records, one per command, its exit-code
// table and the port record of the port tool.
#pragma once

#include <cstdint>
#include <string>

#include "kit/base/error.hpp"

namespace printerupdater::updater {

struct InstallPrnParams {
  std::string PrnName;
  std::string PrnDesc;
  std::string DrvName;
  std::string DrvFile;
  std::string ConType;
  std::string Connection;
  std::string Host;
  std::string HostPort;
  std::string HostProtocol;
  std::string QueueName;
  std::string SNMPCommunity;
  std::string SNMPDevIdx;
  bool KeepAdvFeat = false;
  bool UseStandardDriverPath = false;

  // The block that validation echoes, every line ending with a line end.
  std::string String() const;
};

struct InstallDrvParams {
  std::string DrvName;
  std::string DrvFile;
  std::string ConType;
};

struct DeleteParams {
  std::string PrnName;
  std::string ConType;
  std::string DrvFile;
  bool UsedStandardDriverPath = false;
};

struct CapsParams {
  std::string PrnName;
  std::string ConType;
  std::string File;
};

struct ExistsParams {
  std::string PrnName;
};

struct SetDefaultParams {
  std::string PrnName;
};

// The outcome of a validation or an operation; Num is the exit code.
struct ErrCode {
  int Num = 0;
  kit::Error Err;

  // Both members: the number and the identity of the error value.
  bool operator==(const ErrCode& other) const { return Num == other.Num && Err == other.Err; }
  // The error's text ("" for ErrNone).
  const std::string& Text() const { return Err.Text(); }
};

inline const ErrCode ErrNone{0, {}};
inline const ErrCode ErrInvalidInputParams{1, kit::Error::New("Input argument validation failed.")};
inline const ErrCode ErrPrnExist{2, kit::Error::New("A printer already exists with the given printer name.")};
inline const ErrCode ErrDrvInstallFailed{3, kit::Error::New("Driver installation failed.")};
inline const ErrCode ErrPortInstallFailed{4, kit::Error::New("Printer port installation failed.")};
inline const ErrCode ErrPrnInstallFailed{5, kit::Error::New("Printer installation failed.")};
inline const ErrCode ErrAdvFeatSetFailed{6, kit::Error::New("Failed to turn off advanced features of the printer.")};
inline const ErrCode ErrPrnDelFailed{7, kit::Error::New("Printer deletion failed.")};
inline const ErrCode ErrPortDelFailed{8, kit::Error::New("Printer port deletion failed.")};
inline const ErrCode ErrCapsFailed{9, kit::Error::New("Error installing printer capabilities.")};
inline const ErrCode ErrInvalidCmd{10, kit::Error::New("Unsupported command.")};
inline const ErrCode ErrNoAdminAccess{11, kit::Error::New("No admin access.")};
inline const ErrCode ErrPrnCheckFailed{12, kit::Error::New("Printer check failed.")};
inline const ErrCode ErrSetDefaultFailed{13, kit::Error::New("Failed to set the default printer.")};

// A port as the port tool describes it in its information file.
struct Port {
  std::string Name;
  std::string Host;
  std::string Protocol;
  int64_t PortNumber = 0;
  std::string QueueName;
  std::string SNMPCommunity;
  int64_t SNMPDevIndex = 0;
  bool operator==(const Port&) const = default;
};

}  // namespace printerupdater::updater
