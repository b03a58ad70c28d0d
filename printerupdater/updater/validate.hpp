// Checks of each command's flags before the print system is touched; each
// validator prints its refusal or an echo of the accepted input.
#pragma once

#include <iostream>
#include <string>

#include "printerupdater/updater/records.hpp"

namespace printerupdater::updater {

// May fill in the port number ("9100") and the SNMP device index ("0").
ErrCode ValidateInstallPrnCommandInput(InstallPrnParams& params, std::ostream& out = std::cout);
ErrCode ValidateInstallDrvCommandInput(std::string drvName, std::string drvFile, std::string conType,
                                       std::ostream& out = std::cout);
ErrCode ValidateDeleteCommandInput(std::string prnName, std::string conType, std::string drvFile,
                                   bool usedStandardDriverPath, std::ostream& out = std::cout);
ErrCode ValidateCapsCommandInput(std::string prnName, std::string conType, std::string file,
                                 std::ostream& out = std::cout);
ErrCode ValidateExistsCommandInput(std::string prnName, std::ostream& out = std::cout);
ErrCode ValidateSetDefaultCommandInput(std::string prnName, std::ostream& out = std::cout);

// A path cleaned lexically: repeated separators collapsed, "." elements
// removed, ".." resolved against the element before it; "" gives ".".
std::string CleanPath(const std::string& path);

}  // namespace printerupdater::updater
