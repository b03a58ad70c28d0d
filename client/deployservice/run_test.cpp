/*
 * Runs whole deployments of the deployment service against a scripted print server, user context
 * service and updater, then checks what reached each of them. A test offers printers, sets the
 * exit codes the updater gives per command, calls ExecuteDeployment and compares updater calls,
 * saved printers, events, statuses and log lines. RunTest holds the shared offers and the helpers
 * that read those records. Where the updater's exit codes are too coarse, a test copies the
 * collaborators, swaps in its own PrinterInstaller and builds a second service on the same data
 * folder. Exit codes and offers stay in force until changed, so the order of the set-up steps
 * matters.
 */
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "client/auth/repo/logincredentials.hpp"
#include "client/deployservice/fixture_test.hpp"
#include "client/filecache/filecache.hpp"

namespace client::deployservice {
namespace {

using testrig::Args;
using testrig::eventually;
namespace fs = std::filesystem;

// Full names have the form "name [location](Nimbra)", so the offer of "Office" at "Floor 1"
// becomes this text. Updater arguments, saved entries and statuses are compared with the full
// form.
const std::string kOffice = "Office [Floor 1](Nimbra)";
const std::string kPull = "QorvMe Pull [Hall](Nimbra)";

class RunTest : public testrig::Rig {
 protected:
  // Passing another officeMode gives Office a changed definition under the same name, while the
  // pull printer's definition stays as it was. Tests use this to get exactly one changed printer.
  void offerBoth(const std::string& officeMode = "per-job") {
    offer({{"Office", "Floor 1", officeMode}, {"QorvMe Pull", "Hall", "standalone-none"}});
  }
  // A first run that installs both printers; the pull-print queue is then present.
  void installBoth() {
    offerBoth();
    // Exit code 2 from "exists" reads as present and 0 as absent. The pull printer is the default,
    // and a default whose queue reads absent is skipped, so this has to be set before the run.
    updater.SetExit("exists", kPull, 2);
    ASSERT_FALSE(deploy->ExecuteDeployment());
    // From here Office reads as present too, otherwise the next run would restore it as missing.
    // Dropping the recorded calls and events lets a test count just those of its own run.
    updater.SetExit("exists", kOffice, 2);
    updater.ClearCalls();
    takeEvents();
  }
  // Takes the third argument, which follows the command and its flag, as in "default -n name". A
  // shorter call yields an empty name instead of being dropped, so the result has one entry per
  // call.
  std::vector<std::string> printerArgs(const std::string& command) const {
    std::vector<std::string> names;
    for (const auto& c : updater.CallsOf(command)) names.push_back(c.size() > 2 ? c[2] : "");
    return names;
  }
  // The printers installprn ran for, sorted: installations go side by side,
  // so the order they reach the updater in is not fixed.
  std::vector<std::string> installRuns() const {
    auto names = printerArgs("installprn");
    std::sort(names.begin(), names.end());
    return names;
  }
  // Returns the first success event, or nullopt when the run raised none. The pointer form of
  // any_cast gives null for events of other types, so a mixed list can be searched without
  // exceptions.
  std::optional<event::PrintersInstallationSucceeded> succeeded(const std::vector<std::any>& events) const {
    for (const auto& e : events) {
      if (auto* s = std::any_cast<event::PrintersInstallationSucceeded>(&e)) return *s;
    }
    return std::nullopt;
  }
  size_t failedEvents(const std::vector<std::any>& events) const {
    return std::count_if(events.begin(), events.end(),
                         [](const std::any& e) { return e.type() == typeid(event::PrintersInstallationFailed); });
  }
};

TEST_F(RunTest, FirstRunInstallsEveryPrinterAndSetsTheDefault) {
  offerBoth();
  updater.SetExit("exists", kPull, 2);
  // The capture has to exist before the run starts, as the assertions below count lines logged
  // during it.
  testing_logcapture::LogCapture logs;
  ASSERT_FALSE(deploy->ExecuteDeployment());
  EXPECT_EQ(
      logs.Count("ExecuteDeployment: received 2 printer(s) from server:\n\t(2) required: [\"" + kOffice + "\" \"" +
                 kPull + "\"]\n\t(0) optional: []\n\t(1) default found: \"" + kPull + "\" (optional=false)"),
      1u);

  // The names come back sorted, and "Office" sorts before "QorvMe", so this order says nothing
  // about which installation started first.
  EXPECT_EQ(installRuns(), (std::vector<std::string>{kOffice, kPull}));
  auto drv = updater.CallsOf("installdrv");
  ASSERT_EQ(drv.size(), 1u) << "one batch installs the shared driver once";
  ASSERT_EQ(extracted.size(), 1u) << "one batch unpacks the shared archive once";
  EXPECT_EQ(fs::path(extracted[0]).filename().string().rfind("nimbra-driver-extracted", 0), 0u);
  // The driver is installed from the folder the archive was unpacked into, which ties this updater
  // call to the recorded extraction.
  EXPECT_EQ(drv[0], (Args{"installdrv", "-d", "Zentrel Global PostScript", "-f", extracted[0] + "/ztglobal.inf", "-t",
                          "nimbraprint"}));
  EXPECT_FALSE(fs::exists(extracted[0])) << "the unpacked folder is removed after the batch";

  EXPECT_EQ(savedNames(), (std::vector<std::string>{kOffice, kPull}));
  auto ok = succeeded(takeEvents());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->PrinterNames, (std::vector<std::string>{kOffice, kPull}));
  EXPECT_FALSE(ok->SomePrinterInstallsFailed);
  EXPECT_EQ(updater.CallsOf("default"), (std::vector<Args>{{"default", "-n", kPull}}));
  EXPECT_EQ(tracker->GetInstallationStatuses(),
            (std::map<std::string, std::string>{{kOffice, "Installed"}, {kPull, "Installed"}}));
  // The lookup uses the plain name "Office", without location or suffix.
  EXPECT_EQ(nimbra::nimbraapi::GetPrinterAuthMode("Office").String(), "per-job") << "state reloaded after the run";
}

// Installations go side by side: the shared driver is installed once, before
// any queue; printers whose names may be taken for one queue are installed
// one after the other in the list's order; the outcomes keep the list's order.
TEST_F(RunTest, InstallationsSideBySide) {
  // Both names differ just in case and in a hyphen for a space, so they may stand for one queue
  // and must not be installed at the same moment.
  std::vector<std::array<std::string, 3>> offered{{"Desk A", "Hall", "per-job"}, {"DESK-a", "Hall", "per-job"}};
  // Adds as many independent rooms as may be installed at once, so with the two desks there is
  // more work than one round can hold.
  for (size_t i = 1; i <= InstallationsAtOnce; ++i) offered.push_back({"Room " + std::to_string(i), "Hall", "per-job"});
  offer(offered);
  // Every run lasts long enough that those started together reach the updater
  // before the next round does.
  updater.SetSleep(0.5);
  ASSERT_FALSE(deploy->ExecuteDeployment());

  std::vector<std::string> expected;
  for (const auto& o : offered) expected.push_back(o[0] + " [" + o[1] + "](Nimbra)");
  auto calls = updater.Calls();
  std::vector<std::string> installs;
  // The number of calls serves as "not found". If installdrv was not called, drv keeps that value
  // and the EXPECT_LT on it fails, since firstInstall can't be larger.
  size_t firstInstall = calls.size(), drv = calls.size(), drvRuns = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i][0] == "installdrv") drv = i, ++drvRuns;
    if (calls[i][0] != "installprn") continue;
    firstInstall = std::min(firstInstall, i);
    installs.push_back(calls[i][2]);
  }
  EXPECT_EQ(drvRuns, 1u);
  EXPECT_LT(drv, firstInstall) << "no queue before its driver";
  EXPECT_EQ(extracted.size(), 1u);
  auto sorted = installs, sortedExpected = expected;
  std::sort(sorted.begin(), sorted.end());
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(sorted, sortedExpected);
  // Gives the position among the installations, or their total count when the name is absent.
  auto at = [&](const std::string& name) { return std::find(installs.begin(), installs.end(), name) - installs.begin(); };
  // "DESK-a" waits for "Desk A", while the first rooms start beside it.
  EXPECT_LT(at(expected[0]), at(expected[1]));
  // With a limit of 4, "Desk A" and Rooms 1 to 3 would fill positions 0 to 3. "DESK-a" can start
  // once "Desk A" is done, so it lands at 4 or later.
  EXPECT_GE(at(expected[1]), static_cast<long>(InstallationsAtOnce)) << "one queue name, one lane";

  EXPECT_EQ(savedNames(), expected);
  auto ok = succeeded(takeEvents());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->PrinterNames, expected);
  EXPECT_FALSE(ok->SomePrinterInstallsFailed);
  for (const auto& name : expected) EXPECT_EQ(tracker->GetStatusForPrinter(name), "Installed") << name;
}

// Both printers are saved with the definitions offered again and both queues read as present, so
// neither reason for an installation applies. Setting the default does not depend on a change.
TEST_F(RunTest, UnchangedPrintersAreLeftButTheDefaultIsSetAgain) {
  installBoth();
  testing_logcapture::LogCapture logs;
  ASSERT_FALSE(deploy->ExecuteDeployment());
  EXPECT_EQ(logs.Count("ExecuteDeployment: printers are up-to-date. no changes needed."), 1u);
  EXPECT_TRUE(updater.CallsOf("installprn").empty());
  EXPECT_TRUE(updater.CallsOf("delete").empty());
  EXPECT_EQ(updater.CallsOf("default").size(), 1u);
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(RunTest, ReplacesChangedPrintersAndRestoresMissingOnes) {
  installBoth();
  // Two different reasons for an installation meet in one run: Office has a new authMode, and the
  // pull printer is unchanged but its queue is gone.
  offerBoth("per-printer");
  updater.SetExit("exists", kPull, 0);  // deleted by hand
  testing_logcapture::LogCapture logs;
  ASSERT_FALSE(deploy->ExecuteDeployment());

  // The changed printer is changed in place by its installation, never deleted first.
  EXPECT_TRUE(printerArgs("delete").empty());
  EXPECT_EQ(installRuns(), (std::vector<std::string>{kOffice, kPull}));
  EXPECT_EQ(logs.Count("ExecuteDeployment: found printer(s) to be changed in place"), 1u);
  EXPECT_EQ(logs.Count("ExecuteDeployment: found missing printer(s)"), 1u);
  // The saved entry must carry the new mode. If the old one stayed, the next run would see the
  // same difference and install Office again.
  auto saved = fake.Printers();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]["name"], kOffice);
  EXPECT_EQ(saved[0]["authMode"], "per-printer");
  auto ok = succeeded(takeEvents());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->PrinterNames, (std::vector<std::string>{kOffice, kPull}));
  // The pull-print queue still reads absent, so the default is left alone.
  EXPECT_EQ(logs.Count("DefaultPrinter: is not installed. skipping... "), 1u);
  EXPECT_TRUE(updater.CallsOf("default").empty());
}

TEST_F(RunTest, AChangedDriverArchiveReinstallsEveryPrinter) {
  installBoth();
  // A driver's definition includes a digest of its archive, so new content under the same file
  // name is enough to make both printers count as changed.
  writeDriverArchive("[Version]\nchanged\n");
  ASSERT_FALSE(deploy->ExecuteDeployment());
  EXPECT_TRUE(printerArgs("delete").empty());
  EXPECT_EQ(installRuns(), (std::vector<std::string>{kOffice, kPull}));
  EXPECT_EQ(updater.CallsOf("installdrv").size(), 1u) << "the next batch installs its driver again";
}

TEST_F(RunTest, PrintersNoLongerOfferedStayInstalled) {
  installBoth();
  // The pull printer drops out of the offer while its queue and saved entry exist. A run has to
  // leave both alone, so the saved list still has two names.
  offer({{"Office", "Floor 1", "per-job"}});
  ASSERT_FALSE(deploy->ExecuteDeployment());
  EXPECT_TRUE(updater.CallsOf("delete").empty());
  EXPECT_TRUE(updater.CallsOf("installprn").empty());
  EXPECT_EQ(savedNames(), (std::vector<std::string>{kOffice, kPull}));
}

TEST_F(RunTest, FailedInstallations) {
  // One of two fails: the success names one and flags the failure.
  offerBoth();
  // The exit code applies to Office alone, so the pull printer's installation goes through in the
  // same batch.
  updater.SetExit("installprn", kOffice, 5);
  // A failed installation does not make the run return an error. The outcome is told by the
  // events, the statuses and the saved list.
  ASSERT_FALSE(deploy->ExecuteDeployment());
  auto events = takeEvents();
  auto ok = succeeded(events);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->PrinterNames, (std::vector<std::string>{kPull}));
  EXPECT_TRUE(ok->SomePrinterInstallsFailed);
  EXPECT_EQ(failedEvents(events), 0u);
  EXPECT_EQ(savedNames(), (std::vector<std::string>{kPull}));
  EXPECT_EQ(tracker->GetStatusForPrinter(kOffice), "Error");

  // Both fail: only the failure event.
  offer({{"Hall A", "", "per-job"}, {"Hall B", "", "per-job"}});
  // Without a printer name the code applies to installprn for both halls. They are new names, so
  // both need an installation in this run.
  updater.SetExit("installprn", 5);
  ASSERT_FALSE(deploy->ExecuteDeployment());
  events = takeEvents();
  EXPECT_FALSE(succeeded(events));
  EXPECT_EQ(failedEvents(events), 1u);
}

// The queue of a changed printer is not deleted, so when its change fails it
// stays, with its jobs, and keeps its old entry, as the missing one does.
TEST_F(RunTest, ChangedPrinterThatFailsKeepsItsQueueAndEntry) {
  installBoth();
  offerBoth("per-printer");
  // The pull printer now counts as missing and Office as changed, and the next line makes both
  // installations fail. This covers both ways a saved printer can come to be installed again.
  updater.SetExit("exists", kPull, 0);
  updater.SetExit("installprn", 5);
  ASSERT_FALSE(deploy->ExecuteDeployment());
  EXPECT_TRUE(printerArgs("delete").empty());
  // A failed printer is neither newly installed nor deleted, so its current entry is carried over
  // when the list is saved.
  EXPECT_EQ(savedNames(), (std::vector<std::string>{kOffice, kPull}));
  EXPECT_EQ(fake.Printers()[0]["authMode"], "per-job") << "the old definition";
}

using RunDownTest = testrig::ShortBudget<RunTest>;

// The updater's calls are not cleared between the three cases, so each check for no calls also
// covers the cases before it.
TEST_F(RunDownTest, RunsThatEndEarly) {
  // Discovery fails: the user is told, nothing is installed or set.
  server->SetPrinters(testing_printserver::HtmlError(500));
  auto err = deploy->ExecuteDeployment();
  ASSERT_TRUE(err);
  const std::string prefix = "ExecuteDeployment: failed to get printers from the server: ";
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test. It is an ASSERT because the substr below cuts off the prefix and relies on it being
  // there.
  ASSERT_EQ(err.Text().rfind(prefix, 0), 0u) << err.Text();
  auto notes = fake.Notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Error occurred during printer discovery");
  // The user sees the cause without the prefix that the returned error and the log carry.
  EXPECT_EQ(notes[0].second, err.Text().substr(prefix.size()));
  EXPECT_TRUE(updater.Calls().empty());

  // An empty list: nothing at all.
  offer({});
  EXPECT_FALSE(deploy->ExecuteDeployment());
  EXPECT_TRUE(updater.Calls().empty());

  // The user context service does not answer.
  offerBoth();
  fake.Down();
  err = deploy->ExecuteDeployment();
  EXPECT_EQ(err.Text().rfind("failed to verify if usercontextservice is running. Deferring deployment to the next "
                             "scheduled execution...: ",
                             0),
            0u)
      << err.Text();
  EXPECT_TRUE(updater.Calls().empty());
}

TEST_F(RunTest, RequestsDuringARunShareOneFollowUpPerKind) {
  offerBoth();
  // Both queues read as present throughout, so the follow-up run finds them saved and installed
  // and has nothing to do.
  updater.SetExit("exists", 2);
  // The delay keeps the first run busy while the three other requests arrive. Without it that run
  // could end first, and they would start runs of their own instead of waiting.
  updater.SetSleep(0.3);
  testing_logcapture::LogCapture logs;
  // The results are declared outside the block because the threads write to them. The jthreads
  // join when the block ends, so the checks after it read finished values.
  kit::Error first, cloud, knownA, knownB;
  {
    std::jthread leader([&] { first = deploy->ExecuteDeployment(); });
    // Once the first run reaches the updater, each of its runs takes 0.3 s more.
    for (auto end = std::chrono::steady_clock::now() + 60s;
         updater.Calls().empty() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(2ms);
    // If the first run did not reach the updater within the minute, the test stops here. Leaving
    // the block still joins the leader.
    ASSERT_FALSE(updater.Calls().empty());
    std::jthread c([&] { cloud = deploy->ExecuteCloudPrintDeployment(); });
    std::jthread a([&] { knownA = deploy->ExecuteDeployment(); });
    std::jthread b([&] { knownB = deploy->ExecuteDeployment(); });
  }
  EXPECT_FALSE(first) << first.Text();
  EXPECT_FALSE(knownA) << knownA.Text();
  EXPECT_FALSE(knownB) << knownB.Text();
  // No cloud print link is in use: the cloud request gets its own run's failure.
  EXPECT_TRUE(cloud);
  EXPECT_EQ(logs.Count("ExecuteDeployment: a run is in progress, this one follows it"), 3u);
  // The first run, one known-server follow-up for both of its requests, one cloud run.
  EXPECT_EQ(logs.Count("ExecuteDeployment: starting..."), 3u);
  // Two installations in total mean that the first run did the work and that neither follow-up
  // repeated it.
  EXPECT_EQ(installRuns(), (std::vector<std::string>{kOffice, kPull}));
  EXPECT_EQ(logs.Count("ExecuteDeployment: printers are up-to-date. no changes needed."), 1u);
}

TEST_F(RunTest, DriverFolders) {
  // The digest is the same fixed text in each definition, so repeated calls for one driver and
  // archive describe the same thing and may share a folder.
  auto def = [](const std::string& driver, const std::string& zip) {
    entity::PrinterDef d;
    d.Name = "P";
    d.Driver.Name = driver;
    d.Driver.Zip = {zip, "digest"};
    return d;
  };
  // Removing the whole folder shows that a driverless printer needs no archive, and makes the next
  // request fail on a missing one.
  fs::remove_all(data.Join("drivers"));
  auto driverless = deploy->getDriver(def("everywhere", ""));
  EXPECT_FALSE(driverless.err);
  EXPECT_EQ(driverless.value, "") << "no archive and no folder for a driverless printer";

  auto missing = deploy->getDriver(def("Zentrel Global PostScript", "Zentrel-Global-PostScript-Win.zip"));
  EXPECT_EQ(missing.err.Text().rfind("failed to unzip driver zip file \"" +
                                         data.Join("drivers/Zentrel-Global-PostScript-Win.zip") + "\" to folder \"",
                                     0),
            0u)
      << missing.err.Text();
  // The error text is the one place the folder's name appears. The searched text 'to folder "' is
  // 11 characters long, so the name starts right after it and runs to the next quote.
  std::string named = missing.err.Text().substr(missing.err.Text().find("to folder \"") + 11);
  named = named.substr(0, named.find('"'));
  EXPECT_FALSE(named.empty() || fs::exists(named)) << "a folder that nothing was unpacked into is removed: " << named;

  fs::create_directories(data.Join("drivers"));
  writeDriverArchive("[Version]\n");
  auto first = deploy->getDriver(def("Zentrel Global PostScript", "Zentrel-Global-PostScript-Win.zip"));
  ASSERT_FALSE(first.err);
  EXPECT_TRUE(fs::exists(first.value + "/ztglobal.inf"));
  // A second request for the same archive returns the folder unpacked before, as long as it is
  // still on disk.
  EXPECT_EQ(deploy->getDriver(def("Zentrel Global PostScript", "Zentrel-Global-PostScript-Win.zip")).value,
            first.value);
  fs::remove_all(first.value);
  auto again = deploy->getDriver(def("Zentrel Global PostScript", "Zentrel-Global-PostScript-Win.zip"));
  ASSERT_FALSE(again.err);
  EXPECT_NE(again.value, first.value) << "a vanished folder is unpacked again";
  EXPECT_TRUE(fs::exists(again.value + "/ztglobal.inf"));
  // Clearing the file cache also deletes the unpacked folder, so a path from getDriver must not be
  // used after this.
  filecache::Clear();
  EXPECT_FALSE(fs::exists(again.value));
}

// Refuses every installation for lack of authorisation.
class RefusingInstaller final : public printerinstaller::PrinterInstaller {
 public:
  kit::Error Delete(const entity::PrinterDef&) override { return {}; }
  kit::Result<bool> Exists(const entity::PrinterDef&) override { return false; }
  // The refusal is wrapped with %w beneath the text "install: ". The service therefore has to look
  // through the wrapping to tell it from an ordinary failure, which would give the status "Error".
  kit::Error Install(const entity::PrinterDef& d, const std::string&) override {
    return kit::Errorf("install: %w", printerinstaller::NotAuthorizedError{d.Connection.Name}.AsError());
  }
  kit::Error SetCapabilities(const entity::PrinterDef&, const std::string&) override { return {}; }
  kit::Error SetDefaultPrinter(const entity::PrinterDef&) override { return {}; }
};

TEST_F(RunTest, RefusedAuthorisationMarksThePrinterUnauthenticated) {
  // The other collaborators stay those of the rig, so the second service reports to the same
  // tracker and the test can read the status there.
  Collaborators c = deploy->collaborators();
  c.installer = std::make_shared<RefusingInstaller>();
  DeployService refusing(c, data.Path());
  offer({{"Office", "Floor 1", "per-job"}});
  testing_logcapture::LogCapture logs;
  ASSERT_FALSE(refusing.ExecuteDeployment());
  EXPECT_EQ(tracker->GetStatusForPrinter(kOffice), "Unauthenticated");
  auto failed = logs.Find("ExecuteDeployment: failed to install printer");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "install: Unauthorized for Nimbra Print server " + server->BaseURL())
      << "returned unchanged";
}

// Answers Exists by a table of names, holding each answer until a second
// check is under way (or 10 s have passed): checks that run one after
// another never see two at once.
class OverlapInstaller final : public printerinstaller::PrinterInstaller {
 public:
  explicit OverlapInstaller(std::map<std::string, kit::Result<bool>> answers) : answers_(std::move(answers)) {}
  kit::Error Delete(const entity::PrinterDef&) override { return {}; }
  // The count goes up before the wait and down after it, all under the lock, so most_ records how
  // many checks were inside together. Waiting on the condition variable releases the lock, which
  // is what lets a second check enter.
  kit::Result<bool> Exists(const entity::PrinterDef& d) override {
    std::unique_lock lock(mu_);
    most_ = std::max(most_, ++inFlight_);
    cv_.notify_all();
    // The second check meets the condition at once and may have lowered inFlight_ to 1 before the
    // first wakes. The first then gets through by released_. The flag stays set, so later checks
    // don't wait, and strictly sequential checks would cost one 10 s wait and leave most_ at 1.
    cv_.wait_for(lock, 10s, [&] { return inFlight_ >= 2 || released_; });
    released_ = true;  // the last checks have nobody left to wait for
    --inFlight_;
    // Names missing from the table read as installed, so a test lists just the exceptions.
    auto it = answers_.find(d.Name);
    return it == answers_.end() ? kit::Result<bool>(true) : it->second;
  }
  kit::Error Install(const entity::PrinterDef&, const std::string&) override { return {}; }
  kit::Error SetCapabilities(const entity::PrinterDef&, const std::string&) override { return {}; }
  kit::Error SetDefaultPrinter(const entity::PrinterDef&) override { return {}; }
  size_t Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::map<std::string, kit::Result<bool>> answers_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t inFlight_ = 0, most_ = 0;
  bool released_ = false;
};

// The checks of installed printers run side by side, a bounded few at once,
// and what they found is logged and acted on in the installed list's order.
TEST_F(RunTest, ExistenceChecksRunSideBySideAndReportInOrder) {
  std::vector<std::array<std::string, 3>> offered;
  // Twenty printers are installed through the rig's own installer first. That fills the saved
  // list, in the order P1 to P20, which the second service then checks.
  for (int i = 1; i <= 20; ++i) offered.push_back({"P" + std::to_string(i), "Desk", "per-job"});
  offer(offered);
  ASSERT_FALSE(deploy->ExecuteDeployment());
  auto name = [](int i) { return "P" + std::to_string(i) + " [Desk](Nimbra)"; };
  // P3, P12 and P17 are gone, while P9 gives an error along with false. An error means the state
  // is unknown, so P9 must not be treated as missing even though its value is false.
  auto gone = std::make_shared<OverlapInstaller>(std::map<std::string, kit::Result<bool>>{
      {name(3), false}, {name(17), false}, {name(9), {false, kit::Error::New("no answer")}}, {name(12), false}});
  Collaborators c = deploy->collaborators();
  c.installer = gone;
  DeployService checking(c, data.Path());
  testing_logcapture::LogCapture logs;
  ASSERT_FALSE(checking.ExecuteDeployment());

  // Two at once proves the overlap, and the upper bound proves the limit holds.
  EXPECT_GE(gone->Most(), 2u);
  EXPECT_LE(gone->Most(), ExistenceChecksAtOnce);
  std::vector<std::string> reported;
  for (const auto& l : logs.Lines()) {
    if (l.message == "ExecuteDeployment: printer is missing on this computer, it may have been manually deleted." ||
        l.message == "ExecuteDeployment: failed to verify if printer is installed")
      reported.push_back(l.Field("printer").value_or(""));
  }
  // This is the installed list's order. Sorting by text would put P12 and P17 before P3, and the
  // order in which checks finish is not fixed.
  EXPECT_EQ(reported, (std::vector<std::string>{name(3), name(9), name(12), name(17)}));
  auto found = logs.Find("ExecuteDeployment: found missing printer(s)");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Field("missingPrinters"), "3");
  EXPECT_EQ(logs.Count("ExecuteDeployment: installing printer"), 3u) << "the missing ones, not the unknown one";
}

class NoKnownHostTest : public testrig::Rig {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, so the flag is in place by the time
  // any set-up there runs.
  NoKnownHostTest() { knownHost = false; }
};

TEST_F(NoKnownHostTest, OnlyReloadsAndChecks) {
  testing_logcapture::LogCapture logs;
  EXPECT_FALSE(deploy->ExecuteDeployment());
  EXPECT_EQ(logs.Count("Known host URL not configured, skip printer discovery"), 1u);
  EXPECT_EQ(logs.Count("usercontextservice running"), 1u);
  EXPECT_EQ(server->Count("/printers"), 0u);
  EXPECT_TRUE(updater.Calls().empty());
  // The run ends before the default printer step, so even its message about a missing default
  // stays out of the log.
  EXPECT_EQ(logs.Count("DefaultPrinter: Not setting default printer - none set by server"), 0u);
}

TEST_F(RunTest, OutcomesReachTheUserThroughTheEventLoop) {
  // The listeners are registered before the run so that they are there when it raises its outcome.
  deploy->registerEventListeners();
  auth::repo::LoginCredentialsStore().Set({"ann", "secret"});
  offerBoth();
  ASSERT_FALSE(deploy->ExecuteDeployment());
  // The notification comes through the event loop and may arrive after ExecuteDeployment has
  // returned, so the test polls for it. The stored login is likewise cleared some time after the
  // run, not before it returns.
  ASSERT_TRUE(eventually([&] { return !fake.Notifications().empty(); }));
  EXPECT_EQ(fake.Notifications()[0], (std::pair<std::string, std::string>{"2 printers installed", " "}));
  EXPECT_TRUE(eventually([] { return auth::repo::LoginCredentialsStore().Get().Username.empty(); }));
}

}  // namespace
}  // namespace client::deployservice
