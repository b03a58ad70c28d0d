// The printer installer: installs, deletes and queries Windows queues by
// running the printer updater, as the service's own account or as the user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/entity/printerdef.hpp"
#include "client/nimbra/service.hpp"
#include "client/printerinstaller/tracker.hpp"
#include "client/usercontextservice/usercontextservice.hpp"
#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"

namespace client::printerinstaller {

using namespace std::chrono_literals;

// The updater's file name, looked for in the folder of our own executable.
inline constexpr std::string_view UpdaterName = "zt-printer-updater";

class PrinterInstaller {
 public:
  virtual ~PrinterInstaller() = default;
  // Removes the queue.
  virtual kit::Error Delete(const entity::PrinterDef& def) = 0;
  // Whether the queue is present for the logged-on user.
  virtual kit::Result<bool> Exists(const entity::PrinterDef& def) = 0;
  // Installs the driver (when one is needed) from driverFolder ("" for a
  // driverless printer) and the queue.
  virtual kit::Error Install(const entity::PrinterDef& def, const std::string& driverFolder) = 0;
  // Applies a capabilities file to the queue.
  virtual kit::Error SetCapabilities(const entity::PrinterDef& def, const std::string& file) = 0;
  // Makes the queue the logged-on user's default printer.
  virtual kit::Error SetDefaultPrinter(const entity::PrinterDef& def) = 0;
};

// The updater's exists answers: present and absent. Every other exit code is
// unknown, and Exists fails with ErrPrinterCheckUnknown (found by Is).
inline constexpr int64_t ExitPresent = 2;
inline constexpr int64_t ExitAbsent = 0;
inline const kit::Error ErrPrinterCheckUnknown = kit::Error::New("whether the printer is installed is unknown");

// Found by Is on a NotAuthorizedError's error and on any error that wraps it.
inline const kit::Error ErrNotAuthorized = kit::Error::New("not authorized for Nimbra Print server");

// The print server refused the installation for lack of authorisation.
struct NotAuthorizedError {
  std::string NimbraPrintServerURL;

  // "Unauthorized for Nimbra Print server %s".
  std::string Error() const;
  // The error value with that text, wrapping ErrNotAuthorized.
  kit::Error AsError() const;
};
bool IsNotAuthorizedError(const kit::Error& err);

// Runs the updater with an argument list; gives its exit code and an error.
using UpdaterRunner = std::function<kit::Result<int64_t>(const std::vector<std::string>& args)>;

// The installer of printers served by a Nimbra Print server.
class NimbraPrinterInstaller final : public PrinterInstaller {
 public:
  NimbraPrinterInstaller(std::shared_ptr<nimbra::Service> service, bool useStandardDriverPath)
      : NimbraService(std::move(service)), UseStandardDriverPath(useStandardDriverPath) {}

  kit::Error Delete(const entity::PrinterDef& def) override;
  kit::Result<bool> Exists(const entity::PrinterDef& def) override;
  kit::Error Install(const entity::PrinterDef& def, const std::string& driverFolder) override;
  kit::Error SetCapabilities(const entity::PrinterDef& def, const std::string& file) override;
  kit::Error SetDefaultPrinter(const entity::PrinterDef& def) override;

  const std::shared_ptr<nimbra::Service> NimbraService;
  const bool UseStandardDriverPath;
};

// The installer the deployment is given: forwards every call to the installer
// of the definition's connection type (getInstaller).
class defaultPrinterInstaller final : public PrinterInstaller {
 public:
  kit::Error Delete(const entity::PrinterDef& def) override;
  kit::Result<bool> Exists(const entity::PrinterDef& def) override;
  kit::Error Install(const entity::PrinterDef& def, const std::string& driverFolder) override;
  kit::Error SetCapabilities(const entity::PrinterDef& def, const std::string& file) override;
  kit::Error SetDefaultPrinter(const entity::PrinterDef& def) override;
};

// The installer for the definition's connection type: the product installer
// for a Nimbra Print printer, else an error naming the type.
kit::Result<std::shared_ptr<PrinterInstaller>> getInstaller(const entity::PrinterDef& def);

// The package's wiring; members left empty take the defaults.
struct Options {
  std::shared_ptr<PrinterInstaller> product;
  std::shared_ptr<usercontextservice::UserContextService> ucs;
  // The service-account runner; empty: runAsRoot.
  UpdaterRunner rootRunner;
  // The updater's path; empty: getPrinterUpdaterPath.
  std::function<kit::Result<std::string>()> updaterPath;
  // The limit of a service-account run.
  kit::Duration rootLimit = 300s;
  // Makes every queue that prints to the listener at (address, port) end a
  // job its printer refuses, rather than stop or hold; the queues it changed.
  // Empty: nothing is done (Initialise sets EndRefusedJobsOnListenerQueues).
  std::function<kit::Result<std::vector<std::string>>(const std::string& host, int port)> listenerQueues;
};

// The platform's listenerQueues: on CUPS every queue whose device is the
// listener gets the error policy abort-job. Windows' spooler has no such policy.
kit::Result<std::vector<std::string>> EndRefusedJobsOnListenerQueues(const std::string& host, int port);
// Resumes every queue printing to the listener that its port stopped after a
// request broke off; the queues resumed. Windows' spooler has no such stop.
kit::Result<std::vector<std::string>> ResumeListenerQueues(const std::string& host, int port);
// Runs the wired listenerQueues; an empty list when none is wired.
kit::Result<std::vector<std::string>> MendListenerQueues(const std::string& host, int port);

// Sets up the product installer on the print service (with the configuration's
// UseStandardDriverPath), the user context service client and runAsRoot.
// Called once by the host before the deployment is initialised.
void Initialise(std::shared_ptr<nimbra::Service> service, std::shared_ptr<usercontextservice::UserContextService> ucs);
void InitialiseCustom(Options options);

// The folder of our own executable joined with UpdaterName.
kit::Result<std::string> getPrinterUpdaterPath();
// The updater under our own account, hidden, within the root limit.
kit::Result<int64_t> runAsRoot(const std::vector<std::string>& args);
// The updater as the logged-on user, through the user context service (5 minutes).
kit::Result<int64_t> runAsUser(const std::vector<std::string>& args);

// The updater's argument lists.
std::vector<std::string> deleteArgs(const entity::PrinterDef& def);
std::vector<std::string> existsArgs(const entity::PrinterDef& def);
std::vector<std::string> installDriverArgs(const entity::PrinterDef& def, const std::string& driverFolder);
std::vector<std::string> installPrinterArgs(const entity::PrinterDef& def, const std::string& driverFolder,
                                            const std::string& portAddress, bool useStandardDriverPath);
std::vector<std::string> capsArgs(const entity::PrinterDef& def, const std::string& file);
std::vector<std::string> defaultArgs(const entity::PrinterDef& def);

}  // namespace client::printerinstaller
