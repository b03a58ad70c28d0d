// The credentials cache: what last worked for each printer, kept in memory for the life of the process.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace client::auth::repo {

inline const kit::Error ErrNoCache = kit::Error::New("no cache of credentials");
inline const kit::Error ErrNoCredentials = kit::Error::New("no cached credentials available for printer");
inline const kit::Error ErrInvalidCredentials = kit::Error::New("cached credentials are invalid");

struct LoginCredentials {
  std::string Username;
  std::string Password;

  bool IsValid() const { return !Username.empty() && !Password.empty(); }
  bool operator==(const LoginCredentials&) const = default;
};

struct PrintCredentials : LoginCredentials {
  std::string RememberedToken;

  // A remembered token alone is enough, whatever the user name and password hold.
  bool IsValid() const { return !RememberedToken.empty() || LoginCredentials::IsValid(); }
  bool operator==(const PrintCredentials&) const = default;
};

// Keyed by the printer's address on its server. Records are replaced whole,
// never changed in place, so a record handed out stays as it was.
class CredentialsCache {
 public:
  kit::Result<PrintCredentials> GetPrinterCredentials(const std::string& printerKey) const;
  void SavePrinterCredentials(const std::string& printerKey, const std::string& username, const std::string& password,
                              const std::string& rememberedToken);

 private:
  mutable std::shared_mutex mu_;
  // Made on the first save, so that "never saved" and "not saved for this printer" differ.
  std::unique_ptr<std::map<std::string, PrintCredentials>> entries_;
};

// The process-wide cache.
CredentialsCache& DefaultCache();

// The process-wide cache's operations.
kit::Result<PrintCredentials> GetPrinterCredentials(const std::string& printerKey);
void SavePrinterCredentials(const std::string& printerKey, const std::string& username, const std::string& password,
                            const std::string& rememberedToken);

}  // namespace client::auth::repo
