/*
 * Matches a published list of printers against the installed one by name and works out which to
 * install and which to replace, and carries the definitions to and from JSON. A decoded list keeps
 * its entries as they came, while Add and the filters built on it hold one entry per name.
 * ComparePrinters looks each published printer up by name, then lets IsEquals decide whether a
 * difference matters and NormalisedName whether an existing cloud link is carried over. The lists
 * hold definitions by value and share no state with one another.
 */
#include "client/entity/printerdef.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <set>

#include "client/nimbra/nimbraapi/printername.hpp"
#include "kit/base/format.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/log/log.hpp"

namespace client::entity {

using kit::jsonutil::Json;
using kit::jsonutil::ObjectReader;
using kit::jsonutil::OrderedJson;

namespace {

// A name holding either word, at most one further character, then "Me", in any mix of cases.
const RE2& PullPrintPattern() {
  // Built on the first call and kept, as compiling an RE2 costs far more than matching with it.
  // "HQ qorv-me 2" matches; "Qorv--Me" has two characters between the words and does not.
  static const RE2 pattern("(.*(?i)Qorv(.?)Me.*)|(.*(?i)Dozezo(.?)Me.*)");
  return pattern;
}

// Relative references pass as well as full URLs, while a raw space fails. The empty string is a
// valid reference too, so callers have to rule it out themselves.
bool ParsesAsURL(std::string_view text) { return boost::urls::parse_uri_reference(text).has_value(); }

// Builds the result through Add, so of several kept entries with one name the last survives, in
// its own position: A1, B, A2 gives B, A2.
template <class Pred>
PrinterList Filter(const PrinterList& list, Pred keep) {
  PrinterList out;
  for (const auto& def : list) {
    if (keep(def)) out.Add(def);
  }
  return out;
}

// The views point into the list's own strings: the list must outlive the set and stay unchanged
// while the set is in use.
std::set<std::string_view> NameSet(const PrinterList& list) {
  std::set<std::string_view> names;
  for (const auto& def : list) names.insert(def.Name);
  return names;
}

}  // namespace

std::string PDFile::String() const { return "{" + Name + " " + Sha256 + "}"; }

// Without a File the short form is used, which leaves out the zip even when one is set.
std::string PrinterDriver::String() const {
  if (!File.empty()) return kit::Sprintf("Name: %s, File: %s, OS: %s, Zip: %s", Name, File, OS, Zip.String());
  return kit::Sprintf("Name: %s, OS: %s", Name, OS);
}

std::string PrinterConnection::String() const { return Name + ": " + Type; }

bool PrinterDef::IsNimbraPrintPrinter() const {
  return !Connection.Type.empty() && !Connection.Name.empty() && Connection.Type == ConnectionTypeNimbraPrint &&
         ParsesAsURL(Connection.Name);
}

bool PrinterDef::IsQorvMeQueue() const { return RE2::PartialMatch(Name, PullPrintPattern()); }

// A Nimbra Print printer named "q1" with description "Office A" is keyed by "Office A", and by
// "q1" once the description is empty. Editing a description can therefore change the key that
// ComparePrinters relies on.
std::string PrinterDef::NormalisedName() const {
  if (!IsNimbraPrintPrinter()) return Name;
  return nimbra::nimbraapi::NormalisedName(Description.empty() ? Name : Description);
}

// Driver and Connection compare member by member, so a new SNMP index, or driver Extras going from
// absent to empty, is enough to make ComparePrinters replace the printer.
bool PrinterDef::IsEquals(const PrinterDef& other) const {
  return Driver == other.Driver && Connection == other.Connection && AuthMode == other.AuthMode &&
         CloudPrintLink == other.CloudPrintLink;
}

kit::Result<std::string> PrinterDef::GetNimbraPrintServerURL() const {
  if (!IsNimbraPrintPrinter()) {
    return kit::Errorf("the printer connection %s is not a Nimbra Print printer", Connection.Name);
  }
  // The earlier check only says that the name parses and keeps no result, so it is parsed again
  // here.
  auto parsed = boost::urls::parse_uri_reference(Connection.Name);
  if (!parsed) return kit::Errorf("parse %q: %s", Connection.Name, parsed.error().message());
  // The parse result is a view of Connection.Name; this owning copy is what can be edited.
  boost::urls::url u(*parsed);
  u.set_scheme("https");
  if (u.has_port() && u.port() == "9163") u.set_port("9164");
  return std::string(u.buffer());
}

std::string PrinterDef::String() const {
  return kit::Sprintf("Name: %s, Driver: %s, Connection: %s, AuthMode: %s, Cloud: %t", Name, Driver.String(),
                      Connection.String(), AuthMode, IsCloudPrintPrinter());
}

std::optional<PrinterDef> PrinterList::Get(std::string_view name) const {
  for (const auto& def : items_) {
    if (def.Name == name) return def;
  }
  return std::nullopt;
}

// A replaced entry moves to the end of the list. As def is taken by value, an element of this same
// list may be passed: it is copied before the erase. The erase must come before the move, because
// it compares against def.Name.
void PrinterList::Add(PrinterDef def) {
  std::erase_if(items_, [&](const PrinterDef& d) { return d.Name == def.Name; });
  items_.push_back(std::move(def));
}

bool PrinterList::Contains(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const PrinterDef& d) { return d.Name == name; });
}

std::vector<std::string> PrinterList::Names() const {
  std::vector<std::string> names;
  names.reserve(items_.size());
  for (const auto& def : items_) names.push_back(def.Name);
  return names;
}

// Fills a vector rather than calling Add, so entries that share a name are all kept if other lacks
// it.
PrinterList PrinterList::Remove(const PrinterList& other) const {
  auto names = NameSet(other);
  std::vector<PrinterDef> out;
  for (const auto& def : items_) {
    if (!names.contains(def.Name)) out.push_back(def);
  }
  return out;
}

// With [A, B] here and [B2, C] in other the result is [B2, C, A]: other wins on a shared name and
// its entries come first.
PrinterList PrinterList::Union(const PrinterList& other) const {
  std::vector<PrinterDef> out(other.items_);
  auto names = NameSet(other);
  for (const auto& def : items_) {
    if (!names.contains(def.Name)) out.push_back(def);
  }
  return out;
}

// The pointer goes stale once Add changes the list. Writing a new Name through it bypasses the
// replacement by name that Add does.
PrinterDef* PrinterList::First() { return items_.empty() ? nullptr : &items_.front(); }
const PrinterDef* PrinterList::First() const { return items_.empty() ? nullptr : &items_.front(); }

PrinterList PrinterList::GetQorvMePrinters() const {
  return Filter(*this, [](const PrinterDef& d) { return d.IsQorvMeQueue(); });
}

std::optional<PrinterDef> PrinterList::GetDefaultPrinter() const {
  for (const auto& def : items_) {
    if (def.IsQorvMeQueue()) return def;
  }
  return std::nullopt;
}

PrinterList PrinterList::GetRequiredPrinters() const {
  return Filter(*this, [](const PrinterDef& d) { return !d.Optional; });
}

PrinterList PrinterList::GetOptionalPrinters() const {
  return Filter(*this, [](const PrinterDef& d) { return d.Optional; });
}

// Each name put in ToReplace also goes into ToInstall. Installed printers that server lacks appear
// in neither; Remove finds those.
Comparison PrinterList::ComparePrinters(const PrinterList& server) const {
  Comparison out;
  for (const auto& serverDef : server) {
    auto debug = kit::log::WithFields("printer", serverDef.Name);
    const PrinterDef* installed = nullptr;
    for (const auto& def : items_) {
      if (def.Name == serverDef.Name) {
        installed = &def;
        break;
      }
    }
    if (!installed) {
      debug.Debug(
          "ComparePrinters: found printer needed to be installed because it was not found in the system's cached "
          "list of installed printers");
      out.ToInstall.Add(serverDef);
      continue;
    }
    // Changes to the description, zone or optional flag alone end here, with nothing to install.
    if (serverDef.IsEquals(*installed)) continue;
    // Applies only when the server sends no link. If it sends one, that link counts as part of the
    // definition and a different one leads to a replacement.
    if (serverDef.CloudPrintLink.empty() && serverDef.NormalisedName() == installed->NormalisedName()) {
      // Found on the local network now, installed through cloud print before: keep the link.
      PrinterDef withLink = serverDef;
      // With the installed link copied in, IsEquals is left to judge driver, connection and auth
      // mode. If those agree nothing is reinstalled; if the driver differs, say, the new
      // definition is installed with the old link.
      withLink.CloudPrintLink = installed->CloudPrintLink;
      if (withLink.IsEquals(*installed)) {
        debug.Debug(
            "ComparePrinters: discovered local printer with the same attributes as the installed cloud printer, "
            "skip reinstalling.");
      } else {
        debug.Debug(
            "ComparePrinters: discovered local printer with different attributes as the installed cloud printer, "
            "keep cloud link and update.");
        out.ToReplace.Add(*installed);
        out.ToInstall.Add(std::move(withLink));
      }
      continue;
    }
    debug.Debug("ComparePrinters: found printer to update because the server definition has changed");
    out.ToReplace.Add(*installed);
    out.ToInstall.Add(serverDef);
  }
  return out;
}

OrderedJson ToJSON(const PDFile& f) {
  OrderedJson j = OrderedJson::object();
  j["name"] = f.Name;
  j["sha256"] = f.Sha256;
  return j;
}

// The keys here and in the matching FromJSON must stay the same, or a definition written out would
// not read back whole.
OrderedJson ToJSON(const PrinterDriver& d) {
  OrderedJson j = OrderedJson::object();
  j["name"] = d.Name;
  j["os"] = d.OS;
  j["arch"] = d.Arch;
  j["file"] = d.File;
  j["zip"] = ToJSON(d.Zip);
  j["capabilities"] = ToJSON(d.Capabilities);
  j["extras"] = kit::jsonutil::ToJSONMap(d.Extras);
  return j;
}

OrderedJson ToJSON(const PrinterConnection& c) {
  OrderedJson j = OrderedJson::object();
  j["type"] = c.Type;
  j["name"] = c.Name;
  j["host"] = c.Host;
  j["protocol"] = c.Protocol;
  j["number"] = c.Number;
  j["queue"] = c.Queue;
  j["snmpCommunity"] = c.SnmpCommunity;
  j["snmpDeviceIndex"] = c.SnmpDeviceIndex;
  return j;
}

OrderedJson ToJSON(const PrinterDef& p) {
  OrderedJson j = OrderedJson::object();
  j["name"] = p.Name;
  j["description"] = p.Description;
  j["driver"] = ToJSON(p.Driver);
  j["connection"] = ToJSON(p.Connection);
  j["optional"] = p.Optional;
  j["zoneName"] = p.ZoneName;
  j["installStatus"] = p.InstallStatus;
  j["cloudPrintLink"] = p.CloudPrintLink;
  j["authMode"] = p.AuthMode;
  return j;
}

OrderedJson ToJSON(const PrinterList& l) { return kit::jsonutil::ToJSONList(l.Items()); }

// Reads straight into out's members, so out is not to be relied on after an error.
kit::Error FromJSON(const Json& j, PDFile& out) {
  return ObjectReader(j, "PDFile").Read("name", out.Name).Read("sha256", out.Sha256).Err();
}

kit::Error FromJSON(const Json& j, PrinterDriver& out) {
  return ObjectReader(j, "PrinterDriver")
      .Read("name", out.Name)
      .Read("os", out.OS)
      .Read("arch", out.Arch)
      .Read("file", out.File)
      .Read("zip", out.Zip)
      .Read("capabilities", out.Capabilities)
      .Read("extras", out.Extras)
      .Err();
}

kit::Error FromJSON(const Json& j, PrinterConnection& out) {
  return ObjectReader(j, "PrinterConnection")
      .Read("type", out.Type)
      .Read("name", out.Name)
      .Read("host", out.Host)
      .Read("protocol", out.Protocol)
      .Read("number", out.Number)
      .Read("queue", out.Queue)
      .Read("snmpCommunity", out.SnmpCommunity)
      .Read("snmpDeviceIndex", out.SnmpDeviceIndex)
      .Err();
}

kit::Error FromJSON(const Json& j, PrinterDef& out) {
  return ObjectReader(j, "PrinterDef")
      .Read("name", out.Name)
      .Read("description", out.Description)
      .Read("driver", out.Driver)
      .Read("connection", out.Connection)
      .Read("optional", out.Optional)
      .Read("zoneName", out.ZoneName)
      .Read("installStatus", out.InstallStatus)
      .Read("cloudPrintLink", out.CloudPrintLink)
      .Read("authMode", out.AuthMode)
      .Err();
}

// Decodes into a local vector first, so out keeps its old entries on failure. Duplicate names in
// the JSON are kept, since Add is not involved.
kit::Error FromJSON(const Json& j, PrinterList& out) {
  std::vector<PrinterDef> items;
  if (kit::Error err = kit::jsonutil::Decode(j, items)) return err;
  out = PrinterList(std::move(items));
  return {};
}

}  // namespace client::entity
