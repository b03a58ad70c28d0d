// A cloud print link: its record, its validation, and the process-wide maps of links by printer and by URL.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"
#include "kit/jsonutil/jsonfwd.hpp"

namespace client::nimbra::cloudprint::cloudprintlink {

// Written as JSON under its field names; read with keys in any case.
struct Link {
  std::string URL;         // identity of the link everywhere
  std::string Hostname;    // the signalling host: the link's host without port or brackets
  std::string ShareToken;  // the link's "token" parameter
  std::string PrintToken;  // empty until the print server has exchanged the share token
  std::string OrgID;       // the share token's "org" claim
  std::string ServerID;    // the share token's "srv" claim

  bool operator==(const Link&) const = default;

  // "Hostname: %s, OrgID, %s, ServerID: %s": never a token.
  std::string String() const;
};

struct Links : std::vector<Link> {
  using std::vector<Link>::vector;
  // The ServerID of each link, in list order.
  std::vector<std::string> ServerIDs() const;
  // The list with link at its end, or unchanged when a link with the same URL
  // (exact comparison) is in it already.
  Links Append(const Link& link) const;
};

kit::jsonutil::OrderedJson ToJSON(const Link& l);
kit::jsonutil::OrderedJson ToJSON(const Links& l);
kit::Error FromJSON(const kit::jsonutil::Json& j, Link& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, Links& out);

// Validates a link: a URL whose host lies in the maker's cloud domains and
// whose first "token" parameter is a share token (a JSON Web Token of subject
// "tokenCreation", signature not checked, algorithm "none" refused). The
// record comes back with its print token empty; a token without "org" or
// "srv" text claims gives empty IDs. Logs nothing.
kit::Result<Link> ParseLink(std::string_view text);

// Printer name (the definition's normalised name) to cloud print link URL, in
// memory only; filled by the printer deployment.
class PrinterLinkMap {
 public:
  // Logs "PrinterLinkMap: updated link map" when the entry changes.
  void StoreForPrinter(const std::string& printerName, const std::string& linkURL);
  // The link recorded for the printer, or nullopt; logs the look-up at DEBUG.
  std::optional<std::string> GetForPrinter(const std::string& printerName) const;
  // One name per entry, in no fixed order.
  std::vector<std::string> PrinterNames() const;
  // The distinct link URLs of the entries, each once, in no fixed order.
  std::vector<std::string> PrinterLinks() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> links_;
};

// Link URL to the whole record, print token included; in memory only.
class ServerLinkMap {
 public:
  // Adds or replaces the record under its URL.
  void StoreServerLink(const Link& link);
  // A copy of the record, or nullopt.
  std::optional<Link> GetServerLink(const std::string& linkURL) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Link> links_;
};

// The process-wide maps and their operations.
PrinterLinkMap& DefaultPrinterLinkMap();
ServerLinkMap& DefaultServerLinkMap();
void StoreForPrinter(const std::string& printerName, const std::string& linkURL);
std::optional<std::string> GetForPrinter(const std::string& printerName);
std::vector<std::string> PrinterNames();
std::vector<std::string> PrinterLinks();
void StoreServerLink(const Link& link);
std::optional<Link> GetServerLink(const std::string& linkURL);

}  // namespace client::nimbra::cloudprint::cloudprintlink
