// A printer as a Windows queue should be set up for it, and ordered lists of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"
#include "kit/jsonutil/jsonfwd.hpp"

namespace client::entity {

// The connection type of a printer served by a print server of the system.
inline constexpr std::string_view ConnectionTypeNimbraPrint = "nimbraprint";

// One file of a driver package.
struct PDFile {
  std::string Name;
  std::string Sha256;

  bool operator==(const PDFile&) const = default;
  // "{name sha256}".
  std::string String() const;
};

struct PrinterDriver {
  std::string Name;
  std::string OS;
  std::string Arch;
  std::string File;
  PDFile Zip;
  PDFile Capabilities;
  // Absent (JSON null) is not the same as present and empty.
  std::optional<std::map<std::string, std::string>> Extras;

  bool operator==(const PrinterDriver&) const = default;
  bool HasCapabilitiesFile() const { return !Capabilities.Name.empty(); }
  std::string String() const;
};

struct PrinterConnection {
  std::string Type;
  std::string Name;  // for "nimbraprint": a URL on the print server
  std::string Host;
  std::string Protocol;
  int64_t Number = 0;
  std::string Queue;
  std::string SnmpCommunity;
  int64_t SnmpDeviceIndex = 0;

  bool operator==(const PrinterConnection&) const = default;
  bool IsValid() const { return !Type.empty() && !Name.empty(); }
  // "name: type".
  std::string String() const;
};

struct PrinterDef {
  std::string Name;  // the Windows queue name; the identity in a list
  std::string Description;
  PrinterDriver Driver;
  PrinterConnection Connection;
  bool Optional = false;
  std::string ZoneName;
  std::string InstallStatus;
  std::string CloudPrintLink;  // empty for a printer reached on the local network
  std::string AuthMode;

  bool operator==(const PrinterDef&) const = default;

  bool IsNimbraPrintPrinter() const;
  bool IsCloudPrintPrinter() const { return !CloudPrintLink.empty(); }
  // The name matches the pull-print queue pattern.
  bool IsQorvMeQueue() const;
  // The printer key: for a Nimbra Print printer the normalised description
  // (or name when there is none), for any other printer the name itself.
  std::string NormalisedName() const;
  // Same driver, connection, auth mode and cloud link; names, description,
  // optional flag, zone and install status do not count.
  bool IsEquals(const PrinterDef& other) const;
  // The printer's address on its print server with scheme https (port 9163 becomes 9164).
  kit::Result<std::string> GetNimbraPrintServerURL() const;
  std::string String() const;
};

// Entries found by exact, case-sensitive name. Operations that give a list
// build a new one; only Add changes the receiver.
class PrinterList {
 public:
  PrinterList() = default;
  PrinterList(std::vector<PrinterDef> items) : items_(std::move(items)) {}  // NOLINT

  // A copy of the first entry with the name.
  std::optional<PrinterDef> Get(std::string_view name) const;
  // Removes every entry with the definition's name, then appends it.
  void Add(PrinterDef def);
  bool Contains(std::string_view name) const;
  std::vector<std::string> Names() const;
  // Entries whose name is in no entry of other.
  PrinterList Remove(const PrinterList& other) const;
  // Every entry of other, then this list's entries whose name other lacks.
  PrinterList Union(const PrinterList& other) const;
  // The first entry itself, or nullptr.
  PrinterDef* First();
  const PrinterDef* First() const;
  PrinterList GetQorvMePrinters() const;
  // A copy of the first pull-print queue.
  std::optional<PrinterDef> GetDefaultPrinter() const;
  PrinterList GetRequiredPrinters() const;
  PrinterList GetOptionalPrinters() const;

  // This list is what was installed before; server is what is published now.
  struct Comparison ComparePrinters(const PrinterList& server) const;

  const std::vector<PrinterDef>& Items() const { return items_; }
  size_t Size() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const PrinterList&) const = default;

 private:
  std::vector<PrinterDef> items_;
};

// The result of ComparePrinters.
struct Comparison {
  PrinterList ToInstall;
  PrinterList ToReplace;  // installed definitions that the new ones replace
};

kit::jsonutil::OrderedJson ToJSON(const PDFile& f);
kit::jsonutil::OrderedJson ToJSON(const PrinterDriver& d);
kit::jsonutil::OrderedJson ToJSON(const PrinterConnection& c);
kit::jsonutil::OrderedJson ToJSON(const PrinterDef& p);
kit::jsonutil::OrderedJson ToJSON(const PrinterList& l);
kit::Error FromJSON(const kit::jsonutil::Json& j, PDFile& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, PrinterDriver& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, PrinterConnection& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, PrinterDef& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, PrinterList& out);

}  // namespace client::entity
