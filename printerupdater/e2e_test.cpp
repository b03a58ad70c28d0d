// zt-printer-updater as the client service runs it, against a private cupsd
// (CUPS_SERVER) and the IPP test printer standing for the loopback listener
// (TEST_PRINTER_PORT, its documents in TEST_PRINTER_OUT); started by e2e_test.sh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/print/winprint/standin/state.hpp"
#include "kit/print/winprint/winprint.hpp"
#include "printerupdater/testprogram.hpp"
#include "printerupdater/updater/updater.hpp"

namespace printerupdater::testing {
namespace {

namespace fs = std::filesystem;
namespace wp = kit::print::winprint;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct Step {
  std::string name;
  std::vector<std::string> args;
  int64_t code;
  std::vector<std::string> shows;
  std::vector<std::string> hides = {};
  bool asNobody = false;
};

class E2E : public ::testing::Test {
 protected:
  static inline fs::path base, install, noPorts, standin;

  static void SetUpTestSuite() {
    base = fs::temp_directory_path() / ("updater-e2e-" + std::to_string(::getpid()));
    fs::remove_all(base);
    install = base / "install";
    noPorts = base / "noports";
    standin = base / "standin";
    for (const auto& d : {install, noPorts, standin, base / "Windows/System32/Printing_Admin_Scripts/en-US"})
      fs::create_directories(d);
    std::ofstream(base / "Windows/System32/Printing_Admin_Scripts/en-US/prncnfg.vbs") << "' printing admin script\n";
    std::ofstream(base / "ztglobal.inf") << "; driver\n";
    std::ofstream(base / "caps.txt") << "# restored defaults\nprinter-error-policy=abort-job\n";
    for (const auto& d : {install, noPorts}) fs::copy_file(UPDATER_BIN, d / "zt-printer-updater");
    fs::copy_file(PORT_TOOL, install / "zt-printer-ports");
    // Runs as nobody read these.
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it)
      fs::permissions(it->path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(base, fs::perms(0755));
    ::setenv("NIMBRA_STANDIN_DIR", standin.c_str(), 1);
    ::setenv("windir", (base / "Windows").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(base); }

  void SetUp() override {
    if (Env("CUPS_SERVER").empty()) GTEST_SKIP() << "needs the private cupsd of e2e_test.sh";
    // Every test starts without queues, ports and drivers.
    auto listed = RunProgram("lpstat", {"-e"}, ChildEnv());
    std::istringstream queues(listed.out);
    for (std::string q; std::getline(queues, q);)
      if (!q.empty()) (void)RunProgram("lpadmin", {"-x", q}, ChildEnv());
    fs::remove_all(standin / "spooler");
  }

  static std::vector<std::string> ChildEnv(const std::string& cupsServer = Env("CUPS_SERVER")) {
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "CUPS_SERVER=" + cupsServer,
            "NIMBRA_STANDIN_DIR=" + standin.string(), "windir=" + (base / "Windows").string(), "HOME=" + base.string()};
  }

  static Ran Updater(const std::vector<std::string>& args, bool asNobody = false, const fs::path& dir = install,
                     const std::vector<std::string>& env = ChildEnv()) {
    const std::string bin = (dir / "zt-printer-updater").string();
    if (!asNobody) return RunProgram(bin, args, env);
    std::vector<std::string> wrapped{"--reuid=65534", "--regid=65534", "--clear-groups", bin};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return RunProgram("setpriv", wrapped, env);
  }

  static void RunSteps(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      SCOPED_TRACE(s.name);
      auto r = Updater(s.args, s.asNobody);
      EXPECT_EQ(r.code, s.code) << r.out;
      for (const auto& part : s.shows) EXPECT_TRUE(Contains(r.out, part)) << "missing: " << part << "\nin:\n" << r.out;
      for (const auto& part : s.hides)
        EXPECT_FALSE(Contains(r.out, part)) << "unexpected: " << part << "\nin:\n" << r.out;
    }
  }

  // The argument list the client service's installer sends for a product queue.
  static std::vector<std::string> InstallArgs(const std::string& name, const std::string& driver) {
    const std::string url =
        "http://127.0.0.1:" + Env("TEST_PRINTER_PORT") + "/ipp/localhost_9164/" + Hex(name) + "/printers/Library";
    return {"installprn",  "-n", name, "-D", name, "-d", driver, "-f", "", "-c", url,    "-t",
            "nimbraprint", "-h", "",   "-r", "",   "-p", "0",    "-q", "", "-P", "false"};
  }

  static std::vector<wp::standin::PortRecord> Ports() {
    return wp::standin::ReadPorts((standin / "spooler").string()).value;
  }
};

const std::string kQueue = "Library [Floor 2](Nimbra)";

TEST_F(E2E, ProductQueueLifecycle) {
  const std::string inf = (base / "ztglobal.inf").string();
  RunSteps({
      {"absent", {"exists", "-n", kQueue}, 0, {"printer 'Library [Floor 2](Nimbra)' does not exist\n"}},
      {"driver", {"installdrv", "-d", "Zentrel Global PostScript", "-f", inf, "-t", "nimbraprint"}, 0, {}},
      {"install",
       InstallArgs(kQueue, "Zentrel Global PostScript"),
       0,
       {"Input arguments for installprn;\n", "Printer configuration script is ", "Found printer " + kQueue + "\n"},
       {"failed"}},
      {"present in other case",
       {"exists", "-n", Lower(kQueue)},
       2,
       {"Found printer " + kQueue,
        "Command exists failed. Error: A printer already exists with the given printer name.\n"}},
      {"install again replaces",
       InstallArgs(kQueue, "Zentrel Global PostScript"),
       0,
       {"A printer already exists with the same name. Trying to delete it.\n", "Deleted printer " + kQueue}},
      {"default", {"default", "-n", kQueue}, 0, {"Successfully set the default printer to " + kQueue + "\n"}},
      {"default compares exactly",
       {"default", "-n", Lower(kQueue)},
       13,
       {"Command default failed. Error: Failed to set the default printer.\n"}},
      {"caps", {"caps", "-n", kQueue, "-t", "nimbraprint", "-f", (base / "caps.txt").string()}, 0, {"Found printer"}},
      {"caps for a server connection does nothing",
       {"caps", "-n", "nope", "-t", "serverprint", "-f", inf},
       0,
       {},
       {"Couldn't find printer"}},
      {"delete",
       {"delete", "-n", kQueue, "-t", "nimbraprint"},
       0,
       {"Try clearing print queue before deletion attempt", "Deleted printer " + kQueue + "\n"},
       {"port"}},
  });
  auto r = Updater({"delete", "-n", kQueue, "-t", "nimbraprint"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(r.out.size() - 22), "\nNo printer to delete.") << r.out;
}

TEST_F(E2E, ProductQueuePrintsToTheListener) {
  auto r = Updater(InstallArgs(kQueue, "everywhere"));
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string queue = wp::standin::QueueName(kQueue);
  auto device = RunProgram("lpstat", {"-v", queue}, ChildEnv());
  EXPECT_TRUE(Contains(device.out, "ipp://127.0.0.1:" + Env("TEST_PRINTER_PORT") + "/ipp/localhost_9164/"))
      << device.out;
  std::ofstream(base / "doc.txt") << "hello listener\n";
  auto lp = RunProgram("lp", {"-d", queue, "-o", "raw", (base / "doc.txt").string()}, ChildEnv());
  ASSERT_EQ(lp.code, 0) << lp.out;
  bool arrived = false;
  for (int i = 0; i < 200 && !arrived; ++i) {
    for (const auto& f : fs::directory_iterator(Env("TEST_PRINTER_OUT"))) {
      std::ifstream in(f.path());
      std::stringstream s;
      s << in.rdbuf();
      arrived = arrived || s.str() == "hello listener\n";
    }
    if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(arrived);
}

TEST_F(E2E, NamesThatLookLikeOptionsStayNames) {
  ASSERT_EQ(Updater(InstallArgs("Keep", "raw")).code, 0);
  RunSteps({
      {"install", InstallArgs("-x", "raw"), 0, {"Found printer -x\n"}},
      {"delete", {"delete", "-n", "-x", "-t", "nimbraprint"}, 0, {"Deleted printer -x\n"}},
      {"the other queue is untouched", {"exists", "-n", "Keep"}, 2, {"printer 'Keep' exists\n"}},
  });
}

TEST_F(E2E, InstallFailures) {
  RunSteps({
      {"unknown driver",
       InstallArgs("Q1", "No Such Driver"),
       5,
       {"Error installing printer. Error: exit status 1\n",
        "Command installprn failed. Error: Printer installation failed."}},
      {"server printer unreachable",
       {"installprn", "-n", "\\\\127.0.0.1\\nothing", "-d", "drv", "-t", "serverprint"},
       5,
       {"failed to open printer \\\\127.0.0.1\\nothing: ",
        "check access to server printer '\\\\127.0.0.1\\nothing' failed\n",
        "Error installing server printer. Error: printer not found, unaccessible or server unavailable\n"}},
      {"samba queue",
       {"installprn", "-n", "S1", "-d", "drv", "-t", "serverprint", "-r", "samba", "-c", "\\\\h\\q"},
       5,
       {"Installing samba server queue 'S1'\n", "Error installing printer. Error: "}},
  });
  auto r =
      Updater({"installprn", "-n", "D1", "-d", "drv", "-t", "directprint", "-c", "x", "-r", "raw", "-h", "127.0.0.1"},
              false, noPorts);
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(Contains(r.out, "Error installing port. Error: stat ")) << r.out;
  // The port fails first: no queue is made.
  EXPECT_FALSE(Contains(RunProgram("lpstat", {"-e"}, ChildEnv()).out, "D1"));
}

TEST_F(E2E, DirectQueuesAndTheirPorts) {
  const std::string drv = "Zentrel Global PostScript";
  ASSERT_EQ(Updater({"installdrv", "-d", drv, "-f", (base / "ztglobal.inf").string()}).code, 0);
  RunSteps({
      {"local port",
       {"installprn", "-n", "Local 1", "-d", drv, "-t", "directprint", "-c", "any", "-r", "local"},
       0,
       {"Found printer Local 1\n"}},
  });
  ASSERT_EQ(Ports().size(), 1u);
  EXPECT_EQ(Ports()[0].name, "pd_Local 1");
  RunSteps({
      {"again: the old queue goes with its port",
       {"installprn", "-n", "Local 1", "-d", drv, "-t", "directprint", "-c", "y", "-r", "local"},
       0,
       {"A printer already exists with the same name. Trying to delete it.\n", "Port operation successfull.\n",
        "Found printer Local 1\n"}},
      {"delete with its port",
       {"delete", "-n", "Local 1", "-t", "directprint"},
       0,
       {"Deleted printer Local 1\n", "Continuing to delete port.\n", "Port operation successfull.\n"},
       {"safe gaurd"}},
      {"null port",
       {"installprn", "-n", "Null", "-d", drv, "-t", "directprint", "-c", "NUL:", "-r", "local"},
       0,
       {"Port is a null local port. Not deleting.\n", "Found printer Null\n"}},
      {"null port stays",
       {"delete", "-n", "Null", "-t", "directprint"},
       0,
       {"As a safe gaurd, attempt to delete a possible inferred port pd_Null.\n",
        "Inferred port not present or couldn't delete.\n", "Port is a null local port. Not deleting.\n"}},
      {"absent: inferred port only",
       {"delete", "-n", "Gone", "-t", "directprint"},
       0,
       {"As a safe gaurd, attempt to delete a possible inferred port pd_Gone.\n", "No printer to delete."}},
      {"absent server connection", {"delete", "-n", "\\\\s\\q", "-t", "serverprint"}, 0, {"No printer to delete."}},
  });
  EXPECT_TRUE(Ports().empty());
}

TEST_F(E2E, WithoutAdministratorRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the updater as another user";
  if (!Contains(RunProgram("setpriv", {"--version"}, ChildEnv()).out, "setpriv")) GTEST_SKIP() << "no setpriv";
  ASSERT_EQ(Updater(InstallArgs("Mine", "raw")).code, 0);
  const std::string inf = (base / "ztglobal.inf").string();
  RunSteps({
      {"install",
       InstallArgs("Q2", "raw"),
       11,
       {"No root access. Are you running as root?\n", "No admin access."},
       {},
       true},
      {"driver", {"installdrv", "-d", "d", "-f", inf}, 11, {"No root access. Are you running as root?\n"}, {}, true},
      {"delete present", {"delete", "-n", "Mine", "-t", "nimbraprint"}, 11, {"No root access."}, {}, true},
      {"delete absent direct",
       {"delete", "-n", "Gone", "-t", "directprint"},
       0,
       {"No printer to delete."},
       {"safe gaurd"},
       true},
      {"exists as the user", {"exists", "-n", "mine"}, 2, {"printer 'mine' exists\n"}, {}, true},
  });
}

TEST_F(E2E, SchedulerUnreachable) {
  const auto env = ChildEnv((base / "no-cupsd.sock").string());
  auto exists = Updater({"exists", "-n", "Q"}, false, install, env);
  EXPECT_EQ(exists.code, 12) << exists.out;
  EXPECT_TRUE(Contains(exists.out, "exists check failed for printer 'Q': EnumPrinters failed! Error ")) << exists.out;
  // An unreadable list counts as present, so the deletion is tried.
  auto del = Updater({"delete", "-n", "Q", "-t", "nimbraprint"}, false, install, env);
  EXPECT_EQ(del.code, 7) << del.out;
  EXPECT_TRUE(Contains(del.out, "Error deleting printer. Error: exit status 1\n")) << del.out;
}

TEST_F(E2E, CapsWaitsForTheQueue) {
  std::ostringstream out;
  updater::Updater u(utils::Tools(utils::DefaultLauncher(), wp::DefaultSpooler(), out));
  u.capsCheckPause = std::chrono::milliseconds(1);
  EXPECT_EQ(u.UpdatePrinterCapabilities("Never", "nimbraprint", (base / "caps.txt").string()), updater::ErrCapsFailed);
  const std::string o = out.str();
  size_t checks = 0;
  for (size_t at = o.find("Couldn't find printer Never"); at != std::string::npos;
       at = o.find("Couldn't find printer Never", at + 1))
    ++checks;
  EXPECT_EQ(checks, 4u);
  EXPECT_EQ(o.substr(o.size() - 51), "Printer doesn't exist. Failed to set capabilities.\n");
}

// Records what the updater asks of Windows' tools, and lets the stand-in carry it out.
class RecordingLauncher : public utils::Launcher {
 public:
  kit::Result<utils::Outcome> Launch(const utils::Invocation& inv) override {
    std::string line = inv.program;
    for (const auto& a : inv.args) line += "|" + a;
    calls.push_back(line);
    return utils::DefaultLauncher().Launch(inv);
  }
  std::vector<std::string> calls;
};

TEST_F(E2E, WindowsToolArgumentLists) {
  RecordingLauncher rec;
  std::ostringstream out;
  updater::Updater u(utils::Tools(rec, wp::DefaultSpooler(), out));
  const std::string url = InstallArgs("Q", "raw")[10];
  const std::string script = (base / "Windows/System32/Printing_Admin_Scripts/en-US/prncnfg.vbs").string();
  const std::string caps = (base / "caps.txt").string();
  struct Case {
    const char* name;
    std::function<updater::ErrCode()> run;
    updater::ErrCode want;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"IPP queue gets /x last",
       [&] {
         return u.InstallPrinter({.PrnName = "Q A", .DrvName = "raw", .ConType = "nimbraprint", .Connection = url});
       },
       updater::ErrNone,
       {"net|session", "rundll32.exe|printui.dll,PrintUIEntry|/if|/b|Q A|/n|Not Used|/m|raw|/r|" + url + "|/Y|/u|/q|/x",
        "cscript.exe|" + script + "|-t|-p|Q A|+rawonly"}},
      {"HTTP in capitals is no IPP URL",
       [&] {
         return u.InstallPrinter({.PrnName = "Q B",
                                  .DrvName = "raw",
                                  .ConType = "nimbraprint",
                                  .Connection = "HTTP" + url.substr(4),
                                  .KeepAdvFeat = true});
       },
       updater::ErrNone,
       {"net|session",
        "rundll32.exe|printui.dll,PrintUIEntry|/if|/b|Q B|/n|Not Used|/m|raw|/r|HTTP" + url.substr(4) + "|/Y|/u|/q"}},
      {"restore settings",
       [&] { return u.UpdatePrinterCapabilities("Q A", "nimbraprint", caps); },
       updater::ErrNone,
       {"rundll32.exe|printui.dll,PrintUIEntry|/q|/Sr|/n|Q A|/a|" + caps + "|p|h|i|r|g|u|d|c"}},
      {"make default",
       [&] { return u.SetPrinterAsDefault("Q A"); },
       updater::ErrNone,
       {"rundll32.exe|printui.dll,PrintUIEntry|/y|/n|Q A|/q"}},
      {"delete clears the queue first",
       [&] { return u.DeletePrinter({.PrnName = "Q A", .ConType = "nimbraprint"}); },
       updater::ErrNone,
       {"net|session", "rundll32|printui.dll,PrintUIEntry|/q|/Xs|/n|Q A|status|purge",
        "rundll32.exe|printui.dll,PrintUIEntry|/dl|/n|Q A|/q"}},
      {"driver",
       [&] { return u.InstallDriver({.DrvName = "Drv", .DrvFile = caps}); },
       updater::ErrNone,
       {"net|session", "rundll32.exe|printui.dll,PrintUIEntry|/ia|/m|Drv|/f|" + caps + "|/u|/q"}},
      {"samba: /x before /q, no administrator probe",
       [&] {
         return u.InstallPrinter({.PrnName = "S",
                                  .DrvName = "raw",
                                  .ConType = "serverprint",
                                  .Connection = "\\\\h\\q",
                                  .HostProtocol = "samba"});
       },
       updater::ErrPrnInstallFailed,
       {"rundll32.exe|printui.dll,PrintUIEntry|/if|/b|S|/n|Not Used|/m|raw|/r|\\\\h\\q|/Y|/u|/x|/q"}},
      {"server connection",
       [&] { return u.DeletePrinter({.PrnName = "Q B", .ConType = "serverprint"}); },
       updater::ErrNone,
       {"rundll32.exe|printui.dll,PrintUIEntry|/dn|/n|Q B|/q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.calls.clear();
    out.str("");
    EXPECT_EQ(c.run(), c.want) << out.str();
    EXPECT_EQ(rec.calls, c.calls) << out.str();
  }
}

TEST_F(E2E, SpoolerStandIn) {
  auto& api = wp::DefaultSpooler();
  auto none = wp::AllPrinters(api);
  ASSERT_FALSE(none.err) << none.err.Text();
  EXPECT_TRUE(none.value.empty());
  EXPECT_EQ(wp::DefaultPrinter(api).err.Text(),
            "GetDefaultPrinter failed! Error The system cannot find the file specified.");
  EXPECT_TRUE(wp::NiceOpenPrinter(api, "Nothing").err.Is(wp::SpoolerErrno(wp::ErrorInvalidPrinterName)));

  ASSERT_EQ(Updater(InstallArgs(kQueue, "raw")).code, 0);
  ASSERT_EQ(Updater(InstallArgs("Second", "raw")).code, 0);
  auto names = wp::AllPrinters(api);
  ASSERT_FALSE(names.err);
  std::sort(names.value.begin(), names.value.end());
  EXPECT_EQ(names.value, (std::vector<std::string>{kQueue, "Second"}));

  auto printer = wp::NiceOpenPrinter(api, kQueue);
  ASSERT_FALSE(printer.err) << printer.err.Text();
  auto info = printer.value.GetInfo();
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(info.value.PrinterName, kQueue);
  EXPECT_EQ(info.value.PortName, InstallArgs(kQueue, "raw")[10]);
  EXPECT_EQ(info.value.DriverName, "raw");
  EXPECT_EQ(info.value.Attributes & wp::PrinterAttributeLocal, wp::PrinterAttributeLocal);
  auto written = printer.value.Write("raw bytes\n");
  EXPECT_EQ(written.value, 10u) << written.err.Text();
  EXPECT_FALSE(printer.value.Close());
  EXPECT_TRUE(printer.value.Close());

  ASSERT_EQ(Updater({"default", "-n", "Second"}).code, 0);
  EXPECT_EQ(wp::DefaultPrinter(api).value, "Second");
}

}  // namespace
}  // namespace printerupdater::testing
