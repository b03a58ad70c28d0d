#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"

#include <mutex>

#include "kit/log/log.hpp"

namespace client::nimbra::cloudprint::cloudprintlink {

using util::jsonutil::Json;
using util::jsonutil::ObjectReader;
using util::jsonutil::OrderedJson;

std::vector<std::string> Links::ServerIDs() const {
  std::vector<std::string> ids;
  ids.reserve(size());
  for (const auto& l : *this) ids.push_back(l.ServerID);
  return ids;
}

OrderedJson ToJSON(const Link& l) {
  OrderedJson j = OrderedJson::object();
  j["URL"] = l.URL;
  j["Hostname"] = l.Hostname;
  j["ShareToken"] = l.ShareToken;
  j["PrintToken"] = l.PrintToken;
  j["OrgID"] = l.OrgID;
  j["ServerID"] = l.ServerID;
  return j;
}

OrderedJson ToJSON(const Links& l) { return util::jsonutil::ToJSONList<Link>(l); }

kit::Error FromJSON(const Json& j, Link& out) {
  return ObjectReader(j, "Link")
      .Read("URL", out.URL)
      .Read("Hostname", out.Hostname)
      .Read("ShareToken", out.ShareToken)
      .Read("PrintToken", out.PrintToken)
      .Read("OrgID", out.OrgID)
      .Read("ServerID", out.ServerID)
      .Err();
}

kit::Error FromJSON(const Json& j, Links& out) {
  std::vector<Link> items;
  if (kit::Error err = util::jsonutil::Decode(j, items)) return err;
  out.assign(items.begin(), items.end());
  return {};
}

void PrinterLinkMap::StoreForPrinter(const std::string& printerName, const std::string& linkURL) {
  std::unique_lock lock(mu_);
  links_[printerName] = linkURL;
}

std::optional<std::string> PrinterLinkMap::GetForPrinter(const std::string& printerName) const {
  std::shared_lock lock(mu_);
  auto it = links_.find(printerName);
  bool ok = it != links_.end();
  kit::log::WithFields("printerName", printerName, "ok", ok).Debug("PrinterLinkMap: retrieved printer link");
  if (!ok) return std::nullopt;
  return it->second;
}

PrinterLinkMap& PrinterLinks() {
  static PrinterLinkMap map;
  return map;
}

void StoreForPrinter(const std::string& printerName, const std::string& linkURL) {
  PrinterLinks().StoreForPrinter(printerName, linkURL);
}

std::optional<std::string> GetForPrinter(const std::string& printerName) {
  return PrinterLinks().GetForPrinter(printerName);
}

}  // namespace client::nimbra::cloudprint::cloudprintlink
