// The install tracker: where each printer's installation stands, by printer name.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace client::printerinstaller {

using InstallationStatus = std::string;

// InstallationStatus is a plain string, so the compiler does not confine a status to these values;
// the empty string stands for a printer without an entry.
inline const InstallationStatus StatusInstalling = "Installing";
inline const InstallationStatus StatusInstalled = "Installed";
inline const InstallationStatus StatusUninstalling = "Uninstalling";
inline const InstallationStatus StatusNotInstalled = "NotInstalled";
inline const InstallationStatus StatusUnauthenticated = "Unauthenticated";
inline const InstallationStatus StatusError = "Error";

class InstallTracker {
 public:
  virtual ~InstallTracker() = default;
  virtual void AuthFailed(const std::string& name) = 0;
  // Drops the entry, whereas Uninstalled keeps the name with the status NotInstalled, so only a
  // cleared printer is missing from GetInstallationStatuses.
  virtual void ClearStatus(const std::string& name) = 0;
  virtual std::map<std::string, InstallationStatus> GetInstallationStatuses() const = 0;
  // The empty status for a name without an entry.
  virtual InstallationStatus GetStatusForPrinter(const std::string& name) const = 0;
  virtual void InstallError(const std::string& name) = 0;
  virtual void Installed(const std::string& name) = 0;
  virtual void StartInstall(const std::string& name) = 0;
  virtual void StartUninstall(const std::string& name) = 0;
  virtual void Uninstalled(const std::string& name) = 0;
};

// The tracker of the deployment; the getters give copies taken under the lock.
class InstallationStatuses final : public InstallTracker {
 public:
  // The event methods do not check the order they are called in: the last call decides.
  // StartInstall followed by InstallError leaves "Error", and Installed is accepted without a
  // StartInstall before it.
  void AuthFailed(const std::string& name) override { set(name, StatusUnauthenticated); }
  void ClearStatus(const std::string& name) override;
  std::map<std::string, InstallationStatus> GetInstallationStatuses() const override;
  InstallationStatus GetStatusForPrinter(const std::string& name) const override;
  void InstallError(const std::string& name) override { set(name, StatusError); }
  void Installed(const std::string& name) override { set(name, StatusInstalled); }
  void StartInstall(const std::string& name) override { set(name, StatusInstalling); }
  void StartUninstall(const std::string& name) override { set(name, StatusUninstalling); }
  void Uninstalled(const std::string& name) override { set(name, StatusNotInstalled); }

 private:
  // Takes mux itself, and a std::mutex cannot be locked twice by one thread, so it must not be
  // called with mux held.
  void set(const std::string& name, const InstallationStatus& status);

  std::map<std::string, InstallationStatus> statuses;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mux;
};

}  // namespace client::printerinstaller
