/*
 * Keeps an auth mode for each printer in a map behind a reader-writer lock, and offers free
 * functions that work on one process-wide instance. Store writes only real changes; Get answers
 * per-job for a printer it does not know, without adding it.
 */
#include "client/nimbra/nimbraapi/authmode.hpp"

#include <mutex>

#include "kit/log/log.hpp"

namespace client::nimbra::nimbraapi {

void AuthModeMap::Store(const std::string& printerKey, const AuthMode& mode) {
  std::unique_lock lock(mu_);
  auto it = modes_.find(printerKey);
  // A missing key counts as the empty mode, so storing an empty mode for a new printer returns
  // below and adds no entry.
  AuthMode current = it == modes_.end() ? AuthMode() : it->second;
  if (current == mode) return;
  modes_[printerKey] = mode;
  kit::log::WithFields("printerName", printerKey, "authMode", mode.String())
      .Debug("PrinterAuthModeMap: storing auth mode");
}

AuthMode AuthModeMap::Get(const std::string& printerKey) const {
  std::shared_lock lock(mu_);
  auto it = modes_.find(printerKey);
  bool ok = it != modes_.end();
  AuthMode mode = ok ? it->second : AuthModePerJob;
  if (!ok) {
    kit::log::WithFields("printerName", printerKey)
        .Error("PrinterAuthModeMap: failed to retrieve printer authMode. Using default value: per-job");
  }
  kit::log::WithFields("printerName", printerKey, "authMode", mode.String(), "ok", ok)
      .Debug("PrinterAuthModeMap: retrieved printer auth mode");
  return mode;
}

AuthModeMap& PrinterAuthModes() {
  // Built on first use; the language makes concurrent first callers wait until it is ready.
  static AuthModeMap map;
  return map;
}

void StorePrinterAuthMode(const std::string& printerKey, const AuthMode& mode) {
  PrinterAuthModes().Store(printerKey, mode);
}

AuthMode GetPrinterAuthMode(const std::string& printerKey) { return PrinterAuthModes().Get(printerKey); }

}  // namespace client::nimbra::nimbraapi
