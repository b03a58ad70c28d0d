// The client service's settings file "client.conf.toml" and the current configuration record.
#pragma once

#include <string>
#include <string_view>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace client::config {

inline constexpr std::string_view ConfigDirName = "config";
inline constexpr std::string_view ConfigFileName = "client.conf.toml";

// Read by cloud print when it builds a peer connection.
struct CloudPrintConfig {
  bool DisableHost = false;  // no host (local interface) candidates
  bool DisableTURN = false;  // no TURN servers, no relayed candidates
  bool DisableSTUN = false;  // no STUN servers, no server-reflexive candidates

  bool operator==(const CloudPrintConfig&) const = default;
  std::string String() const;
};

// The file's keys are the field names. Before loading every field is empty or
// false (UseStandardDriverPath included); DefaultConfig gives the defaults.
struct NPClientConfig {
  std::string ForceCloudPrintLink;
  std::string KnownHostBaseURL;  // "https://host:9164", or empty for no known server
  bool StrictSSLCheckingEnabled = false;
  bool UseStandardDriverPath = false;
  CloudPrintConfig CloudPrint;

  bool operator==(const NPClientConfig&) const = default;
  // The log form; the link and the driver-path switch are not shown.
  std::string String() const;
  // The operating system's folder for temporary files.
  std::string GetTempDirectory() const;
};

NPClientConfig DefaultConfig();

// Remembers dataDir for GetDriversDir and loads (or creates) the file below it.
kit::Error Initialise(const std::string& dataDir);
// Loads dataDir/config/client.conf.toml into the current record, creating the
// default file when it does not exist.
kit::Error InitialiseCustom(const std::string& dataDir);
// Saves the defaults with the known host made from serverHost and the strict switch.
kit::Error CreateDefaultConfigFile(const std::string& dataDir, const std::string& serverHost, bool strictSSL);
// Sets the known host and the strict switch of the current record and saves it whole.
kit::Error UpdateConfigFile(const std::string& serverHost, bool strictSSL);
// Writes cfg to the file path and, on success, makes it the current record.
kit::Error SaveConfig(const NPClientConfig& cfg);

// A copy of the current record.
NPClientConfig Current();
// The path of the configuration file ("" before it is set).
std::string ConfigFilePath();
// The data folder joined with "drivers".
std::string GetDriversDir();
// The operating system's folder for temporary files.
std::string GetTempDirectory();

// The file's text for a record: the four plain keys, then the CloudPrint table
// with its keys indented by two blanks.
std::string Encode(const NPClientConfig& cfg);
// Decodes a file's text; keys match field names exactly or else without regard
// to case, unknown keys are ignored, absent keys leave the field empty or false.
kit::Result<NPClientConfig> Decode(std::string_view text, std::string_view sourcePath);

}  // namespace client::config
