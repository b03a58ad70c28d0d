// The deployment's test rig: a print server, a user context service that runs
// commands for real, the stand-in updater, a driver archive and a private bus.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client/deployservice/deployservice.hpp"
#include "client/drivers/drivers.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "testing/deploytest/deploytest.hpp"
#include "testing/fakeucs/clientoptions.hpp"
#include "testing/fakeucs/fakeucs.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/printserver/printserver.hpp"

namespace client::deployservice::testrig {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

inline testing_fakeucs::Options runningCommands() {
  testing_fakeucs::Options o;
  o.runCommands = true;
  return o;
}

// Waits until pred holds, at most a few seconds.
template <class P>
bool eventually(P pred) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

class Rig : public ::testing::Test {
 protected:
  Rig() : fake(runningCommands()) {}

  void SetUp() override {
    auto s = testing_printserver::PrintServer::Start();
    ASSERT_FALSE(s.err);
    server = std::move(s.value);
    cfg = std::make_unique<testing_deploytest::ConfigScope>(knownHost ? server->BaseURL() : "", forcedLink);
    ucs = usercontextservice::InitialiseCustom(testing_fakeucs::FastClientOptions(fake, ucsBudget));
    fs::create_directories(data.Join("drivers"));
    writeDriverArchive("[Version]\n");
    drivers::SetDataDir(data.Path());

    nimbra::ServiceOptions so;
    so.collaborators = collaborators;
    if (serving) {
      so.ProxyPort = nimbra::FreePort;
      so.TLSPort = server->Port();
    }
    auto made = nimbra::NewService(so);
    ASSERT_FALSE(made.err);
    service = std::shared_ptr<nimbra::Service>(std::move(made.value));
    if (serving) service->Serve();

    printerinstaller::Options io;
    io.product = std::make_shared<printerinstaller::NimbraPrinterInstaller>(service, true);
    io.ucs = ucs;
    io.updaterPath = [path = updaterBin.empty() ? updater.Path() : updaterBin] {
      return kit::Result<std::string>(path);
    };
    if (mendQueues) io.listenerQueues = printerinstaller::EndRefusedJobsOnListenerQueues;
    printerinstaller::InitialiseCustom(std::move(io));

    recorder = event::NewQueue();
    bus.RegisterListener(recorder);
    Collaborators c{std::make_shared<printerinstaller::defaultPrinterInstaller>(),
                    service,
                    [this](const std::string& archive, const std::string& dest) {
                      extracted.push_back(dest);
                      if (onExtract) onExtract();
                      return drivers::ExtractZip(archive, dest);
                    },
                    event::NewQueue(EventQueueCapacity),
                    [this](std::any e) { bus.Publish(std::move(e)); },
                    tracker,
                    ucs};
    EventWiring w;
    w.registerListener = [this](event::QueuePtr q) { bus.RegisterListener(std::move(q)); };
    w.addLoginChangeEventListener = [](event::QueuePtr) {};
    w.startListeningForLoginChanges = [](kit::Duration) {};
    w.setCredentialsOnWaitingJobs = [this](const std::string& id, const std::string& u, const std::string& p) {
      credentials.push_back({id, u, p});
      closesBeforeCredentials.push_back(fake.RequestsTo("POST", "/close-authprompt").size());
    };
    w.cancelWaitingJob = [this](const std::string& id) {
      cancelled.push_back(id);
      return id != "sent";
    };
    w.failWaitingJob = [this](const std::string& id, const std::string& message) {
      failed.push_back({id, message});
      return id != "sent";
    };
    w.waitingJobCount = [this] { return waitingJobs; };
    deploy = std::make_unique<DeployService>(std::move(c), data.Path(), std::move(w));
  }

  void TearDown() override {
    deploy.reset();
    printerinstaller::InitialiseCustom({});
    drivers::SetDataDir("data");
  }

  void writeDriverArchive(const std::string& inf) {
    ASSERT_FALSE(testing_deploytest::WriteZip(data.Join("drivers/Zentrel-Global-PostScript-Win.zip"),
                                              {{"ztglobal.inf", inf}, {"amd64/ztglobal.ppd", "*PPD-Adobe"}}));
  }

  // The server offers printers given as (name, description, auth mode).
  void offer(const std::vector<std::array<std::string, 3>>& printers) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : printers) list.push_back({{"name", p[0]}, {"description", p[1]}, {"authMode", p[2]}});
    server->SetPrinters(testing_printserver::Ok(kit::jsonutil::Text(list), "application/json"));
  }

  // Every event published so far, taken off the recorder.
  std::vector<std::any> takeEvents() {
    std::vector<std::any> out;
    while (auto e = recorder->TryRecv()) out.push_back(std::move(*e));
    return out;
  }

  std::vector<std::string> savedNames() const {
    std::vector<std::string> names;
    for (const auto& p : fake.Printers()) names.push_back(p.value("Name", p.value("name", "")));
    return names;
  }

  bool knownHost = true;
  // The user context service client's budget per call. It also bounds the
  // updater runs it asks for, which are child processes: seconds, so that a
  // loaded machine does not time them out.
  kit::Duration ucsBudget = 10s;
  std::string updaterBin;   // empty: the stand-in
  bool mendQueues = false;  // the runs set the error policy of the scheduler's queues
  // The listener serves on a free port and sends its jobs to the print server.
  bool serving = false;
  std::string forcedLink;
  nimbra::Collaborators collaborators;

  testing_deploytest::TempDir data;
  testing_deploytest::FakeUpdater updater;
  testing_fakeucs::FakeUCS fake;
  std::unique_ptr<testing_printserver::PrintServer> server;
  std::unique_ptr<testing_deploytest::ConfigScope> cfg;
  std::shared_ptr<usercontextservice::DefaultUserContextService> ucs;
  std::shared_ptr<nimbra::Service> service;
  std::shared_ptr<printerinstaller::InstallationStatuses> tracker =
      std::make_shared<printerinstaller::InstallationStatuses>();
  event::Bus bus;
  event::QueuePtr recorder;
  std::vector<std::string> extracted;
  // Called on the run's task as a driver archive is unpacked: a point inside
  // a run, after its evaluation and before its save.
  std::function<void()> onExtract;
  std::vector<Args> credentials;
  // For each credentials call, how many close requests the fake had by then.
  std::vector<size_t> closesBeforeCredentials;
  std::vector<std::string> cancelled;
  std::vector<std::pair<std::string, std::string>> failed;  // job ID, message
  size_t waitingJobs = 0;
  std::unique_ptr<DeployService> deploy;
};

// A fixture whose calls to the user context service give up after 3 s, for
// tests that take the fake down and run no updater: each call that finds the
// fake down waits out the whole budget.
template <class Fixture>
class ShortBudget : public Fixture {
 protected:
  ShortBudget() { this->ucsBudget = 3s; }
};

}  // namespace client::deployservice::testrig
