/*
 * Keeps one process-wide settings record behind a mutex and hands out copies, so a reader's copy
 * stays unchanged when the record is replaced.
 */
#include "cloud/restclient/settings.hpp"

#include <mutex>

namespace cloud::restclient {
namespace {

std::mutex& SettingsLock() {
  static std::mutex mu;
  return mu;
}

CloudSettings& Current() {
  static CloudSettings settings;
  return settings;
}

}  // namespace

CloudSettings Settings() {
  std::lock_guard lock(SettingsLock());
  return Current();
}

void SetSettings(CloudSettings settings) {
  std::lock_guard lock(SettingsLock());
  Current() = std::move(settings);
}

bool InCloudDomains(std::string_view hostname) {
  auto settings = Settings();
  for (const auto& suffix : settings.DomainSuffixes) {
    // An empty suffix would match every host, so it is skipped.
    if (!suffix.empty() && hostname.ends_with(suffix)) return true;
  }
  return false;
}

// The old record is saved before the new one is set; nested scopes must end in reverse order.
ScopedSettings::ScopedSettings(CloudSettings settings) : previous_(Settings()) { SetSettings(std::move(settings)); }

ScopedSettings::~ScopedSettings() { SetSettings(std::move(previous_)); }

}  // namespace cloud::restclient
