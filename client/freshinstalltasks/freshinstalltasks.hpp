// The installation steps that every start of the client service runs first:
// the master token, the data folder closed to other users, and in a run that
// is not to serve, the known server in the configuration file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/internalapikey/apikey.hpp"
#include "kit/base/flag.hpp"

namespace client::freshinstalltasks {

// Exit codes of the tasks.
inline constexpr int ExitOK = 0;
inline constexpr int ExitConfigUpdateFailed = 3;
inline constexpr int ExitTokenFailed = 4;

// The options' values at one moment.
struct Flags {
  std::string serverHost;
  int serverPort = 9164;  // accepted; the configuration always gets 9164
  bool genToken = true;
  bool runService = true;
  bool strictSSL = false;
};

// The values on the program's command line (registered there when the program starts).
Flags CurrentFlags();

// What the host does after the tasks.
struct Outcome {
  bool exit = false;  // end the process now with exitCode; false: go on serving
  int exitCode = ExitOK;
};

// A task: no arguments, an exit code (0 for success).
using Task = std::function<int()>;

// The tasks of one start.
class Tasks {
 public:
  Tasks(std::string dataDir, Flags flags, internalapikey::ReaderGroupOptions readerGroup = {})
      : dataDir_(std::move(dataDir)), flags_(std::move(flags)), readerGroup_(std::move(readerGroup)) {}

  // With genToken set: creates the master token when it is missing (or empty,
  // or unreadable) and, as root, its reader group when the machine lacks it;
  // 4 when the token cannot be created.
  int generateInternalAPIKey() const;
  // Closes the data folder to other users and mends the modes of what is in
  // it (CloseDataFolder); a failure is logged and the start goes on.
  int closeDataFolder() const;
  // Writes the known server (serverHost, port 9164) and strictSSL into the
  // loaded configuration's file; 3 when that fails.
  int updateConfigFile() const;

 private:
  std::string dataDir_;
  Flags flags_;
  internalapikey::ReaderGroupOptions readerGroup_;
};

// Runs the tasks in order: the first non-zero code ends the process with it;
// all 0 with runService false ends it with 0; otherwise serving goes on.
Outcome runOperations(bool runService, const std::vector<Task>& tasks);

// Runs the token and data folder tasks, and with runService false the configuration task too,
// with the command line's flags. The host ends the process when told to.
// InitialiseCustom takes the flags and how the token's reader group is had
// (tests name a group the machine has, so that none is made).
Outcome Initialise(const std::string& dataDir);
Outcome InitialiseCustom(const std::string& dataDir, const Flags& flags,
                         const internalapikey::ReaderGroupOptions& readerGroup = {});

}  // namespace client::freshinstalltasks
