#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "client/config/config.hpp"
#include "client/deployservice/deployservice.hpp"
#include "client/filecache/filecache.hpp"
#include "kit/log/log.hpp"

namespace client::deployservice {

namespace {

using entity::PrinterDef;
using entity::PrinterList;

// One install batch at a time in the process: a batch ends by deleting the
// unpacked driver folders, which another batch may still be handing to the updater.
std::mutex& installBatchMu() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string> names(const PrinterList& l) { return l.Names(); }

// Runs work(0..count-1), up to atOnce at a time on this task and helpers.
void inLanes(size_t count, size_t atOnce, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto lane = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::jthread> workers;
  for (size_t w = 1; w < std::min(count, atOnce); ++w) {
    try {
      workers.emplace_back(lane);
    } catch (const std::system_error&) {
      break;  // fewer at once; this task does the rest
    }
  }
  lane();
}

// Printer names that the spooler may take for one queue (letter case, and
// the bytes a queue name cannot hold) share a key: such printers are
// installed one after another, in the list's order, as the first one decides
// what the later ones find.
std::string queueKey(const std::string& name) {
  std::string key;
  for (unsigned char c : name) {
    if (c >= 0x80 || std::isalnum(c))
      key += static_cast<char>(std::tolower(c));
    else
      key += '_';
  }
  return key;
}

}  // namespace

struct DeployService::Evaluation {
  PrinterList toInstall;
  PrinterList toReplace;
};

struct DeployService::RunRequest {
  RunKind kind;
  kit::Error result;
  bool done = false;
};

kit::Error DeployService::ExecuteDeployment() { return requestRun(RunKind::KnownHost); }

kit::Error DeployService::ExecuteCloudPrintDeployment() { return requestRun(RunKind::Cloud); }

kit::Error DeployService::requestRun(RunKind kind) {
  std::unique_lock lock(runMu_);
  if (runActive_) {
    auto req = std::make_shared<RunRequest>(RunRequest{kind, {}, false});
    waiting_.push_back(req);
    kit::log::WithFields("cloud", kind == RunKind::Cloud)
        .Info("ExecuteDeployment: a run is in progress, this one follows it");
    runCv_.wait(lock, [&] { return req->done; });
    return req->result;
  }
  runActive_ = true;
  lock.unlock();
  kit::Error result = runOnce(kind);
  lock.lock();
  // Whoever ran serves the requests that came meanwhile: one follow-up run
  // for all of them, each kind once.
  while (!waiting_.empty()) {
    auto batch = std::exchange(waiting_, {});
    lock.unlock();
    std::map<RunKind, kit::Error> outcomes;
    for (RunKind k : {RunKind::KnownHost, RunKind::Cloud}) {
      bool asked = std::any_of(batch.begin(), batch.end(), [k](const auto& r) { return r->kind == k; });
      if (asked) outcomes[k] = runOnce(k);
    }
    lock.lock();
    for (auto& r : batch) {
      r->result = outcomes[r->kind];
      r->done = true;
    }
    runCv_.notify_all();
  }
  runActive_ = false;
  return result;
}

kit::Error DeployService::runOnce(RunKind kind) {
  if (kind == RunKind::Cloud) return executeDeployment([this] { return getCloudPrintPrinters(); });
  return executeDeployment([this]() -> kit::Result<PrinterList> {
    if (config::Current().KnownHostBaseURL.empty()) {
      kit::log::Debug("Known host URL not configured, skip printer discovery");
      return PrinterList{};
    }
    return getKnownHostPrinters();
  });
}

// Queues made before abort-job was set, or by hand, still stop or hold on a
// job the print server refuses: every run sets it on all that print to us.
void DeployService::mendListenerQueues() {
  if (!c_.service) return;
  auto changed = printerinstaller::MendListenerQueues(c_.service->ListenerIP(), c_.service->ListenerPort());
  if (!changed.value.empty()) {
    kit::log::WithFields("printers", changed.value)
        .Info("ExecuteDeployment: queues now end a refused job and go on with the next");
  }
  if (changed.err) {
    kit::log::WithError(changed.err).Error("ExecuteDeployment: failed to set the error policy of the print queues");
  }
}

kit::Error DeployService::verifyUcsRunning() {
  auto info = c_.ucs->GetClientInfo();
  if (info.err) {
    return kit::Errorf(
        "failed to verify if usercontextservice is running. Deferring deployment to the next scheduled execution...: "
        "%w",
        info.err);
  }
  kit::log::WithFields("clientInfo", info.value.String()).Info("usercontextservice running");
  return {};
}

kit::Error DeployService::executeDeployment(const Discovery& discover) {
  kit::log::Info("ExecuteDeployment: starting...");
  loadPrinterState();
  mendListenerQueues();
  if (auto err = verifyUcsRunning()) return err;
  kit::log::Debug("ExecuteDeployment: discovering printers...");
  auto server = discover();
  if (server.err) {
    if (auto err = c_.ucs->Notify("Error occurred during printer discovery", server.err.Text())) {
      kit::log::WithError(err).Error("ExecuteDeployment: failed to notify connection failure");
    }
    return kit::Errorf("ExecuteDeployment: failed to get printers from the server: %w", server.err);
  }
  if (server.value.Empty()) return {};
  kit::log::WithFields("count", server.value.Size()).Info("ExecuteDeployment: deploy printers...");
  return deployPrintersFromServer(server.value);
}

kit::Error DeployService::deployPrintersFromServer(const PrinterList& server) {
  auto installed = c_.ucs->GetInstalledPrinters();
  if (installed.err) {
    return kit::Errorf("failed to evaluate server printer list: failed to get list of installed printers: %w",
                       installed.err);
  }
  auto logb = kit::log::WithFields("installed printers", names(installed.value));
  if (!installed.value.Empty()) logb.Info("ExecuteDeployment: found previously installed printers");

  // Every way out from here sets the default printer, once the result is decided.
  kit::Error result = [&]() -> kit::Error {
    auto eval = evaluatePrinters(installed.value, server);
    if (eval.toInstall.Empty()) {
      logb.Info("ExecuteDeployment: printers are up-to-date. no changes needed.");
      return updatePrinterCache(true);
    }
    // A changed printer's queue is changed in place by its installation,
    // which keeps the jobs waiting in it; none is deleted first.
    const PrinterList deleted;
    if (!eval.toReplace.Empty()) {
      logb.WithFields("count", eval.toReplace.Size(), "names", names(eval.toReplace))
          .Info("ExecuteDeployment: found printer(s) to be changed in place");
    }
    logb.WithFields("printers to install", names(eval.toInstall))
        .Info("ExecuteDeployment: found printers to be installed or updated");
    PrinterList installedNow = installPrinters(eval.toInstall);
    if (auto saved = updateCachedListOfPrinters(installedNow, deleted); saved.err) {
      logb.WithError(saved.err).Error("Failed to update installed/uninstalled printer cache...");
    }
    notifyUserOfInstallResults(installedNow, eval.toInstall);
    return updatePrinterCache(false);
  }();
  setDefaultPrinter(server);
  return result;
}

DeployService::Evaluation DeployService::evaluatePrinters(const PrinterList& installed, const PrinterList& server) {
  entity::Comparison cmp = installed.ComparePrinters(server);
  PrinterList missing = missingPrinters(installed, server);
  std::vector<PrinterDef> toInstall(cmp.ToInstall.begin(), cmp.ToInstall.end());
  for (const auto& m : missing) {
    if (!cmp.ToInstall.Contains(m.Name)) toInstall.push_back(m);
  }

  // The summary line.
  PrinterList required = server.GetRequiredPrinters();
  PrinterList optional = server.GetOptionalPrinters();
  std::string summary =
      kit::Sprintf("ExecuteDeployment: received %d printer(s) from server:\n\t(%d) required: %+q\n\t(%d) optional: %+q",
                   server.Size(), required.Size(), names(required), optional.Size(), names(optional));
  if (!missing.Empty()) {
    summary += kit::Sprintf("\n\t(%d) previously installed, suddenly missing: %+q", missing.Size(), names(missing));
  }
  if (auto def = server.GetDefaultPrinter()) {
    summary += kit::Sprintf("\n\t(1) default found: %+q (optional=%v)", def->Name, def->Optional);
  } else {
    summary += "\n\t(*) no default set";
  }
  kit::log::Info(summary);
  return {PrinterList(std::move(toInstall)), cmp.ToReplace};
}

PrinterList DeployService::missingPrinters(const PrinterList& installed, const PrinterList& server) {
  const std::vector<PrinterDef> defs(installed.begin(), installed.end());
  auto answers = existenceChecks(defs);
  std::vector<PrinterDef> missing;
  for (size_t i = 0; i < defs.size(); ++i) {
    const auto& d = defs[i];
    const auto& present = answers[i];
    if (present.value) continue;
    if (present.err) {
      kit::log::WithFields("printer", d.Name)
          .WithError(present.err)
          .Error("ExecuteDeployment: failed to verify if printer is installed");
      continue;
    }
    kit::log::WithFields("printer", d.Name)
        .Info("ExecuteDeployment: printer is missing on this computer, it may have been manually deleted.");
    // As the user context service kept it (so required).
    if (server.Contains(d.Name)) missing.push_back(d);
  }
  PrinterList out(std::move(missing));
  if (!out.Empty()) {
    kit::log::WithFields("missingPrinters", out.Size(), "names", names(out))
        .Info("ExecuteDeployment: found missing printer(s)");
  }
  return out;
}

// Each check is an updater run in the user's session that waits mostly on
// process start and the spooler: a few side by side take about the time of
// one, where one after another a start with many printers waited seconds.
// The answers come back in the order of the definitions.
std::vector<kit::Result<bool>> DeployService::existenceChecks(const std::vector<PrinterDef>& defs) {
  std::vector<kit::Result<bool>> answers(defs.size());
  inLanes(defs.size(), ExistenceChecksAtOnce, [&](size_t i) { answers[i] = c_.installer->Exists(defs[i]); });
  return answers;
}

kit::Error DeployService::install(const PrinterDef& def) {
  c_.tracker->StartInstall(def.Name);
  auto folder = [&] {
    std::lock_guard lock(driverMu_);
    return getDriver(def);
  }();
  if (folder.err) {
    c_.tracker->InstallError(def.Name);
    return folder.err;
  }
  if (auto err = c_.installer->Install(def, folder.value)) {
    if (printerinstaller::IsNotAuthorizedError(err)) {
      c_.tracker->AuthFailed(def.Name);
      return err;
    }
    c_.tracker->InstallError(def.Name);
    return kit::Errorf("failed to install printer: %w", err);
  }
  c_.tracker->Installed(def.Name);
  return {};
}

// Each installation is an updater run that waits mostly on process start and
// the spooler, so several go side by side. Printers of one driver wait for
// the first of them to unpack and install it (getDriver and Install keep it
// for the batch); printers that may share a queue go in one lane, in order.
PrinterList DeployService::installPrinters(const PrinterList& toInstall) {
  std::lock_guard batch(installBatchMu());
  for (const auto& d : toInstall) {
    if (!d.Optional) c_.tracker->StartInstall(d.Name);
  }
  const std::vector<PrinterDef> defs(toInstall.begin(), toInstall.end());
  std::vector<std::vector<size_t>> lanes;
  {
    std::map<std::string, size_t> laneOf;
    for (size_t i = 0; i < defs.size(); ++i) {
      auto [it, added] = laneOf.try_emplace(queueKey(defs[i].Name), lanes.size());
      if (added) lanes.emplace_back();
      lanes[it->second].push_back(i);
    }
  }
  std::vector<char> done(defs.size(), 0);
  inLanes(lanes.size(), InstallationsAtOnce, [&](size_t lane) {
    for (size_t i : lanes[lane]) {
      const auto& d = defs[i];
      kit::log::WithFields("printer", d.Name).Info("ExecuteDeployment: installing printer");
      if (auto err = install(d)) {
        kit::log::WithFields("printer", d.Name).WithError(err).Error("ExecuteDeployment: failed to install printer");
        continue;
      }
      done[i] = 1;
      kit::log::WithFields("printer", d.Name, "driver", d.Driver.Name)
          .Info("InstallPrinter: successfully installed printer");
    }
  });
  std::vector<PrinterDef> installedNow;
  for (size_t i = 0; i < defs.size(); ++i) {
    if (done[i]) installedNow.push_back(defs[i]);
  }
  filecache::Clear();
  printerinstaller::ForgetInstalledDrivers();
  return PrinterList(std::move(installedNow));
}

void DeployService::notifyUserOfInstallResults(const PrinterList& installedNow, const PrinterList& toInstall) {
  PrinterList required = toInstall.GetRequiredPrinters();
  if (!installedNow.Empty()) {
    // Counts only: an optional printer that succeeds offsets a required one that fails.
    bool someFailed = static_cast<int64_t>(required.Size()) - static_cast<int64_t>(installedNow.Size()) > 0;
    c_.publish(event::PrintersInstallationSucceeded{installedNow.Names(), someFailed});
    kit::log::WithFields("installed", installedNow.Size(), "total", toInstall.Size(), "printers", names(installedNow))
        .Info("ExecuteDeployment: successfully installed/updated printers");
  }
  std::vector<std::string> failed;
  for (const auto& d : required) {
    if (!installedNow.Contains(d.Name)) failed.push_back(d.Name);
  }
  if (!failed.empty()) {
    kit::log::WithFields("failed", failed.size(), "total", toInstall.Size(), "printers", failed)
        .Error("ExecuteDeployment: printer(s) failed to install");
    if (installedNow.Empty()) c_.publish(event::PrintersInstallationFailed{});
  }
}

void DeployService::setDefaultPrinter(const PrinterList& server) {
  auto def = server.GetDefaultPrinter();
  if (!def) {
    kit::log::Info("DefaultPrinter: Not setting default printer - none set by server");
    return;
  }
  auto logb = kit::log::WithFields("printer", def->Name);
  logb.Info("DefaultPrinter: SetDefaultPrinterEnabled enabled, setting default printer...");
  auto present = c_.installer->Exists(*def);
  if (!present.value) {
    logb.WithError(present.err).Info("DefaultPrinter: is not installed. skipping... ");
    return;
  }
  if (auto err = c_.installer->SetDefaultPrinter(*def)) {
    logb.WithError(err).Info("DefaultPrinter: failed to set the default printer.");
    return;
  }
  logb.Info("DefaultPrinter: has been set");
}

}  // namespace client::deployservice
