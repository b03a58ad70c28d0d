// How a printer's jobs are authenticated, and the process-wide map of each printer's mode.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace client::nimbra::nimbraapi {

class AuthMode {
 public:
  AuthMode() = default;
  AuthMode(std::string text) : text_(std::move(text)) {}  // NOLINT: a text type
  AuthMode(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  bool IsStandalone() const { return text_ == "standalone-none"; }
  bool IsPerPrinter() const { return text_ == "per-printer"; }
  bool IsPerJob() const { return text_ == "per-job"; }

  bool operator==(const AuthMode&) const = default;

 private:
  std::string text_;
};

inline const AuthMode AuthModeStandalone{"standalone-none"};  // no sign-in
inline const AuthMode AuthModePerPrinter{"per-printer"};      // sign in once per printer
inline const AuthMode AuthModePerJob{"per-job"};              // sign in for every job

// Printer key (the normalised printer name) to mode. Stores take the write
// lock, look-ups the read lock; nothing removes entries.
class AuthModeMap {
 public:
  // Logs "PrinterAuthModeMap: storing auth mode" only when the mode changes.
  void Store(const std::string& printerKey, const AuthMode& mode);
  // An unknown printer counts as "per-job", with an ERROR line each time.
  AuthMode Get(const std::string& printerKey) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, AuthMode> modes_;
};

// The process-wide map.
AuthModeMap& PrinterAuthModes();
void StorePrinterAuthMode(const std::string& printerKey, const AuthMode& mode);
AuthMode GetPrinterAuthMode(const std::string& printerKey);

}  // namespace client::nimbra::nimbraapi
