// The process-wide login credentials that the web server's "/login" route keeps.
#pragma once

#include <mutex>

#include "client/auth/repo/credentials.hpp"

namespace client::auth::repo {

// The last credentials taken in; set by the web server, cleared by the printer
// deployment after a successful installation. Never logged.
class StoredLoginCredentials {
 public:
  void Set(LoginCredentials creds) {
    std::lock_guard lock(mu_);
    creds_ = std::move(creds);
  }
  LoginCredentials Get() const {
    std::lock_guard lock(mu_);
    return creds_;
  }
  void Clear() { Set({}); }

 private:
  mutable std::mutex mu_;
  LoginCredentials creds_;
};

// The process-wide record.
inline StoredLoginCredentials& LoginCredentialsStore() {
  static StoredLoginCredentials store;
  return store;
}

}  // namespace client::auth::repo
