/*
 * Registers the start options, then runs a list of tasks and turns their exit codes into an
 * Outcome that tells the host to end or go on. Initialise takes the command line's values as
 * Flags, and InitialiseCustom builds the list: token, data folder, then the configuration file
 * when not serving. The token task comes first because it remembers the reader group that the
 * folder task asks for.
 */
#include "client/freshinstalltasks/freshinstalltasks.hpp"

#include "client/config/config.hpp"
#include "client/freshinstalltasks/datafolder.hpp"
#include "client/internalapikey/apikey.hpp"
#include "kit/log/log.hpp"

namespace client::freshinstalltasks {

namespace {

struct registered {
  std::string* serverHost;
  int* serverPort;
  bool* genToken;
  bool* runService;
  bool* strictSSL;
};

const registered& options() {
  auto& cl = kit::flag::CommandLine();
  // The static makes registration happen once; later calls hand back the same pointers, even if an
  // initialiser elsewhere calls in before this file's own runs.
  static const registered r{
      cl.String("serverHost", "",
                "If specified, this generates a default config file with the server host used for server base URL"),
      cl.Int("serverPort", 9164,
             "If specified, this generates a default config file with the server port used for server base URL"),
      cl.Bool("genToken", true, "Generates the master token file in the data folder when it is missing"),
      cl.Bool("runService", true, "Indicates whether to run the client service or not, defaults to true"),
      cl.Bool("strictSSL", false, "If true, config.StrictSSLCheckingEnabled will be set to true by default"),
  };
  return r;
}

// On the command line before the program parses it.
[[maybe_unused]] const registered& registeredAtStart = options();

}  // namespace

// Copies the values as they stand at the call, so before parsing it gives the defaults.
Flags CurrentFlags() {
  const registered& r = options();
  return {*r.serverHost, *r.serverPort, *r.genToken, *r.runService, *r.strictSSL};
}

int Tasks::generateInternalAPIKey() const {
  if (!flags_.genToken) return ExitOK;
  // A missing reader group is no failure here: EnsureReaderGroup then gives no group and the token
  // is still written.
  auto made = internalapikey::GenerateAPIKeyCustom(dataDir_, internalapikey::EnsureReaderGroup(readerGroup_));
  if (made.err) {
    kit::log::WithError(made.err).Error("failed to generate master token.");
    return ExitTokenFailed;
  }
  return ExitOK;
}

int Tasks::closeDataFolder() const {
  // ReaderGroup returns the group the token task remembered, or looks up the fixed name when there
  // is none.
  if (auto err = CloseDataFolder(dataDir_, internalapikey::ReaderGroup())) {
    kit::log::WithFields("dataDir", dataDir_).WithError(err).Error("failed to close the data folder to other users");
  }
  return ExitOK;
}

int Tasks::updateConfigFile() const {
  kit::log::WithFields("serverHost", flags_.serverHost, "strictSSL", flags_.strictSSL).Debug("Updating config file");
  if (auto err = config::UpdateConfigFile(flags_.serverHost, flags_.strictSSL)) {
    kit::log::WithError(err).Error("failed to update config file");
    return ExitConfigUpdateFailed;
  }
  return ExitOK;
}

Outcome runOperations(bool runService, const std::vector<Task>& tasks) {
  for (const auto& task : tasks) {
    // With codes 0, 7, 0 the result is {true, 7} and the third task never runs.
    if (int code = task(); code != ExitOK) return {true, code};
  }
  if (runService) return {};
  kit::log::Info("exiting as runService is set to false");
  return {true, ExitOK};
}

Outcome Initialise(const std::string& dataDir) { return InitialiseCustom(dataDir, CurrentFlags()); }

Outcome InitialiseCustom(const std::string& dataDir, const Flags& flags,
                         const internalapikey::ReaderGroupOptions& readerGroup) {
  kit::log::WithFields("dataDir", dataDir, "serverHost", flags.serverHost).Debug("Initialising...");
  Tasks tasks(dataDir, flags, readerGroup);
  // The lambdas refer to the local tasks object, so the list must not outlive this call.
  std::vector<Task> list{[&] { return tasks.generateInternalAPIKey(); }, [&] { return tasks.closeDataFolder(); }};
  if (flags.runService) {
    kit::log::Debug("Skipping updating config file when running as service...");
  } else {
    list.push_back([&] { return tasks.updateConfigFile(); });
  }
  return runOperations(flags.runService, list);
}

}  // namespace client::freshinstalltasks
