/*
 * Sets up the process-wide printer deployment, runs its event loop and finds the folder a
 * printer's driver is installed from. SetDataDir comes first, then Initialise or InitialiseCustom,
 * which builds a service, puts it in the shared state and starts its loop. The free run functions
 * take a reference to that service and forward to it, or return an error while there is none.
 * Drivers come from the file cache when possible and are otherwise unpacked into a new temporary
 * folder.
 */
#include "client/deployservice/deployservice.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <shared_mutex>
#include <system_error>

#include "client/config/config.hpp"
#include "client/drivers/drivers.hpp"
#include "client/filecache/filecache.hpp"
#include "client/printsubmit/submitter.hpp"
#include "client/util/osutil/sessionwatcher.hpp"
#include "kit/log/log.hpp"

namespace client::deployservice {

namespace fs = std::filesystem;

namespace {

// mu guards both other fields. It is held only to copy or swap them, not during a run.
struct packageState {
  std::shared_mutex mu;
  std::string dataDir = "data";
  std::shared_ptr<DeployService> service;
};

// A function-local static is built on first use, so callers do not depend on the initialisation
// order of other globals.
packageState& state() {
  static packageState s;
  return s;
}

// Returns a copy of the pointer, which keeps the service alive for the caller even if
// InitialiseCustom replaces it meanwhile.
std::shared_ptr<DeployService> current() {
  std::shared_lock lock(state().mu);
  return state().service;
}

const kit::Error ErrNotInitialised = kit::Error::New("the printer deployment is not initialised");

// Fills only the empty members, so a test can replace one hook and keep the rest. The default
// submitter is looked up when a hook is called, not here.
EventWiring withDefaults(EventWiring w) {
  if (!w.registerListener) w.registerListener = [](event::QueuePtr q) { event::RegisterListener(std::move(q)); };
  if (!w.addLoginChangeEventListener) {
    w.addLoginChangeEventListener = [](event::QueuePtr q) { util::osutil::AddLoginChangeEventListener(std::move(q)); };
  }
  if (!w.startListeningForLoginChanges) {
    w.startListeningForLoginChanges = [](kit::Duration tick) { util::osutil::StartListeningForLoginChanges(tick); };
  }
  if (!w.setCredentialsOnWaitingJobs) {
    w.setCredentialsOnWaitingJobs = [](const std::string& jobID, const std::string& user, const std::string& pass) {
      printsubmit::DefaultSubmitter().SetCredentialsOnWaitingJobs(jobID, user, pass);
    };
  }
  if (!w.cancelWaitingJob) {
    w.cancelWaitingJob = [](const std::string& jobID) {
      return printsubmit::DefaultSubmitter().CancelWaitingJob(jobID);
    };
  }
  if (!w.failWaitingJob) {
    w.failWaitingJob = [](const std::string& jobID, const std::string& message) {
      return printsubmit::DefaultSubmitter().FailWaitingJob(jobID, message);
    };
  }
  if (!w.waitingJobCount) w.waitingJobCount = [] { return printsubmit::DefaultSubmitter().WaitingJobCount(); };
  return w;
}

// A new folder "<prefix><random>" in the system's temporary folder.
kit::Result<std::string> makeTempFolder() {
  // mkdtemp overwrites the six X characters in place, so the template must be a writable string;
  // afterwards it holds the real folder path.
  std::string tmpl = (fs::path(config::GetTempDirectory()) / (std::string(DriverFolderPrefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return kit::Errorf("mkdtemp %s: %s", tmpl, std::strerror(errno));
  return tmpl;
}

}  // namespace

DeployService::DeployService(Collaborators c, std::string dataDir, EventWiring wiring)
    : c_(std::move(c)), dataDir_(std::move(dataDir)), wiring_(withDefaults(std::move(wiring))) {}

// The loop must end here, not in the member's own destructor: the run and driver mutexes are
// declared after loop_ and are destroyed before it, while a handler could still be using them.
DeployService::~DeployService() {
  std::lock_guard lock(loopMu_);
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

void DeployService::registerEventListeners() {
  kit::log::Info("Registering listeners...");
  {
    std::lock_guard lock(loopMu_);
    // The thread holds its own copy of the queue pointer. Assigning over a loop that is still
    // running stops and joins the old one.
    loop_ = std::jthread([this, queue = c_.queue, handler = Handler()](std::stop_token stop) {
      event::HandlerLoop(*queue, handler, stop);
    });
  }
  wiring_.registerListener(c_.queue);
  // Registered before the tick starts, so a change noticed on the first tick already has a queue
  // to go to.
  wiring_.addLoginChangeEventListener(c_.queue);
  wiring_.startListeningForLoginChanges(wiring_.loginTick);
}

kit::Result<std::string> DeployService::getDriver(const entity::PrinterDef& def) {
  auto logb = kit::log::WithFields("printer", def.Name);
  if (drivers::KindOf(def.Driver.Name) == drivers::IPPEverywhere) {
    logb.Info("GetDriver: Driverless mode - no driver required for this printer.");
    return std::string();
  }
  if (std::string cached = filecache::Get(def.Driver.Zip); !cached.empty()) {
    std::error_code ec;
    (void)fs::status(cached, ec);
    if (!ec) {
      logb.Info("GetDriver: Found a cached driver folder...");
      return cached;
    }
  }
  // With the data folder "data" and an archive "a.zip" this gives "data/drivers/a.zip".
  std::string archive = (fs::path(dataDir_) / "drivers" / def.Driver.Zip.Name).string();
  auto folder = makeTempFolder();
  if (folder.err) {
    return kit::Errorf("failed to create temp dir for driver zip file extraction: %s: %w", "", folder.err);
  }
  logb.WithFields("driverFolder", folder.value).Info("GetDriver: Extracting driver archive...");
  if (auto err = c_.extractor(archive, folder.value)) {
    std::error_code ec;
    fs::remove_all(folder.value, ec);  // a half-extracted folder is never cached, so never reused
    return kit::Errorf("failed to unzip driver zip file %q to folder %q: %w", archive, folder.value, err);
  }
  // Added only after a complete extraction, with the archive's checksum beside its name.
  filecache::Add(def.Driver.Zip.Name, def.Driver.Zip.Sha256, folder.value);
  return folder;
}

// InitialiseCustom copies the folder into the service it builds, so a later call does not change a
// service that already exists.
void SetDataDir(const std::string& dataDir) {
  {
    std::unique_lock lock(state().mu);
    state().dataDir = dataDir;
  }
  drivers::SetDataDir(dataDir);
  // Jobs that wait for sign-in are kept there across a restart.
  printsubmit::SetDataDir(dataDir);
}

void Initialise(UserContextServicePtr ucs, std::shared_ptr<nimbra::Service> service) {
  InitialiseCustom(
      std::make_shared<printerinstaller::defaultPrinterInstaller>(), std::move(service), drivers::ExtractZip,
      event::NewQueue(EventQueueCapacity), [](std::any e) { event::Publish(std::move(e)); },
      std::make_shared<printerinstaller::InstallationStatuses>(), std::move(ucs));
}

void InitialiseCustom(std::shared_ptr<printerinstaller::PrinterInstaller> installer,
                      std::shared_ptr<nimbra::Service> service, ExtractFunc extractor, event::QueuePtr queue,
                      PublishFunc publish, std::shared_ptr<printerinstaller::InstallTracker> tracker,
                      UserContextServicePtr ucs) {
  std::string dataDir;
  {
    std::shared_lock lock(state().mu);
    dataDir = state().dataDir;
  }
  auto deploy = std::make_shared<DeployService>(
      Collaborators{std::move(installer), std::move(service), std::move(extractor), std::move(queue),
                    std::move(publish), std::move(tracker), std::move(ucs)},
      dataDir);
  std::shared_ptr<DeployService> previous;
  {
    std::unique_lock lock(state().mu);
    previous = std::exchange(state().service, deploy);
  }
  // Released outside the lock, because dropping the last reference waits for the old event loop to
  // finish its handler, and current() would be blocked all that time.
  previous.reset();
  deploy->registerEventListeners();
}

kit::Error ExecuteDeployment() {
  // The local pointer holds the service for the whole run, which goes on without the state lock.
  auto d = current();
  return d ? d->ExecuteDeployment() : ErrNotInitialised;
}

kit::Error ExecuteCloudPrintDeployment() {
  auto d = current();
  return d ? d->ExecuteCloudPrintDeployment() : ErrNotInitialised;
}

}  // namespace client::deployservice
