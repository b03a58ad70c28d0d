// The printer deployment: the deployment run, printer discovery, the event
// handlers that answer installations, jobs, links and user changes, and the
// installed-printer list with the state it rebuilds.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/entity/printerdef.hpp"
#include "client/event/event.hpp"
#include "client/nimbra/service.hpp"
#include "client/printerinstaller/installer.hpp"
#include "client/printerinstaller/tracker.hpp"
#include "client/usercontextservice/usercontextservice.hpp"
#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"

namespace client::deployservice {

using namespace std::chrono_literals;

// Publishes an event (the event bus's Publish).
using PublishFunc = std::function<void(std::any event)>;
// Unpacks a zip archive into a folder.
using ExtractFunc = std::function<kit::Error(const std::string& archivePath, const std::string& destFolder)>;
using UserContextServicePtr = std::shared_ptr<usercontextservice::UserContextService>;

// The queue capacity the deployment registers on the bus and the session watcher.
inline constexpr size_t EventQueueCapacity = 100;

// How many existence checks of installed printers a run has going at once.
inline constexpr size_t ExistenceChecksAtOnce = 8;
// How many printer installations a run has going at once.
inline constexpr size_t InstallationsAtOnce = 8;

// Prefix of the temporary folders that driver archives are unpacked into.
inline constexpr std::string_view DriverFolderPrefix = "nimbra-driver-extracted";

// The seven collaborators of InitialiseCustom.
struct Collaborators {
  std::shared_ptr<printerinstaller::PrinterInstaller> installer;
  std::shared_ptr<nimbra::Service> service;
  ExtractFunc extractor;
  event::QueuePtr queue;
  PublishFunc publish;
  std::shared_ptr<printerinstaller::InstallTracker> tracker;
  UserContextServicePtr ucs;
};

// Where the event queue is hooked up and what the handlers reach beyond the
// collaborators; empty members take the process-wide bus, session watcher and
// job submitter.
struct EventWiring {
  std::function<void(event::QueuePtr)> registerListener;
  std::function<void(event::QueuePtr)> addLoginChangeEventListener;
  std::function<void(kit::Duration tick)> startListeningForLoginChanges;
  kit::Duration loginTick = 10s;
  std::function<void(const std::string& jobID, const std::string& username, const std::string& password)>
      setCredentialsOnWaitingJobs;
  // Cancels the job if it still waits for sign-in.
  std::function<bool(const std::string& jobID)> cancelWaitingJob;
  // Ends the job not printed, with the message, if it still waits for sign-in.
  std::function<bool(const std::string& jobID, const std::string& message)> failWaitingJob;
  // How many jobs wait for sign-in.
  std::function<size_t()> waitingJobCount;
};

// One deployment: its collaborators, its event loop and its runs. The process
// has one (set up by Initialise); tests make their own.
class DeployService {
 public:
  DeployService(Collaborators c, std::string dataDir, EventWiring wiring = {});
  // Stops the event loop and waits for it (after the handler it may be in).
  ~DeployService();
  DeployService(const DeployService&) = delete;
  DeployService& operator=(const DeployService&) = delete;

  // Starts the event loop on the queue, registers the queue on the bus and
  // with the session watcher, and starts the session watcher's tick.
  void registerEventListeners();

  // A run against the configured known server; without one it only reloads
  // the state and checks the user context service.
  //
  // Runs of one deployment never overlap, from evaluation to the save of the
  // installed-printer list: a run asked for while one is going waits, and
  // every such request is served by one follow-up run once the current run
  // ends (one discovery per kind asked for, the known server first). The
  // caller gets the outcome of the run that served its request.
  kit::Error ExecuteDeployment();
  // A run against the server behind the cloud print link in use.
  kit::Error ExecuteCloudPrintDeployment();

  // The event handlers, as the loop calls them.
  event::Handler Handler();
  void onPrinterInstallationFailed();
  void onPrinterInstallationSucceeded(const std::vector<std::string>& printerNames, bool someFailed);
  void onPrinterUnauthorised(const std::string& printerName, const std::string& printerType);
  void onUserChanged();
  void onCloudPrintLinkReceived(const std::string& link);
  void onPrintJobCredentialsReceived(const std::string& jobID, const std::string& username,
                                     const std::string& password);
  void onPrintJobSucceeded(const std::string& printerName, const std::string& documentName);
  void onPrintJobFailed(const std::string& printerName, const std::string& documentName, const std::string& errMsg);
  void onSignInDeclined(const std::vector<std::string>& jobIDs);
  void onSignInUnavailable(const std::vector<std::string>& jobIDs);

  // Discovery.
  kit::Result<entity::PrinterList> getKnownHostPrinters();
  kit::Result<entity::PrinterList> getCloudPrintPrinters();
  kit::Result<std::string> getCloudPrintLink();

  // The installed-printer list and the stores rebuilt from it.
  void loadPrinterState();
  kit::Error updatePrinterCache(bool loadOnly);
  kit::Result<entity::PrinterList> updateCachedListOfPrinters(const entity::PrinterList& installedNow,
                                                              const entity::PrinterList& deleted);

  // The folder the printer's driver is installed from ("" for a driverless one).
  kit::Result<std::string> getDriver(const entity::PrinterDef& def);

  const Collaborators& collaborators() const { return c_; }

 private:
  using Discovery = std::function<kit::Result<entity::PrinterList>()>;
  enum class RunKind { KnownHost, Cloud };
  struct RunRequest;
  kit::Error requestRun(RunKind kind);
  kit::Error runOnce(RunKind kind);
  kit::Error executeDeployment(const Discovery& discover);
  kit::Error deployPrintersFromServer(const entity::PrinterList& server);
  kit::Error verifyUcsRunning();
  void mendListenerQueues();
  struct Evaluation;
  Evaluation evaluatePrinters(const entity::PrinterList& installed, const entity::PrinterList& server);
  entity::PrinterList missingPrinters(const entity::PrinterList& installed, const entity::PrinterList& server);
  // The installer's Exists of each definition, up to ExistenceChecksAtOnce at a time.
  std::vector<kit::Result<bool>> existenceChecks(const std::vector<entity::PrinterDef>& defs);
  entity::PrinterList installPrinters(const entity::PrinterList& toInstall);
  kit::Error install(const entity::PrinterDef& def);
  void notifyUserOfInstallResults(const entity::PrinterList& installedNow, const entity::PrinterList& toInstall);
  void setDefaultPrinter(const entity::PrinterList& server);
  void loadLinksFromUCS();
  void closeAuthPrompt();

  const Collaborators c_;
  const std::string dataDir_;
  const EventWiring wiring_;
  std::mutex loopMu_;
  std::jthread loop_;

  // One driver archive unpacked at a time, so that printers of one driver
  // share the folder it is unpacked to.
  std::mutex driverMu_;

  std::mutex runMu_;
  std::condition_variable runCv_;
  bool runActive_ = false;
  std::vector<std::shared_ptr<RunRequest>> waiting_;
};

// The data folder (the host's dataDir flag); set before Initialise.
void SetDataDir(const std::string& dataDir);

// Sets up the process-wide deployment: a new event queue (capacity 100), a new
// install tracker, the default installer, the zip extractor and the bus's
// Publish, then InitialiseCustom with them.
void Initialise(UserContextServicePtr ucs, std::shared_ptr<nimbra::Service> service);
// Sets up the process-wide deployment with these collaborators and starts its
// event loop (registerEventListeners). Called once at start-up.
void InitialiseCustom(std::shared_ptr<printerinstaller::PrinterInstaller> installer,
                      std::shared_ptr<nimbra::Service> service, ExtractFunc extractor, event::QueuePtr queue,
                      PublishFunc publish, std::shared_ptr<printerinstaller::InstallTracker> tracker,
                      UserContextServicePtr ucs);

// Runs of the process-wide deployment; an error before Initialise.
kit::Error ExecuteDeployment();
kit::Error ExecuteCloudPrintDeployment();

}  // namespace client::deployservice
