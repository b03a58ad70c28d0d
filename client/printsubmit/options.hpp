// The submitter's collaborators and settings: the process-wide ones by default, replaceable in tests.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/api/nimbra/client.hpp"
#include "client/auth/repo/credentials.hpp"
#include "client/config/config.hpp"
#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"
#include "client/nimbra/nimbraapi/authmode.hpp"
#include "client/printsubmit/spoolerjobs.hpp"
#include "ipp/endjournal.hpp"
#include "kit/base/context.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"

namespace client::printsubmit {

using ClientPtr = std::shared_ptr<api::nimbra::Client>;

// The local-network client of a server (base URL); the flag lets an unverified certificate pass.
using LocalClientFunc =
    std::function<kit::Result<ClientPtr>(const kit::Context& ctx, const std::string& baseURL, bool insecureAllowed)>;
// The cloud print client of a link URL.
using CloudClientFunc = std::function<kit::Result<ClientPtr>(const kit::Context& ctx, const std::string& linkURL)>;

struct Options {
  // Printer name to mode, and printer address to saved credentials.
  nimbra::nimbraapi::AuthModeMap* authModes = nullptr;
  auth::repo::CredentialsCache* credentials = nullptr;
  // Printer name to cloud print link URL.
  nimbra::cloudprint::cloudprintlink::PrinterLinkMap* printerLinks = nullptr;
  // The remembered token saved for a printer address in the user's token store.
  std::function<kit::Result<std::string>(const std::string& printerKey)> savedCredentialsByID;
  LocalClientFunc getLocalClient;
  CloudClientFunc getCloudClient;
  // The configuration record the clients are made with.
  std::function<config::NPClientConfig()> config;
  // Hands an event to the bus.
  std::function<void(std::any)> publish;
  // Where spool files go; empty: the system's temporary folder.
  std::string spoolFolder;
  // Where waiting jobs are kept across a restart (their records; their spool
  // files too, when spoolFolder is the same); empty: they are not kept.
  std::string keptJobsFolder;
  // The print spooler's jobs; empty: the spooler is not asked (every kept job asks for sign-in).
  SpoolerJobsFunc spoolerJobs;
  // Ends jobs in the spooler as not printed; empty: the spooler is not told.
  EndSpoolerJobsFunc endSpoolerJobs;
  // Where each job's end is recorded the moment it is known (delivered,
  // handed over, not printed), and read back by a later run; the same journal
  // the listener answers from. None: ends are not recorded.
  std::shared_ptr<ipp::JobEndJournal> ends;
  // How long a task that finds the sending queue full waits before it tries again.
  kit::Duration fullQueuePause = std::chrono::seconds(30);
  // Runs when an immediate send was refused for want of sign-in, after the job
  // waits and before Submit answers: tests land credentials in that window.
  std::function<void(const std::string& jobID)> afterRefusedSend;
};

// The process-wide collaborators: the auth-mode map, credentials cache and
// link map of the process, the user's token store, the local-network client
// cache, the event bus and the current configuration.
Options DefaultOptions();

}  // namespace client::printsubmit
