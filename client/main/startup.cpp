/*
 * Brings the print client up: logging, configuration, sign-in, the print service and its
 * supervision, then the deployment of print queues. The order in run matters, since later steps
 * use what earlier ones set up. Steps the client cannot do without end the process with code 1,
 * while others log their error and let the start continue. Once the services run, the supervisor's
 * thread decides when the process ends and the calling thread merely sleeps.
 */
#include "client/main/startup.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "client/auth/auth.hpp"
#include "client/config/config.hpp"
#include "client/customprotocol/customprotocol.hpp"
#include "client/deployservice/deployservice.hpp"
#include "client/event/event.hpp"
#include "client/freshinstalltasks/freshinstalltasks.hpp"
#include "client/internalapikey/apikey.hpp"
#include "client/printerinstaller/queuewatch.hpp"
#include "client/main/servicemanager.hpp"
#include "client/main/version.hpp"
#include "client/nimbra/service.hpp"
#include "client/printerinstaller/installer.hpp"
#include "client/printsubmit/submitter.hpp"
#include "client/server/server.hpp"
#include "client/usercontextservice/usercontextservice.hpp"
#include "kit/base/format.hpp"
#include "kit/log/formatter.hpp"
#include "kit/log/log.hpp"
#include "kit/log/ztlogbridge/ztlogbridge.hpp"
#include "kit/osutils/sysinfo.hpp"

namespace client::main {

// Replaces the default logger, so it belongs before the first log line; lines logged earlier do
// not get this format.
void setupLogging(bool noTimestamps) {
  auto formatter = std::make_shared<kit::log::ZTLogFormatter>()->WithStandardLevels()->WithTimeStampFormat(
      noTimestamps ? "" : std::string(kit::log::CompactTimestamp));
  auto logger = kit::log::New();
  logger->SetFormatter(formatter).SetWriter(kit::Stdout()).SetLevel(kit::log::DebugLevel).SetReportCaller(true);
  kit::log::SetDefault(logger);
  kit::log::ztlogbridge::Install();
}

void logStartupInfo() {
  const std::string dashes(40, '-');
  std::string banner = kit::Sprintf("%s Starting Zentrel Nimbra Print Client: %s %s", dashes, ClientVersion, dashes);
  kit::log::Info(banner);
  auto os = kit::osutils::GetOSVersionInfo();
  auto arch = kit::osutils::GetOSArch();
  kit::log::Info(kit::Sprintf("System: %s - %s", os.value.OSName, arch.value));
  // hardware_concurrency may return 0 when the count is unknown.
  kit::log::Info(kit::Sprintf("CPUs: %d", static_cast<int>(std::thread::hardware_concurrency())));
  // The zeroed buffer and the size less one keep the name terminated even if it is cut at 255
  // characters.
  char host[256] = {};
  (void)gethostname(host, sizeof(host) - 1);
  kit::log::Info(kit::Sprintf("Host: %s", std::string(host)));
  // With an error code the lookup does not throw; on failure the path is empty.
  std::error_code ec;
  kit::log::Info(kit::Sprintf("Running in: %s", std::filesystem::current_path(ec).string()));
  kit::log::Info(kit::Sprintf("IP addresses: %v", kit::osutils::GetIPAddresses().value));
  kit::log::Info(kit::Sprintf("HTTP Proxies: %v", kit::osutils::GetHTTPProxies().value));
  // As long as the banner, so the closing rule lines up with it.
  kit::log::Info(std::string(banner.size(), '-'));
}

// Only the log gets the redacted link; the handler needs the full one. A failure is logged and not
// passed to the caller.
void handleNewClientLink(const std::string& url) {
  kit::log::WithFields("url", server::RedactLink(url)).Debug("cloud print link url passed");
  if (kit::Error err = customprotocol::URLEntered(url)) kit::log::WithError(err).Error("error passing url");
}

// Returns a redacted copy of the same length and order. Every argument goes through, since a link
// may stand at any position.
std::vector<std::string> RedactArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(server::RedactLink(a));
  return out;
}

// Does not return: it either ends the process or sleeps until the supervisor does.
void run(const std::string& dataDir) {
  logStartupInfo();

  // The deployment looks for its driver archives in the data folder.
  deployservice::SetDataDir(dataDir);
  if (kit::Error err = config::Initialise(dataDir)) {
    kit::log::WithError(err).Error("failed to initialise config");
    ExitProcess(1);
  }
  kit::log::WithFields("config", config::Current().String()).Debug("loaded config");

  // These tasks may decide that this run is over, and then choose the exit code themselves.
  // Nothing has been served by then.
  if (auto outcome = freshinstalltasks::Initialise(dataDir); outcome.exit) ExitProcess(outcome.exitCode);

  if (kit::Error err = internalapikey::Initialise(dataDir)) {
    kit::log::WithError(err).Error("failed to load internal API key");
    ExitProcess(1);
  }

  // A failure here does not stop the start; it only skips closing the old dialog.
  auto started = usercontextservice::StartNewInstance();
  if (started.err) kit::log::WithError(started.err).Error("failed to start user context service.");
  std::shared_ptr<usercontextservice::UserContextService> ucs = started.value;
  // A sign-in dialog that an earlier run opened still shows that run's page,
  // and what is typed there while no run listens is lost. It is closed before
  // our page is served; the jobs kept from that run open a new one.
  if (!started.err) {
    if (kit::Error err = ucs->CloseAuthPrompt()) {
      kit::log::WithError(err).Error("Auth: failed to close the sign-in dialog of an earlier run");
    }
  }

  auth::InitialiseCustom(ucs, event::NewQueue(event::DefaultQueueCapacity), server::LoginPageURL);

  // A copy, so both options below come from the same state of the configuration.
  const config::NPClientConfig cfg = config::Current();
  nimbra::ServiceOptions options;
  options.StrictSSL = cfg.StrictSSLCheckingEnabled;
  options.KnownHostURL = cfg.KnownHostBaseURL;
  auto built = nimbra::NewService(options);
  if (built.err) {
    kit::log::WithError(built.err).Error("failed to initialise Nimbra Print service");
    ExitProcess(1);
  }
  std::shared_ptr<nimbra::Service> service = std::move(built.value);

  // The installer, the deployment and the manager all work with this one service instance.
  printerinstaller::Initialise(service, ucs);
  deployservice::Initialise(ucs, service);

  server::Initialise();
  // The print service took back the jobs an earlier run kept waiting; they ask
  // for sign-in only now that the sign-in page has its address, and before the
  // listener takes the copies the print system may send again.
  printsubmit::JobSubmitter().AskForKeptJobs();

  kit::log::Debug("setting custom protocol handler...");
  // Comes before the services are served, so a failure can end the process without shutting any of
  // them down.
  if (kit::Error err = customprotocol::Register()) {
    kit::log::WithError(err).Error("error setting custom protocol handler");
    ExitProcess(1);
  }
  kit::log::Debug("custom protocol handler set");

  // Lives until the process ends: the supervision ends it.
  auto* manager = new ServiceManager({service});
  // Returns while Serve may still be running, so the steps below overlap with the service's start.
  manager->runServices();
  // The first attempt has no pause and may come before the listener is up; the later ones cover
  // that case.
  printerinstaller::WatchStoppedQueues(service->ListenerIP(), service->ListenerPort());

  // A failed deployment leaves the client running. A signal or service error can end the process
  // while this call is still at work, because the exit happens on the supervisor's thread.
  if (kit::Error err = deployservice::ExecuteDeployment())
    kit::log::WithError(err).Error("failed to deploy print queues");
  kit::log::Info("Nimbra Print client started.");

  // Returning would hand control back to the caller while the services still run. The length of
  // the sleep does not matter, as the exit does not wait for this thread.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace client::main
