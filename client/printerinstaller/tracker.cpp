/*
 * Keeps the status of each printer under its name, where a later status replaces the earlier one,
 * and every access to the map is made under the one mutex.
 */
#include "client/printerinstaller/tracker.hpp"

namespace client::printerinstaller {

void InstallationStatuses::set(const std::string& name, const InstallationStatus& status) {
  std::lock_guard lock(mux);
  statuses[name] = status;
}

void InstallationStatuses::ClearStatus(const std::string& name) {
  std::lock_guard lock(mux);
  // Erasing a name that has no entry does nothing.
  statuses.erase(name);
}

std::map<std::string, InstallationStatus> InstallationStatuses::GetInstallationStatuses() const {
  std::lock_guard lock(mux);
  return statuses;
}

InstallationStatus InstallationStatuses::GetStatusForPrinter(const std::string& name) const {
  std::lock_guard lock(mux);
  auto it = statuses.find(name);
  return it == statuses.end() ? InstallationStatus{} : it->second;
}

}  // namespace client::printerinstaller
