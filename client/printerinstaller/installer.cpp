/*
 * Adds, removes, checks and configures print queues by running an updater executable with argument
 * lists: as root for installing, deleting and capabilities, as the user for existence checks and
 * the default printer. The defaultPrinterInstaller methods look up an installer through
 * getInstaller and forward to it; NimbraPrinterInstaller builds the arguments and hands them to
 * runRoot or runAsUser. The runners and the lookup work from process-wide Options, so Initialise
 * or InitialiseCustom has to come first. Install also remembers which driver installations
 * succeeded, until ForgetInstalledDrivers clears them.
 */
#include "client/printerinstaller/installer.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "client/command/command.hpp"
#include "client/drivers/drivers.hpp"
#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"
#include "kit/log/log.hpp"

namespace client::printerinstaller {

namespace {

// The process-wide settings: readers share mu and copy options out, and InitialiseCustom replaces
// them whole under the exclusive lock.
struct packageState {
  std::shared_mutex mu;
  Options options;
};

// A static inside the function is built on first use, and only once even when threads race for it,
// so there is no start-up order to respect.
packageState& state() {
  static packageState s;
  return s;
}

// The installdrv argument lists that succeeded in the current batch. The
// driver file lies in the batch's own unpacked folder, so a list names one
// driver of one batch; the batch's end forgets them all.
struct driverInstalls {
  std::mutex mu;
  std::set<std::vector<std::string>> done;
  // Held from the look into done through the installdrv run, so that
  // installations side by side run each list once and install no printer
  // before its driver.
  std::mutex runMu;
};

driverInstalls& installedDrivers() {
  static driverInstalls d;
  return d;
}

// Returns a copy so that no lock is held while a command runs. A slow updater therefore does not
// block InitialiseCustom, and a call under way keeps the options it started with.
Options current() {
  std::shared_lock lock(state().mu);
  return state().options;
}

// The platform's path join: empty parts are left out.
std::string joinPath(const std::string& folder, const std::string& file) {
  if (folder.empty()) return file;
  // Without this check the path operator would add a trailing slash to folder.
  if (file.empty()) return folder;
  return (std::filesystem::path(folder) / file).string();
}

// An updaterPath function in the options takes precedence over the updater beside the running
// executable.
kit::Result<std::string> updaterPath(const Options& o) {
  auto path = o.updaterPath ? o.updaterPath() : getPrinterUpdaterPath();
  if (path.err) return kit::Errorf("failed to get printer updater path: %w", path.err);
  return path;
}

// Returns the updater's exit code, or -1 when there is none because the path lookup failed or the
// command gave no result. A command that ran and failed keeps its code next to the error, with its
// output in the message.
kit::Result<int64_t> runAsRootWith(const Options& o, const std::vector<std::string>& args) {
  auto path = updaterPath(o);
  if (path.err) return {-1, path.err};
  kit::log::WithFields("cmd", command::prettyPrintCommand(path.value, args))
      .Debug("RunCommand: Executing root command");
  auto run = command::RunCommand(path.value, args, o.rootLimit);
  if (!run.value) return {-1, run.err};
  if (run.err) return {run.value->ExitCode, kit::Errorf("err: %v, output: \n%v", run.err, run.value->Output)};
  return {run.value->ExitCode, {}};
}

// The root commands of NimbraPrinterInstaller pass through here, so setting rootRunner in the
// options replaces the real execution for them all.
kit::Result<int64_t> runRoot(const std::vector<std::string>& args) {
  Options o = current();
  return o.rootRunner ? o.rootRunner(args) : runAsRootWith(o, args);
}

}  // namespace

std::string NotAuthorizedError::Error() const {
  return kit::Sprintf("Unauthorized for Nimbra Print server %s", NimbraPrintServerURL);
}

// Wrapping keeps ErrNotAuthorized in the chain, which is what IsNotAuthorizedError looks for,
// while the text names the server.
kit::Error NotAuthorizedError::AsError() const { return kit::Error::Wrap(Error(), ErrNotAuthorized); }

bool IsNotAuthorizedError(const kit::Error& err) { return err.Is(ErrNotAuthorized); }

std::vector<std::string> deleteArgs(const entity::PrinterDef& def) {
  return {"delete", "-n", def.Name, "-t", def.Connection.Type};
}

std::vector<std::string> existsArgs(const entity::PrinterDef& def) { return {"exists", "-n", def.Name}; }

// Install also uses this list as its key for drivers already installed. Two printers share an
// entry when driver name, file path and connection type are equal; adding the printer's name here
// would end that sharing.
std::vector<std::string> installDriverArgs(const entity::PrinterDef& def, const std::string& driverFolder) {
  return {"installdrv",       "-d", def.Driver.Name, "-f", joinPath(driverFolder, def.Driver.File), "-t",
          def.Connection.Type};
}

// Case matters in the flags: -D is the description and -d the driver, -p the connection's number
// and -P the standard driver path switch. portAddress is the proxy URL from Install, passed beside
// the connection's own host, protocol and queue.
std::vector<std::string> installPrinterArgs(const entity::PrinterDef& def, const std::string& driverFolder,
                                            const std::string& portAddress, bool useStandardDriverPath) {
  const auto& c = def.Connection;
  return {"installprn",
          "-n",
          def.Name,
          "-D",
          def.Description,
          "-d",
          def.Driver.Name,
          "-f",
          joinPath(driverFolder, def.Driver.File),
          "-c",
          portAddress,
          "-t",
          c.Type,
          "-h",
          c.Host,
          "-r",
          c.Protocol,
          "-p",
          std::to_string(c.Number),
          "-q",
          c.Queue,
          "-P",
          useStandardDriverPath ? "true" : "false"};
}

std::vector<std::string> capsArgs(const entity::PrinterDef& def, const std::string& file) {
  return {"caps", "-n", def.Name, "-f", file, "-t", def.Connection.Type};
}

std::vector<std::string> defaultArgs(const entity::PrinterDef& def) { return {"default", "-n", def.Name}; }

// Works in steps that each return on failure: server URL, a check that some client can be
// obtained, proxy URL, driver, printer. So no queue is installed without its port or after a
// failed driver. A driver stays installed, and remembered, when the printer step after it fails.
kit::Error NimbraPrinterInstaller::Install(const entity::PrinterDef& def, const std::string& driverFolder) {
  kit::log::WithFields("printer", def.String(), "driverFolder", driverFolder).Info("Install printer");
  auto serverURL = def.GetNimbraPrintServerURL();
  if (serverURL.err) return kit::Errorf("failed to get Nimbra Print server URL: %w", serverURL.err);
  const std::string printerName = def.NormalisedName();

  // Kept rather than returned, because a cloud client can make up for a missing local one.
  kit::Error localErr;
  auto local = NimbraService->GetLocalClient(serverURL.value);
  if (local.err) {
    localErr = kit::Errorf("failed to obtain local client for printer: %q, with error: %w", printerName, local.err);
  } else if (!local.value) {
    localErr = kit::Errorf("cannot obtain local client for printer: %q", printerName);
  }

  // Tried whatever the local outcome: the queue may be printed to through either.
  kit::Error cloudErr;
  if (auto link = nimbra::cloudprint::cloudprintlink::GetForPrinter(printerName)) {
    kit::log::Debug("cloud print link found for printer, obtaining cloud print client");
    auto cloud = NimbraService->GetCloudClient(*link);
    if (cloud.err)
      cloudErr = kit::Errorf("cannot obtain Cloud Print client for printer: %q, error: %w", printerName, cloud.err);
  } else {
    cloudErr = kit::Errorf("no CloudPrint link found for printer: %q", printerName);
  }
  // One route is enough: a printer without a cloud link goes on if its local client was obtained,
  // and the reverse.
  if (localErr && cloudErr) {
    kit::log::WithError(cloudErr).Error("obtaining client for printer failed for both known host and cloud");
    return kit::Errorf("no client can be obtained for printer: %q, cloudClientErr: %w", printerName, cloudErr);
  }

  auto port = NimbraService->CreateProxyURL(serverURL.value, def.Name, printerName);
  if (port.err) return kit::Errorf("failed to create proxy URL. error: %v", port.err);
  kit::log::WithFields("printerName", printerName, "proxyURL", port.value, "nimbraServerURL", serverURL.value)
      .Info("Create proxy URL for printer");

  // IPP Everywhere printing is driverless, so those printers go straight to installprn.
  if (drivers::KindOf(def.Driver.Name) != drivers::IPPEverywhere) {
    kit::log::WithFields("driverName", def.Driver.Name).Info("Installing driver...");
    // Printers of one batch mostly share a driver: it is installed once.
    const auto args = installDriverArgs(def, driverFolder);
    // Held to the end of this block, thus through the installdrv run but not through installprn.
    // The order is runMu first, then mu; taking them the other way round elsewhere could deadlock.
    std::lock_guard running(installedDrivers().runMu);
    bool done = false;
    {
      // In a scope of its own because mu is not recursive and is taken again below. It is also
      // free during the run, so ForgetInstalledDrivers does not wait for installdrv.
      std::lock_guard lock(installedDrivers().mu);
      done = installedDrivers().done.count(args) > 0;
    }
    if (!done) {
      auto drv = runRoot(args);
      if (drv.err) return kit::Errorf("%s command failed: %w", "installdrv", drv.err);
      std::lock_guard lock(installedDrivers().mu);
      // Recorded only after success, so the next printer with the same driver tries a failed
      // installation again.
      installedDrivers().done.insert(args);
    }
  }
  kit::log::WithFields("driverName", def.Driver.Name).Info("Installing printer...");
  return runRoot(installPrinterArgs(def, driverFolder, port.value, UseStandardDriverPath)).err;
}

kit::Error NimbraPrinterInstaller::Delete(const entity::PrinterDef& def) { return runRoot(deleteArgs(def)).err; }

kit::Result<bool> NimbraPrinterInstaller::Exists(const entity::PrinterDef& def) {
  auto run = runAsUser(existsArgs(def));
  // runAsUser gives -1 when it cannot start the check at all, so its error is passed on without an
  // exit code.
  if (run.value == -1) return {false, run.err};
  // For the two known answers the exit code alone decides, even if the runner attached an error to
  // it.
  if (run.value == ExitPresent) return true;
  if (run.value == ExitAbsent) return false;
  // Any other answer (12: the check itself failed) says nothing about the
  // queue; reading it as absent would replace the queue and purge its jobs.
  return {false, kit::Errorf("printer check gave no answer (exit code %d): %w: %v", run.value, ErrPrinterCheckUnknown,
                             run.err)};
}

kit::Error NimbraPrinterInstaller::SetCapabilities(const entity::PrinterDef& def, const std::string& file) {
  return runRoot(capsArgs(def, file)).err;
}

kit::Error NimbraPrinterInstaller::SetDefaultPrinter(const entity::PrinterDef& def) {
  auto run = runAsUser(defaultArgs(def));
  if (run.err) return kit::Errorf("default command failed with exit code %d: %w", run.value, run.err);
  return {};
}

// Requires both a connection type and a connection name before it looks at the kind of printer.
// Nimbra printers all get the one installer held in the options, so it is shared between callers.
kit::Result<std::shared_ptr<PrinterInstaller>> getInstaller(const entity::PrinterDef& def) {
  const auto& c = def.Connection;
  if (c.Type.empty() || c.Name.empty()) {
    return kit::Errorf("printer connection type and name must be set: %s - %s", c.Type, c.Name);
  }
  if (def.IsNimbraPrintPrinter()) {
    // The copied pointer keeps the installer alive for the caller even if InitialiseCustom
    // replaces the options meanwhile.
    auto product = current().product;
    if (!product) return kit::Error::New("the printer installer is not set up");
    return product;
  }
  return kit::Errorf(
      "printer connection type '%s' is not supported. valid values: [nimbraprint, directprint, serverprint]", c.Type);
}

kit::Error defaultPrinterInstaller::Delete(const entity::PrinterDef& def) {
  // Looked up anew on each call, so new options take effect without rebuilding this object.
  auto i = getInstaller(def);
  return i.err ? i.err : i.value->Delete(def);
}

kit::Result<bool> defaultPrinterInstaller::Exists(const entity::PrinterDef& def) {
  auto i = getInstaller(def);
  // The false here carries no meaning: callers must look at the error first, or a printer of an
  // unsupported type would pass for an absent one.
  if (i.err) return {false, i.err};
  return i.value->Exists(def);
}

kit::Error defaultPrinterInstaller::Install(const entity::PrinterDef& def, const std::string& driverFolder) {
  auto i = getInstaller(def);
  return i.err ? i.err : i.value->Install(def, driverFolder);
}

kit::Error defaultPrinterInstaller::SetCapabilities(const entity::PrinterDef& def, const std::string& file) {
  auto i = getInstaller(def);
  return i.err ? i.err : i.value->SetCapabilities(def, file);
}

kit::Error defaultPrinterInstaller::SetDefaultPrinter(const entity::PrinterDef& def) {
  auto i = getInstaller(def);
  return i.err ? i.err : i.value->SetDefaultPrinter(def);
}

void Initialise(std::shared_ptr<nimbra::Service> service, std::shared_ptr<usercontextservice::UserContextService> ucs) {
  Options o;
  // Read before service is moved away in the next statement, which leaves the pointer null.
  bool standardPath = service->Config().UseStandardDriverPath;
  o.product = std::make_shared<NimbraPrinterInstaller>(std::move(service), standardPath);
  o.ucs = std::move(ucs);
  o.rootRunner = runAsRoot;
  o.listenerQueues = EndRefusedJobsOnListenerQueues;
  InitialiseCustom(std::move(o));
}

void InitialiseCustom(Options options) {
  {
    // Released before the driver list is cleared, so this lock and the driver lock are not held
    // together.
    std::unique_lock lock(state().mu);
    state().options = std::move(options);
  }
  // What succeeded under the former options may have gone through another runner or updater, so
  // drivers are installed afresh.
  ForgetInstalledDrivers();
}

kit::Result<std::string> getPrinterUpdaterPath() {
  std::error_code ec;
  // The link gives the running binary's own location whatever the working directory: for
  // /opt/app/client the updater is looked for in /opt/app.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return kit::Errorf("RunCommand: failed to get executable path: %w",
                       kit::Errorf("readlink /proc/self/exe: %s", ec.message()));
  }
  return (exe.parent_path() / UpdaterName).string();
}

// Calls runAsRootWith directly; through runRoot it would call itself without end, as Initialise
// sets it as the rootRunner.
kit::Result<int64_t> runAsRoot(const std::vector<std::string>& args) { return runAsRootWith(current(), args); }

// Belongs between batches: an installdrv still running would add its list after the clearing.
void ForgetInstalledDrivers() {
  std::lock_guard lock(installedDrivers().mu);
  installedDrivers().done.clear();
}

kit::Result<std::vector<std::string>> MendListenerQueues(const std::string& host, int port) {
  Options o = current();
  // Options without this function mean there is nothing to mend: the result is an empty list, not
  // an error.
  if (!o.listenerQueues) return std::vector<std::string>{};
  return o.listenerQueues(host, port);
}

// The counterpart of runRoot for commands that run through the user context service; rootRunner
// has no effect on it.
kit::Result<int64_t> runAsUser(const std::vector<std::string>& args) {
  Options o = current();
  auto path = updaterPath(o);
  if (path.err) return {-1, path.err};
  kit::log::WithFields("cmd", command::prettyPrintCommand(path.value, args))
      .Debug("RunCommand: Executing user command");
  // Gives -1 like a failed path lookup, so Exists reports an error and does not take the printer
  // for absent.
  if (!o.ucs) return {-1, kit::Error::New("the user context service client is not set up")};
  auto run = o.ucs->RunCommand(path.value, args, 5);
  // Code and error go back side by side, which lets Exists interpret the code itself.
  return {run.value, run.err};
}

}  // namespace client::printerinstaller
