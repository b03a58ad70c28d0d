#include "client/printerinstaller/installer.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "testing/deploytest/deploytest.hpp"
#include "testing/fakeucs/clientoptions.hpp"
#include "testing/fakeucs/fakeucs.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/printserver/printserver.hpp"

namespace client::printerinstaller {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Gives two lower-case digits for each byte, high half first: "L" is 0x4c and becomes "4c". The
// loop variable is unsigned because a byte above 0x7f in a signed char would shift to a negative
// index into the digit table.
std::string hex(const std::string& s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 0xf]);
  }
  return out;
}

// The name carries a location and a suffix after the plain printer name, so "Library" becomes
// "Library [Floor 2](Nimbra)". Tests can thus tell where the installer passes the full name and
// where it uses only the plain one.
entity::PrinterDef nimbraDef(const std::string& name, const std::string& serverURL) {
  entity::PrinterDef d;
  d.Name = name + " [Floor 2](Nimbra)";
  d.Description = d.Name;
  d.Driver.Name = "Zentrel Global PostScript";
  d.Driver.File = "ztglobal.inf";
  d.Connection.Type = "nimbraprint";
  d.Connection.Name = serverURL;
  d.Connection.Host = "srv.example";
  d.Connection.Protocol = "ipp";
  d.Connection.Number = 7;
  d.Connection.Queue = "q1";
  return d;
}

// EXPECT is used rather than ASSERT because a fatal assertion returns without a value, which does
// not compile in a function that returns one.
std::shared_ptr<nimbra::Service> newService(nimbra::Collaborators c = {}) {
  nimbra::ServiceOptions o;
  o.collaborators = std::move(c);
  auto s = nimbra::NewService(o);
  EXPECT_FALSE(s.err);
  return std::shared_ptr<nimbra::Service>(std::move(s.value));
}

// The stand-in updater in the service's own folder, the user's runs going
// through a user context service that really runs them.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest()
      : fake_([] {
          testing_fakeucs::Options o;
          o.runCommands = true;
          return o;
        }()) {}

  void SetUp() override {
    auto server = testing_printserver::PrintServer::Start();
    ASSERT_FALSE(server.err);
    server_ = std::move(server.value);
    // Seconds: the updater runs it asks for are child processes.
    ucs_ = usercontextservice::InitialiseCustom(testing_fakeucs::FastClientOptions(fake_, 3s));
    // wire copies ucs_ into the options, so the client must exist by now; wired earlier, the
    // package would get a null client.
    wire(newService(), true);
  }
  // The wiring outlives the fixture object, so it is replaced with empty options here; otherwise
  // it would go on holding this test's product installer, client and updater path.
  void TearDown() override { InitialiseCustom({}); }

  void wire(std::shared_ptr<nimbra::Service> service, bool standardPath, kit::Duration rootLimit = 300s) {
    Options o;
    o.product = std::make_shared<NimbraPrinterInstaller>(std::move(service), standardPath);
    o.ucs = ucs_;
    o.updaterPath = [path = updater_.Path()] { return kit::Result<std::string>(path); };
    o.rootLimit = rootLimit;
    InitialiseCustom(std::move(o));
  }

  // Members are destroyed in reverse order, so the client goes before the fake service it talks
  // to, and both go before the updater they run.
  testing_deploytest::FakeUpdater updater_;
  testing_fakeucs::FakeUCS fake_;
  std::shared_ptr<usercontextservice::DefaultUserContextService> ucs_;
  std::unique_ptr<testing_printserver::PrintServer> server_;
  // Holds no state of its own and looks up the installer on each call, so a later wire takes
  // effect without making a new one.
  defaultPrinterInstaller installer_;
};

TEST_F(InstallerTest, InstallRunsTheDriverThenTheQueueStep) {
  auto def = nimbraDef("Library", server_->BaseURL());
  ASSERT_FALSE(installer_.Install(def, "/tmp/drv"));
  // The port address carries the full name in hex, which keeps its spaces and brackets out of the
  // path, and ends in the plain name. For this printer the hex begins 4c696272617279, which is
  // "Library".
  const std::string port = "http://127.0.0.1:9167/ipp/127.0.0.1_9164/" + hex(def.Name) + "/printers/Library";
  auto calls = updater_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The driver must be recorded first, as the queue step names it. The value of -f is the driver
  // folder joined with Driver.File.
  EXPECT_EQ(calls[0], (Args{"installdrv", "-d", "Zentrel Global PostScript", "-f", "/tmp/drv/ztglobal.inf", "-t",
                            "nimbraprint"}));
  EXPECT_EQ(calls[1], (Args{"installprn",
                            "-n",
                            def.Name,
                            "-D",
                            def.Name,
                            "-d",
                            "Zentrel Global PostScript",
                            "-f",
                            "/tmp/drv/ztglobal.inf",
                            "-c",
                            port,
                            "-t",
                            "nimbraprint",
                            "-h",
                            "srv.example",
                            "-r",
                            "ipp",
                            "-p",
                            "7",
                            "-q",
                            "q1",
                            "-P",
                            "true"}));
}

TEST_F(InstallerTest, DriverlessPrinterAndEmptyConnectionParts) {
  auto def = nimbraDef("Hall", server_->BaseURL());
  def.Driver = {};
  def.Driver.Name = "everywhere";
  def.Connection.Host = def.Connection.Protocol = def.Connection.Queue = "";
  def.Connection.Number = 0;
  // Wired again with the flag off, so that the last argument pair must change to "-P", "false".
  wire(newService(), false);
  ASSERT_FALSE(installer_.Install(def, ""));
  auto calls = updater_.Calls();
  ASSERT_EQ(calls.size(), 1u) << "no driver step for a driverless printer";
  const Args& a = calls[0];
  // The command and eleven flag and value pairs make 23. Empty values are still passed as empty
  // arguments; dropping one would make the updater take the next flag for its value.
  ASSERT_EQ(a.size(), 23u);
  EXPECT_EQ(a[0], "installprn");
  EXPECT_EQ((Args{a[5], a[6], a[7], a[8]}), (Args{"-d", "everywhere", "-f", ""}));
  EXPECT_EQ((Args(a.begin() + 13, a.end())), (Args{"-h", "", "-r", "", "-p", "0", "-q", "", "-P", "false"}));
}

TEST_F(InstallerTest, FailedDriverStepStopsTheInstallation) {
  // The first test installs the same driver from the same folder and also expects installdrv to
  // run, so the memory of installed drivers must not carry over from test to test within one
  // process.
  updater_.SetExit("installdrv", 3);
  auto err = installer_.Install(nimbraDef("Library", server_->BaseURL()), "/tmp/drv");
  EXPECT_EQ(err.Text(), "installdrv command failed: err: exit code: 3, output: \nstand-in updater: installdrv\n");
  EXPECT_TRUE(updater_.CallsOf("installprn").empty());

  updater_.SetExit("installdrv", 0);
  // Now the driver step succeeds and the queue step fails. Its error comes back without the
  // "installdrv command failed" prefix, which is how the two failures are told apart.
  updater_.SetExit("installprn", 5);
  err = installer_.Install(nimbraDef("Library", server_->BaseURL()), "/tmp/drv");
  EXPECT_EQ(err.Text(), "err: exit code: 5, output: \nstand-in updater: installprn\n");
}

// Printers of one batch share the unpacked driver folder: its driver is
// installed once, and again for another folder, another driver, after a
// failed attempt, or once the batch has ended.
TEST_F(InstallerTest, ADriverIsInstalledOncePerBatch) {
  auto library = nimbraDef("Library", server_->BaseURL());
  auto hall = nimbraDef("Hall", server_->BaseURL());
  auto other = hall;
  other.Driver.Name = "Zentrel Other Driver";
  updater_.SetExit("installdrv", 3);
  // This failed attempt is already one installdrv run, which is why the first step below expects
  // two.
  EXPECT_TRUE(installer_.Install(library, "/tmp/drv"));
  updater_.SetExit("installdrv", 0);
  struct Step {
    const char* name;
    entity::PrinterDef def;
    std::string folder;
    bool forgetFirst;
    size_t driverRuns;  // installdrv runs so far
  };
  // The steps build on each other and the counts are running totals, so their order matters. After
  // the failure library brings the total to 2, hall shares that driver and leaves it at 2, and the
  // new folder, the new driver and the forgotten batch add one each, up to 5.
  const Step steps[] = {
      {"after a failed attempt", library, "/tmp/drv", false, 2},
      {"the same driver and folder", hall, "/tmp/drv", false, 2},
      {"another folder", hall, "/tmp/drv2", false, 3},
      {"another driver", other, "/tmp/drv", false, 4},
      {"the next batch", hall, "/tmp/drv", true, 5},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.forgetFirst) ForgetInstalledDrivers();
    ASSERT_FALSE(installer_.Install(s.def, s.folder));
    EXPECT_EQ(updater_.CallsOf("installdrv").size(), s.driverRuns);
  }
  // The failed attempt before the loop stopped ahead of its queue step, so only the five steps
  // count here.
  EXPECT_EQ(updater_.CallsOf("installprn").size(), 5u) << "every printer's queue step runs";
}

TEST_F(InstallerTest, ClientChoice) {
  const std::string link = "https://cloud.example/link?token=t";
  struct Case {
    std::string name;
    bool localFails;
    bool linkStored;
    bool cloudFails;
    std::string err;  // empty: installed
  };
  // The first case stores no link, and the last one shows that the cloud route fails without a
  // link, so its success can only come from the local client. In the failing cases the local
  // error, "server unreachable", does not appear in the text.
  const Case cases[] = {
      {"local client", false, false, false, ""},
      {"cloud client when the local one fails", true, true, false, ""},
      {"neither: only the cloud failure is named", true, true, true,
       "no client can be obtained for printer: \"P3\", cloudClientErr: cannot obtain Cloud Print client for printer: "
       "\"P3\", error: cloud down"},
      {"no link stored", true, false, false,
       "no client can be obtained for printer: \"P4\", cloudClientErr: no CloudPrint link found for printer: \"P4\""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name for each case, P1 to P4, keeps a link stored for one case from being found by a
    // later one. The expected texts contain these names, so reordering the cases means changing
    // them.
    std::string printer = "P" + std::to_string(++i);
    nimbra::Collaborators collab;
    if (c.localFails) {
      collab.getLocalClient = [](const kit::Context&, const std::string&, bool) -> kit::Result<nimbra::ClientPtr> {
        return kit::Error::New("server unreachable");
      };
    }
    collab.getCloudClient = [fails = c.cloudFails](const kit::Context&,
                                                   const std::string&) -> kit::Result<nimbra::ClientPtr> {
      if (fails) return kit::Error::New("cloud down");
      return nimbra::ClientPtr(std::make_shared<testing_deploytest::ScriptedClient>(nimbra::nimbraapi::Printers{}));
    };
    wire(newService(collab), true);
    if (c.linkStored) nimbra::cloudprint::cloudprintlink::StoreForPrinter(printer, link);
    // The updater is shared by all cases; without this the count below would include the runs of
    // earlier ones.
    updater_.ClearCalls();
    auto err = installer_.Install(nimbraDef(printer, server_->BaseURL()), "");
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(updater_.CallsOf("installprn").size(), c.err.empty() ? 1u : 0u);
  }
}

TEST_F(InstallerTest, ExistsAndDefaultRunAsTheUser) {
  auto def = nimbraDef("Library", server_->BaseURL());
  struct Case {
    int code;
    bool present;
    bool known;
  };
  // Only 2 and 0 answer the question; a failed check (12) or a flag error
  // (1, 2 from the parser is indistinguishable and reads as present) is unknown.
  for (const Case& c : {Case{2, true, true}, Case{0, false, true}, Case{12, false, false}, Case{1, false, false},
                        Case{13, false, false}}) {
    SCOPED_TRACE(c.code);
    updater_.SetExit("exists", c.code);
    auto got = installer_.Exists(def);
    EXPECT_EQ(!got.err, c.known) << got.err.Text();
    // The value is false for an unknown answer as well as for an absent printer, so a caller has
    // to look at the error before the value.
    EXPECT_EQ(got.value, c.present);
    if (!c.known) {
      EXPECT_TRUE(got.err.Is(printerinstaller::ErrPrinterCheckUnknown)) << got.err.Text();
      EXPECT_NE(got.err.Text().find(kit::Sprintf("exit code %d", c.code)), std::string::npos) << got.err.Text();
    }
  }
  EXPECT_EQ(updater_.CallsOf("exists").back(), (Args{"exists", "-n", def.Name}));
  // The request seen by the fake proves that the check went through the user context service and
  // was not run under the service's own account.
  auto runs = fake_.RequestsTo("POST", "/run-command");
  ASSERT_FALSE(runs.empty());
  auto body = kit::jsonutil::ParseOrThrow(runs.back().body);
  EXPECT_EQ(body["cmd-name"], updater_.Path());
  EXPECT_EQ(body["timeout-mins"], 5);

  ASSERT_FALSE(installer_.SetDefaultPrinter(def));
  EXPECT_EQ(updater_.CallsOf("default").back(), (Args{"default", "-n", def.Name}));
  updater_.SetExit("default", 13);
  EXPECT_EQ(installer_.SetDefaultPrinter(def).Text(),
            "default command failed with exit code 13: command failed with message: \"stand-in updater: default\n\"");

  // Left to the end because the fake stays down from here on. With no exit code to report, the
  // default command's text gives -1.
  fake_.Down();
  auto down = installer_.Exists(def);
  EXPECT_FALSE(down.value);
  EXPECT_TRUE(down.err) << "an unreachable user context service is an error, not an absent printer";
  EXPECT_NE(installer_.SetDefaultPrinter(def).Text().find("default command failed with exit code -1: "),
            std::string::npos);
}

TEST_F(InstallerTest, DeleteAndCapabilities) {
  auto def = nimbraDef("Library", server_->BaseURL());
  ASSERT_FALSE(installer_.Delete(def));
  // The space in the file name checks that the path arrives as one argument and is not split on
  // the way.
  ASSERT_FALSE(installer_.SetCapabilities(def, "/tmp/caps file.json"));
  auto calls = updater_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Args{"delete", "-n", def.Name, "-t", "nimbraprint"}));
  EXPECT_EQ(calls[1], (Args{"caps", "-n", def.Name, "-f", "/tmp/caps file.json", "-t", "nimbraprint"}));
  // The error has the form of a service-account run, with exit code and output, unlike the "failed
  // with exit code" text of the commands run as the user.
  updater_.SetExit("delete", 7);
  EXPECT_EQ(installer_.Delete(def).Text(), "err: exit code: 7, output: \nstand-in updater: delete\n");
}

TEST_F(InstallerTest, UpdaterMissingOrTooSlow) {
  // Replaces the fixture's wiring with a path that does not exist. No user context client is
  // given, since runAsRoot is called directly.
  InitialiseCustom([&] {
    Options o;
    o.product = std::make_shared<NimbraPrinterInstaller>(newService(), true);
    o.updaterPath = [] { return kit::Result<std::string>(std::string("/nonexistent/zt-printer-updater")); };
    return o;
  }());
  auto missing = runAsRoot({"delete"});
  EXPECT_EQ(missing.value, -1);
  EXPECT_EQ(missing.err.Text(), "err: exit code: -1, output: \n");

  wire(newService(), true, 200ms);
  updater_.SetSleep(20);
  auto start = std::chrono::steady_clock::now();
  auto slow = runAsRoot({"delete"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(slow.value, -1);
  EXPECT_EQ(slow.err.Text(), "command execution timed out");
}

TEST(GetInstallerTest, ConnectionTypes) {
  struct Case {
    std::string type, name, err;
  };
  // An empty type or name is reported before the type is judged, so even the supported type fails
  // without a name. The double space in the third text is where the empty type was printed.
  const Case cases[] = {
      {"directprint", "https://srv:9164",
       "printer connection type 'directprint' is not supported. valid values: "
       "[nimbraprint, directprint, serverprint]"},
      {"serverprint", "\\\\srv\\queue",
       "printer connection type 'serverprint' is not supported. valid values: "
       "[nimbraprint, directprint, serverprint]"},
      {"", "https://srv:9164", "printer connection type and name must be set:  - https://srv:9164"},
      {"nimbraprint", "", "printer connection type and name must be set: nimbraprint - "},
  };
  defaultPrinterInstaller installer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "|" + c.name);
    entity::PrinterDef d;
    d.Name = "X";
    d.Connection.Type = c.type;
    d.Connection.Name = c.name;
    // The lookup and a call through the forwarding installer must give the same text, which shows
    // that the error is handed on unchanged.
    EXPECT_EQ(getInstaller(d).err.Text(), c.err);
    EXPECT_EQ(installer.Delete(d).Text(), c.err) << "nothing is run for an unsupported printer";
  }
}

TEST(TrackerTest, StatusesByName) {
  // Each name takes one path through the tracker. Clearing "e" removes its entry altogether, so
  // the map compared below has no key for it, and a name never seen reads as an empty status.
  InstallationStatuses t;
  t.StartInstall("a");
  t.StartInstall("b");
  t.StartUninstall("c");
  t.Installed("a");
  t.InstallError("b");
  t.Uninstalled("c");
  t.StartInstall("d");
  t.AuthFailed("d");
  t.StartInstall("e");
  t.ClearStatus("e");
  EXPECT_EQ(t.GetInstallationStatuses(),
            (std::map<std::string, InstallationStatus>{
                {"a", "Installed"}, {"b", "Error"}, {"c", "NotInstalled"}, {"d", "Unauthenticated"}}));
  EXPECT_EQ(t.GetStatusForPrinter("unknown"), "");
}

TEST(NotAuthorizedErrorTest, FoundThroughWraps) {
  NotAuthorizedError e{"https://srv:9164"};
  EXPECT_EQ(e.Error(), "Unauthorized for Nimbra Print server https://srv:9164");
  auto wrapped = kit::Errorf("install: %w", e.AsError());
  EXPECT_TRUE(IsNotAuthorizedError(wrapped));
  EXPECT_EQ(wrapped.Text(), "install: Unauthorized for Nimbra Print server https://srv:9164");
  // The text is identical but nothing is wrapped, so the match must rest on ErrNotAuthorized in
  // the chain and not on the wording.
  EXPECT_FALSE(IsNotAuthorizedError(kit::Error::New("Unauthorized for Nimbra Print server https://srv:9164")));
}

}  // namespace
}  // namespace client::printerinstaller
