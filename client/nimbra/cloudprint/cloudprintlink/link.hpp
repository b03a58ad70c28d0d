// A cloud print link's record, and the process-wide map from printer name to link.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/util/jsonutil/jsonutil.hpp"
#include "kit/base/error.hpp"

namespace client::nimbra::cloudprint::cloudprintlink {

// Written as JSON under its field names; read with keys in any case. It holds
// tokens, so it has no text form for logs.
struct Link {
  std::string URL;
  std::string Hostname;
  std::string ShareToken;
  std::string PrintToken;
  std::string OrgID;
  std::string ServerID;

  bool operator==(const Link&) const = default;
};

struct Links : std::vector<Link> {
  using std::vector<Link>::vector;
  // The ServerID of each link, in list order.
  std::vector<std::string> ServerIDs() const;
};

util::jsonutil::OrderedJson ToJSON(const Link& l);
util::jsonutil::OrderedJson ToJSON(const Links& l);
kit::Error FromJSON(const util::jsonutil::Json& j, Link& out);
kit::Error FromJSON(const util::jsonutil::Json& j, Links& out);

// Printer name (the definition's normalised name) to cloud print link URL, in
// memory only; filled by the printer deployment.
class PrinterLinkMap {
 public:
  void StoreForPrinter(const std::string& printerName, const std::string& linkURL);
  // The link recorded for the printer, or nullopt; logs the look-up at DEBUG.
  std::optional<std::string> GetForPrinter(const std::string& printerName) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> links_;
};

// The process-wide map.
PrinterLinkMap& PrinterLinks();
void StoreForPrinter(const std::string& printerName, const std::string& linkURL);
std::optional<std::string> GetForPrinter(const std::string& printerName);

}  // namespace client::nimbra::cloudprint::cloudprintlink
