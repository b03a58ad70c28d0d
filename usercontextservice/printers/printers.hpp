// The installed-printer store: the printer definitions that the client
// service last installed as queues for this user, in "installed-printers.json".
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/entity/printerdef.hpp"
#include "kit/base/error.hpp"
#include "kit/base/result.hpp"
#include "kit/jsonutil/jsonfwd.hpp"

namespace usercontextservice::printers {

inline constexpr std::string_view FileName = "installed-printers.json";

using PDFile = client::entity::PDFile;
using PrinterDriver = client::entity::PrinterDriver;
using PrinterConnection = client::entity::PrinterConnection;

// A printer definition as this program keeps it: the client service's own
// record without its optional, zone-name and install-status fields.
struct PrinterDef {
  std::string Name;
  std::string Description;
  PrinterDriver Driver;
  PrinterConnection Connection;
  std::string CloudPrintLink;
  std::string AuthMode;
  bool operator==(const PrinterDef&) const = default;
};

// "name", "description", "driver", "connection", "cloudPrintLink", "authMode".
kit::jsonutil::OrderedJson ToJSON(const PrinterDef& p);
// Keys matched without regard to case; other keys are ignored.
kit::Error FromJSON(const kit::jsonutil::Json& j, PrinterDef& out);

// Reads share the lock, writes take it alone. Nothing is cached.
class Store {
 public:
  // Sets the file to userAppDir/installed-printers.json.
  void Initialise(const std::string& userAppDir);
  // No file: an empty list. A file that does not decode: an empty list and an
  // ERROR line (the file stays as it is). A file that cannot be opened: an error.
  kit::Result<std::vector<PrinterDef>> GetInstalled();
  // Replaces the file (mode 0600) with exactly the list; an absent list is an error.
  kit::Error SavePrinters(const std::optional<std::vector<PrinterDef>>& printers);
  // Deletes the file; a missing file gives the system's error.
  kit::Error Empty();
  std::string Path() const;

 private:
  mutable std::shared_mutex mu_;
  std::string path_;
};

// The process-wide store and its operations.
Store& DefaultStore();
void Initialise(const std::string& userAppDir);
kit::Result<std::vector<PrinterDef>> GetInstalled();
kit::Error SavePrinters(const std::optional<std::vector<PrinterDef>>& printers);
kit::Error Empty();

}  // namespace usercontextservice::printers
