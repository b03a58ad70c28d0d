/*
 * Holds the last credentials for each printer key in a map behind a reader-writer lock. A save
 * fills its record first and takes the exclusive lock just for the insertion; a look-up copies the
 * record out under the shared lock. The free functions forward to one process-wide instance.
 */
#include "client/auth/repo/credentials.hpp"

#include <mutex>

namespace client::auth::repo {

kit::Result<PrintCredentials> CredentialsCache::GetPrinterCredentials(const std::string& printerKey) const {
  std::shared_lock lock(mu_);
  if (!entries_) return ErrNoCache;
  auto it = entries_->find(printerKey);
  if (it == entries_->end()) return ErrNoCredentials;
  // This is the check of PrintCredentials, not the one it hides in LoginCredentials, so a record
  // with a token and no password passes.
  if (!it->second.IsValid()) return ErrInvalidCredentials;
  return it->second;
}

void CredentialsCache::SavePrinterCredentials(const std::string& printerKey, const std::string& username,
                                              const std::string& password, const std::string& rememberedToken) {
  PrintCredentials record;
  record.Username = username;
  record.Password = password;
  record.RememberedToken = rememberedToken;
  std::unique_lock lock(mu_);
  if (!entries_) entries_ = std::make_unique<std::map<std::string, PrintCredentials>>();
  (*entries_)[printerKey] = std::move(record);
}

CredentialsCache& DefaultCache() {
  static CredentialsCache cache;
  return cache;
}

kit::Result<PrintCredentials> GetPrinterCredentials(const std::string& printerKey) {
  return DefaultCache().GetPrinterCredentials(printerKey);
}

void SavePrinterCredentials(const std::string& printerKey, const std::string& username, const std::string& password,
                            const std::string& rememberedToken) {
  DefaultCache().SavePrinterCredentials(printerKey, username, password, rememberedToken);
}

}  // namespace client::auth::repo
