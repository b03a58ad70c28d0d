#include "client/config/config.hpp"
#include "client/deployservice/deployservice.hpp"
#include "client/deployservice/links.hpp"
#include "client/deployservice/naming.hpp"
#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"
#include "kit/log/log.hpp"

namespace client::deployservice {

namespace cpl = nimbra::cloudprint::cloudprintlink;

kit::Result<entity::PrinterList> DeployService::getKnownHostPrinters() {
  const std::string baseURL = config::Current().KnownHostBaseURL;
  kit::log::WithFields("baseURL", baseURL).Info("Known host URL configured, start printer discovery...");
  auto client = c_.service->GetLocalClient(baseURL);
  if (client.err) return kit::Errorf("failed to get known host printers, error: %w", client.err);
  if (!client.value) return kit::Errorf("failed to get known host printers, error: %w", kit::Error::New("no client"));
  auto printers = client.value->GetPrinters(kit::Context::Background());
  if (printers.err) return kit::Errorf("failed to get known host printers, error: %w", printers.err);
  std::vector<entity::PrinterDef> defs;
  for (const auto& p : printers.value) defs.push_back(convertToPrinterDef(p));
  return entity::PrinterList(std::move(defs));
}

kit::Result<std::string> DeployService::getCloudPrintLink() {
  cpl::Links list;
  if (std::string forced = config::Current().ForceCloudPrintLink; !forced.empty()) {
    kit::log::WithFields("link", linkWithoutQuery(forced)).Debug("using dev configured cloud print link");
    auto parsed = cpl::ParseLink(forced);
    if (parsed.err) {
      kit::log::WithError(parsed.err).Error("invalid Cloud Print link");
      return kit::Error::New("no cloud print links");
    }
    list.push_back(parsed.value);
  } else {
    auto kept = c_.ucs->GetCloudPrintLinks();
    if (kept.err) {
      kit::log::WithError(kept.err).Error("no cloud print links from user context");
      return kit::Error::New("no cloud print links");
    }
    list = std::move(kept.value);
  }
  std::vector<std::string> texts;
  for (const auto& l : list) {
    // The print token the user context service kept is used for the connection.
    if (auto parsed = cpl::ParseLink(l.URL); !parsed.err) {
      parsed.value.PrintToken = l.PrintToken;
      cpl::StoreServerLink(parsed.value);
    }
    texts.push_back(l.String());
  }
  kit::log::WithFields("links", texts).Debug("Using cloud print link from user context");
  if (list.empty()) return kit::Error::New("no cloud print links from user context");
  return list.front().URL;
}

kit::Result<entity::PrinterList> DeployService::getCloudPrintPrinters() {
  auto link = getCloudPrintLink();
  if (link.err) return kit::Errorf("failed to get Cloud Print printers, error: %w", link.err);
  auto client = c_.service->GetCloudClient(link.value);
  if (client.err) return kit::Errorf("failed to get Cloud Print printers: %w", client.err);
  if (!client.value) return kit::Errorf("failed to get Cloud Print printers: %w", kit::Error::New("no client"));
  auto printers = client.value->GetPrinters(kit::Context::Background());
  if (printers.err) return kit::Errorf("failed to get Cloud Print printers, error: %w", printers.err);
  std::vector<entity::PrinterDef> defs;
  for (const auto& p : printers.value) {
    entity::PrinterDef d = convertToPrinterDef(p);
    d.CloudPrintLink = link.value;
    cpl::StoreForPrinter(d.NormalisedName(), link.value);
    kit::log::WithFields("printerDef", d.String()).Debug("Cloud Print printer discovered.");
    defs.push_back(std::move(d));
  }
  return entity::PrinterList(std::move(defs));
}

}  // namespace client::deployservice
