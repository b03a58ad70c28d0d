/*
 * Finds, reads and keeps the API's bearer token. The registry gives the install folder, the folder
 * gives the file's path, and a Loader caches the file's content. Callers use the free function
 * Get, which runs the function held in a process-wide Getter or falls back to the loader behind
 * getToken. The Getter and each Loader have their own mutex.
 */
#include "usercontextservice/mastertoken/mastertoken.hpp"

#include <filesystem>

#include "kit/base/format.hpp"
#include "kit/osutils/standin/standin.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace usercontextservice::mastertoken {

namespace {

struct Getter {
  std::mutex mu;
  std::function<kit::Result<std::string>()> get;
};

Getter& TheGetter() {
  static Getter g;
  return g;
}

}  // namespace

kit::Result<std::string> readRegistryValue(kit::osutils::Registry& registry, std::string_view keyPath,
                                           std::string_view valueName) {
  auto key = registry.OpenKey(kit::osutils::RegistryRoot::LocalMachine, keyPath, kit::osutils::RegistryAccess::Read);
  if (key.err) return kit::Errorf("failed to lookup registry key %v: %w", keyPath, key.err);
  auto value = key.value->GetStringValue(valueName);
  // Closed before the read's error is looked at, so the key is released on both outcomes. A failed
  // close is only logged and does not discard the value.
  if (kit::Error err = key.value->Close()) kit::ztlog::Errorf("MasterToken: Error closing key: %v", err);
  if (value.err) return kit::Errorf("failed to get %s/%s.: %w", keyPath, valueName, value.err);
  if (value.value.empty()) return kit::Errorf("got empty value at %s/%s.", keyPath, valueName);
  return value.value;
}

Loader::Loader(kit::osutils::Registry& registry) : registry_(registry) {}

kit::Result<std::string> Loader::getTokenLocation() {
  auto dir = readRegistryValue(registry_, RegistryKeyPath, InstallPathValue);
  if (dir.err) return kit::Errorf("failed to read registry value: %w", dir.err);
  // Normalising works on the text alone, without touching the disk: "/opt/a/../b" gives
  // "/opt/b/data/.key.dat".
  return (std::filesystem::path(dir.value) / TokenFilePath).lexically_normal().string();
}

// Must run with mu_ held, as it writes cached_. On failure cached_ is left as it was.
kit::Error Loader::loadToken() {
  auto path = getTokenLocation();
  if (path.err) return kit::Errorf("failed to get master token location: %w", path.err);
  auto data = kit::osutils::standin::ReadFile(path.value);
  if (data.err) return kit::Errorf("failed to read master token file: %w", data.err);
  cached_ = std::move(data.value);
  return {};
}

kit::Result<std::string> Loader::Get() {
  // Held during the file read as well, so callers arriving together wait for one load instead of
  // each starting their own.
  std::lock_guard lock(mu_);
  if (!cached_.empty()) return cached_;
  if (kit::Error err = loadToken()) return kit::Errorf("failed to load master token: %w", err);
  return cached_;
}

kit::Result<std::string> getToken() {
  static Loader* loader = new Loader();  // never destroyed: request tasks may ask at exit
  return loader->Get();
}

void SetGetter(std::function<kit::Result<std::string>()> getter) {
  std::lock_guard lock(TheGetter().mu);
  TheGetter().get = std::move(getter);
}

kit::Result<std::string> Get() {
  std::function<kit::Result<std::string>()> get;
  {
    // The function is copied under the lock and called after its release, so a slow getter does
    // not block SetGetter.
    std::lock_guard lock(TheGetter().mu);
    get = TheGetter().get;
  }
  return get ? get() : getToken();
}

}  // namespace usercontextservice::mastertoken
