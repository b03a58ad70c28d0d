/*
 * Keeps the in-process auth modes and cloud print links in step with the user context service, and
 * saves the list of installed printers there after changes. Loading goes one way: installed
 * printers first, then their modes and links, then the link records the service holds. Saving
 * reads the current list again and merges the new installations into it. Reading the printers or
 * saving them can fail the caller, while trouble with links is logged and passed over.
 */
#include <set>

#include "client/deployservice/deployservice.hpp"
#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"
#include "client/nimbra/nimbraapi/authmode.hpp"
#include "kit/log/log.hpp"

namespace client::deployservice {

namespace cpl = nimbra::cloudprint::cloudprintlink;

namespace {

// Modes are stored under the normalised name, the same key the links use. Nothing is removed here
// for printers that have left the list.
void updatePrinterInfo(const entity::PrinterList& installed) {
  for (const auto& d : installed) nimbra::nimbraapi::StorePrinterAuthMode(d.NormalisedName(), d.AuthMode);
  kit::log::WithFields("count", installed.Size()).Info("Updated auth mode for printers...");
}

// Records each printer's link and collects the distinct link records held for them.
cpl::Links updateCloudLinksFromPrinters(const entity::PrinterList& installed) {
  cpl::Links collected;
  std::set<std::string> seen;
  for (const auto& d : installed) {
    // A printer without a cloud link keeps whatever link was stored for it earlier.
    if (d.CloudPrintLink.empty()) continue;
    cpl::StoreForPrinter(d.NormalisedName(), d.CloudPrintLink);
    auto link = cpl::GetServerLink(d.CloudPrintLink);
    // The null check comes first because a link may have no record yet; it is still stored for its
    // printer above. insert reports false for a URL already seen, so three printers on two URLs
    // give two links.
    if (link && seen.insert(link->URL).second) collected.push_back(*link);
  }
  return collected;
}

}  // namespace

// With loadOnly set, nothing is sent to the service. An error ends in the log, so the caller
// carries on with the state it had.
void DeployService::loadPrinterState() {
  if (auto err = updatePrinterCache(true)) kit::log::WithError(err).Error("Failed to load printers from cache.");
}

kit::Error DeployService::updatePrinterCache(bool loadOnly) {
  kit::log::WithFields("loadOnly", loadOnly)
      .Info("updatePrinterCache: loading installed printers from usercontextservice...");
  auto installed = c_.ucs->GetInstalledPrinters();
  // Returning here leaves modes and links untouched, as nothing has been stored yet.
  if (installed.err) return kit::Errorf("failed to verify installed print queues: %w", installed.err);
  kit::log::WithFields("printers", installed.value.Names()).Info("updatePrinterCache: installed printers ");
  updatePrinterInfo(installed.value);
  cpl::Links collected = updateCloudLinksFromPrinters(installed.value);
  if (!collected.empty() && !loadOnly) {
    // Links are sent before loadLinksFromUCS reads them back, so the new ones can be part of what
    // is loaded. A failure here does not undo the modes already stored.
    if (auto err = c_.ucs->AddCloudPrintLinks(collected)) {
      std::vector<std::string> texts;
      for (const auto& l : collected) texts.push_back(l.String());
      kit::log::WithFields("links", texts).WithError(err).Error("failed to update the cloud print links");
    }
  }
  kit::log::Debug("updatePrinterCache: loading links from usercontextservice");
  loadLinksFromUCS();
  kit::log::WithFields("unique printer links", cpl::PrinterLinks().size(), "total printers", cpl::PrinterNames().size())
      .Info("updatePrinterCache: completed");
  return {};
}

void DeployService::loadLinksFromUCS() {
  auto kept = c_.ucs->GetCloudPrintLinks();
  if (kept.err) {
    kit::log::WithError(kept.err).Error("loadLinksFromUCS: unable to load cloud print links from usercontextservice");
    return;
  }
  kit::log::WithFields("numberOfLinks", kept.value.size())
      .Info("updatePrinterCache: links loaded from usercontextservice...");
  for (const auto& l : kept.value) cpl::StoreServerLink(l);
}

kit::Result<entity::PrinterList> DeployService::updateCachedListOfPrinters(const entity::PrinterList& installedNow,
                                                                           const entity::PrinterList& deleted) {
  // If the current list can't be read, nothing is saved, since a list of the new printers alone
  // would lose the others.
  auto current = c_.ucs->GetInstalledPrinters();
  if (current.err) {
    return kit::Errorf(
        "failed to get list of currently installed printers. unable to save updated list of printers on the system: "
        "%w",
        current.err);
  }
  std::vector<entity::PrinterDef> list(installedNow.begin(), installedNow.end());
  for (const auto& d : current.value) {
    // New definitions go in first and win over old ones of the same name. With Office and Pull
    // saved and a new Office installed, the result is the new Office and the old Pull. A name in
    // both arguments stays, with its new definition.
    if (!deleted.Contains(d.Name) && !installedNow.Contains(d.Name)) list.push_back(d);
  }
  entity::PrinterList saved(std::move(list));
  if (auto err = c_.ucs->SaveInstalledPrinters(saved)) {
    return kit::Errorf("failed to cache the new list of installed printers in the system, error: %v: %w", err, err);
  }
  return saved;
}

}  // namespace client::deployservice
