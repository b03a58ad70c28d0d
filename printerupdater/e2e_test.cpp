// zt-printer-updater as the client service runs it, against a private cupsd
// (CUPS_SERVER) and the IPP test printer standing for the loopback listener
// (TEST_PRINTER_PORT, its documents in TEST_PRINTER_OUT); started by e2e_test.sh.
#include <arpa/inet.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "build_paths.hpp"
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
    for (const auto& d : {install, noPorts}) fs::copy_file(build_paths::kUpdaterBin, d / "zt-printer-updater");
    fs::copy_file(build_paths::kPortTool, install / "zt-printer-ports");
    // Runs as nobody read these.
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it)
      fs::permissions(it->path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(base, fs::perms(0755));
    ::setenv("NIMBRA_STANDIN_DIR", standin.c_str(), 1);
    // In-process runs keep their per-user default where the children do.
    ::setenv("HOME", base.c_str(), 1);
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
    fs::remove_all(base / ".cups");
    if (!Env("CUPS_SERVERROOT").empty()) fs::remove(fs::path(Env("CUPS_SERVERROOT")) / "lpoptions");
  }

  static std::vector<std::string> ChildEnv(const std::string& cupsServer = Env("CUPS_SERVER")) {
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "CUPS_SERVER=" + cupsServer,
            "CUPS_SERVERROOT=" + Env("CUPS_SERVERROOT"), "NIMBRA_STANDIN_DIR=" + standin.string(),
            "HOME=" + base.string()};
  }

  // Queues "Office_1" ... "Office_<n>", among which the one asked for is looked up.
  static void MakeOfficeQueues(int n) {
    for (int i = 1; i <= n; ++i) {
      const std::string id = std::to_string(i);
      ASSERT_EQ(RunProgram("lpadmin", {"-p", "Office_" + id, "-D", "Office " + id, "-v", "file:///dev/null", "-E"},
                           ChildEnv())
                    .code,
                0);
    }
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

// A loopback TCP listener on a free port that keeps what its connections
// send; serve decides what each connection is answered.
class Listener {
 public:
  using Serve = std::function<void(int fd, std::string& kept)>;
  explicit Listener(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    task_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string kept;
        serve_(c, kept);
        ::close(c);
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(kept));
      }
    });
  }
  ~Listener() {
    task_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }
  // What the connections so far kept, waiting up to 20 s for the first.
  std::vector<std::string> Jobs() const {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mu_);
        if (!jobs_.empty()) return jobs_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  // Keeps every byte until the peer closes: a raw (socket) printer.
  static void Raw(int fd, std::string& kept) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) kept.append(buf, static_cast<size_t>(n));
  }

  // An LPD printer's receive-job (RFC 1179): "\2queue\n", then per file
  // "\2<count> cf..\n" (control) or "\3<count> df..\n" (data), its bytes and
  // a zero byte, each acknowledged with a zero byte. Keeps "queue=<queue>",
  // then "control=<control file>" and "data=<data file>" in the order received.
  static void Lpd(int fd, std::string& kept) {
    auto line = [&](std::string& out) {
      out.clear();
      for (char c; ::read(fd, &c, 1) == 1;) {
        if (c == '\n') return true;
        out += c;
      }
      return false;
    };
    auto ack = [&] { return ::write(fd, "\0", 1) == 1; };
    std::string l;
    if (!line(l) || l.empty() || l[0] != '\2') return;
    kept += "queue=" + l.substr(1) + "\n";
    ack();
    while (line(l)) {
      if (l.empty() || (l[0] != '\2' && l[0] != '\3')) return;
      const size_t count = std::stoul(l.substr(1));
      ack();
      std::string body(count + 1, '\0');
      size_t got = 0;
      while (got < body.size()) {
        ssize_t n = ::read(fd, body.data() + got, body.size() - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      body.pop_back();
      kept += (l[0] == '\2' ? "control=" : "data=") + body + "\n";
      ack();
    }
  }

 private:
  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> jobs_;
  std::jthread task_;
};

TEST_F(E2E, ProductQueueLifecycle) {
  const std::string inf = (base / "ztglobal.inf").string();
  RunSteps({
      {"absent", {"exists", "-n", kQueue}, 0, {"printer 'Library [Floor 2](Nimbra)' does not exist\n"}},
      {"driver", {"installdrv", "-d", "Zentrel Global PostScript", "-f", inf, "-t", "nimbraprint"}, 0, {}},
      {"install",
       InstallArgs(kQueue, "Zentrel Global PostScript"),
       0,
       {"Input arguments for installprn;\n", "Found printer " + kQueue + "\n"},
       // A CUPS queue spools raw as made: no script to look for, no Windows folder.
       {"failed", "advanced printing", "configuration script", "windows directry", "C:\\"}},
      {"present in other case",
       {"exists", "-n", Lower(kQueue)},
       2,
       {"Found printer " + kQueue,
        "Command exists failed. Error: A printer already exists with the given printer name.\n"}},
      // The queue is changed where it stands, which keeps its jobs; set so
      // already, it is left alone.
      {"install again keeps the queue",
       InstallArgs(kQueue, "Zentrel Global PostScript"),
       0,
       {"A printer already exists with the same name. Changing it in place.\n", "is set so already\n"},
       {"Deleted printer", "delete"}},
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
  const std::string listener = "ipp://127.0.0.1:" + Env("TEST_PRINTER_PORT") + "/ipp/localhost_9164/" + Hex(kQueue) +
                               "/printers/Library";
  // One Print-Job with a Content-Length, which the listener streams on.
  EXPECT_TRUE(Contains(device.out, listener + "?version=1.0\n")) << device.out;
  // A queue an earlier release made without the option is given it in place.
  ASSERT_EQ(RunProgram("lpadmin", {"-p", queue, "-v", listener}, ChildEnv()).code, 0);
  r = Updater(InstallArgs(kQueue, "everywhere"));
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Changing it in place")) << r.out;
  device = RunProgram("lpstat", {"-v", queue}, ChildEnv());
  EXPECT_TRUE(Contains(device.out, listener + "?version=1.0\n")) << device.out;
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

// An IPP Everywhere queue has its driver when the install returns, even from
// a printer slow to describe itself: nothing of the scheduler goes on with
// the queue afterwards that a change or deletion right after could race.
TEST_F(E2E, EverywhereQueueIsCompleteWhenTheInstallReturns) {
  const pid_t printer = static_cast<pid_t>(std::atoi(Env("TEST_PRINTER_PID").c_str()));
  ASSERT_GT(printer, 0) << "needs TEST_PRINTER_PID";
  const std::string queue = wp::standin::QueueName(kQueue);
  auto model = [&] { return RunProgram("lpoptions", {"-p", queue}, ChildEnv()).out; };
  ASSERT_EQ(::kill(printer, SIGSTOP), 0);
  // The printer goes on whatever this test asserts.
  auto resume =
      std::unique_ptr<const pid_t, void (*)(const pid_t*)>(&printer, [](const pid_t* p) { ::kill(*p, SIGCONT); });
  std::mutex mu;
  bool returned = false;
  Ran r;
  std::thread install([&] {
    auto got = Updater(InstallArgs(kQueue, "everywhere"));
    std::lock_guard lock(mu);
    r = got;
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    std::lock_guard lock(mu);
    if (returned) {
      EXPECT_TRUE(Contains(model(), "IPP Everywhere")) << "returned with the driver still to come:\n" << r.out;
    }
  }
  resume.reset();
  install.join();
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Contains(model(), "IPP Everywhere"));
}

TEST_F(E2E, NamesThatLookLikeOptionsStayNames) {
  auto keep = Updater(InstallArgs("Keep", "raw"));
  ASSERT_EQ(keep.code, 0) << keep.out;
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
        "Error installing server printer. Error: printer not found, unaccessible or server unavailable\n"},
       // CUPS's cause, not a Windows one.
       {"RPC server", "printer name is invalid"}},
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
      {"again: the queue and its port stay",
       {"installprn", "-n", "Local 1", "-d", drv, "-t", "directprint", "-c", "y", "-r", "local"},
       0,
       {"A printer already exists with the same name. Changing it in place.\n",
        "Found existing port with exact same settings. No need to install.\n", "Found printer Local 1\n"},
       {"Deleted printer"}},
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

TEST_F(E2E, DirectAndSambaQueuesThroughCUPSBackEnds) {
  const std::string drv = "Zentrel Global PostScript";
  ASSERT_EQ(Updater({"installdrv", "-d", drv, "-f", (base / "ztglobal.inf").string()}).code, 0);
  Listener raw(Listener::Raw), lpd(Listener::Lpd);
  ASSERT_NE(raw.Port(), 0);
  ASSERT_NE(lpd.Port(), 0);
  const std::string rawPort = std::to_string(raw.Port()), lpdPort = std::to_string(lpd.Port());
  RunSteps({
      {"raw",
       {"installprn", "-n", "Raw Desk", "-d", drv, "-t", "directprint", "-c", "x", "-r", "raw", "-h", "127.0.0.1", "-p",
        rawPort},
       0,
       {"Found printer Raw Desk\n"}},
      {"lpr",
       {"installprn", "-n", "Lpr Desk", "-d", drv, "-t", "directprint", "-c", "x", "-r", "lpr", "-h", "127.0.0.1", "-p",
        lpdPort, "-q", "tray2"},
       0,
       {"Found printer Lpr Desk\n"}},
      {"samba",
       {"installprn", "-n", "Samba Desk", "-d", drv, "-t", "serverprint", "-r", "samba", "-c", "\\\\127.0.0.1\\prn"},
       0,
       {"Installing samba server queue 'Samba Desk'\n", "Found printer Samba Desk\n"}},
  });
  struct Device {
    std::string queue, uri;
  };
  for (const auto& d :
       {Device{"Raw_Desk", "socket://127.0.0.1:" + rawPort},
        Device{"Lpr_Desk", "lpd://127.0.0.1:" + lpdPort + "/tray2"}, Device{"Samba_Desk", "smb://127.0.0.1/prn"}}) {
    SCOPED_TRACE(d.queue);
    EXPECT_EQ(RunProgram("lpstat", {"-v", d.queue}, ChildEnv()).out, "device for " + d.queue + ": " + d.uri + "\n");
  }

  const std::string doc = "%!PS\n% raw bytes \x01\x02\xff, kept as they are\n";
  std::ofstream(base / "doc.ps", std::ios::binary) << doc;
  for (const char* q : {"Raw_Desk", "Lpr_Desk"}) {
    auto lp = RunProgram("lp", {"-d", q, "-o", "raw", (base / "doc.ps").string()}, ChildEnv());
    ASSERT_EQ(lp.code, 0) << lp.out;
  }
  auto rawJobs = raw.Jobs();
  ASSERT_EQ(rawJobs.size(), 1u);
  EXPECT_EQ(rawJobs[0], doc);
  auto lpdJobs = lpd.Jobs();
  ASSERT_EQ(lpdJobs.size(), 1u);
  EXPECT_EQ(lpdJobs[0].rfind("queue=tray2\n", 0), 0u) << lpdJobs[0];
  EXPECT_TRUE(Contains(lpdJobs[0], "data=" + doc + "\n")) << lpdJobs[0];
  EXPECT_TRUE(Contains(lpdJobs[0], "\nProot\n")) << "the control file names the job's owner:\n" << lpdJobs[0];
}

TEST_F(E2E, SambaQueueDeliversToSmbd) {
  if (Env("SMB_PORT").empty()) GTEST_SKIP() << "no private smbd (e2e_test.sh starts one where smbd is installed)";
  RunSteps(
      {{"samba",
        {"installprn", "-n", "Samba Desk", "-d", "raw", "-t", "serverprint", "-r", "samba", "-c", "\\\\127.0.0.1\\prn"},
        0,
        {"Found printer Samba Desk\n"}}});
  // The server's port and guest credentials go into the device URI, as a
  // CUPS administrator gives a samba queue its account.
  auto uri = RunProgram("lpstat", {"-v", "Samba_Desk"}, ChildEnv());
  ASSERT_EQ(uri.out, "device for Samba_Desk: smb://127.0.0.1/prn\n");
  ASSERT_EQ(RunProgram("lpadmin", {"-p", "Samba_Desk", "-v", "smb://guest:guest@127.0.0.1:" + Env("SMB_PORT") + "/prn"},
                       ChildEnv())
                .code,
            0);
  const std::string doc = "%!PS\n% to the samba share \x01\xfe\n";
  std::ofstream(base / "smb-doc.ps", std::ios::binary) << doc;
  auto lp = RunProgram("lp", {"-d", "Samba_Desk", "-o", "raw", (base / "smb-doc.ps").string()}, ChildEnv());
  ASSERT_EQ(lp.code, 0) << lp.out;
  std::string got;
  // Read until the copy into the share's output folder is complete.
  for (int i = 0; i < 400 && got != doc; ++i) {
    for (const auto& f : fs::directory_iterator(Env("SMB_OUT"))) {
      std::ifstream in(f.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      got = text.str();
    }
    if (got != doc) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(got, doc);
}

TEST_F(E2E, DefaultIsTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as other users";
  if (!Contains(RunProgram("setpriv", {"--version"}, ChildEnv()).out, "setpriv")) GTEST_SKIP() << "no setpriv";
  ASSERT_EQ(Updater(InstallArgs("Desk A", "raw")).code, 0);
  ASSERT_EQ(Updater(InstallArgs("Desk B", "raw")).code, 0);
  struct User {
    const char* name;
    int uid;
    fs::path home;
  };
  const User nobody{"nobody", 65534, base / "home-nobody"}, daemon{"daemon", 1, base / "home-daemon"};
  for (const auto& u : {nobody, daemon}) {
    fs::remove_all(u.home);
    fs::create_directories(u.home);
    ASSERT_EQ(::chown(u.home.c_str(), static_cast<uid_t>(u.uid), static_cast<gid_t>(u.uid)), 0);
  }
  auto as = [&](const User& u, const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> env = ChildEnv();
    env.back() = "HOME=" + u.home.string();
    std::vector<std::string> wrapped{"--reuid=" + std::to_string(u.uid), "--regid=" + std::to_string(u.uid),
                                     "--clear-groups", program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return RunProgram("setpriv", wrapped, env);
  };
  const std::string bin = (install / "zt-printer-updater").string();

  // The scheduler's default needs an administrator under the stock policy.
  EXPECT_TRUE(Contains(as(nobody, "lpadmin", {"-d", "Desk_A"}).out, "Forbidden"));

  auto set = as(nobody, bin, {"default", "-n", "Desk A"});
  EXPECT_EQ(set.code, 0) << set.out;
  EXPECT_TRUE(Contains(set.out, "Successfully set the default printer to Desk A\n")) << set.out;
  EXPECT_TRUE(fs::exists(nobody.home / ".cups/lpoptions"));
  EXPECT_EQ(as(nobody, "lpstat", {"-d"}).out, "system default destination: Desk_A\n");
  EXPECT_EQ(as(daemon, "lpstat", {"-d"}).out, "no system default destination\n");

  auto other = as(daemon, bin, {"default", "-n", "desk b"});
  EXPECT_EQ(other.code, 13) << "the name read back is \"Desk B\": " << other.out;
  other = as(daemon, bin, {"default", "-n", "Desk B"});
  EXPECT_EQ(other.code, 0) << other.out;
  EXPECT_EQ(as(daemon, "lpstat", {"-d"}).out, "system default destination: Desk_B\n");
  EXPECT_EQ(as(nobody, "lpstat", {"-d"}).out, "system default destination: Desk_A\n") << "unchanged by another user";
  EXPECT_EQ(RunProgram("lpstat", {"-d"}, ChildEnv()).out, "no system default destination\n")
      << "the scheduler's default is left alone";
}

TEST_F(E2E, QueueNamesPeopleCanType) {
  const std::string office = "Office [Floor 1](Nimbra)", queue = "Office_[Floor_1](Nimbra)";
  RunSteps({{"install", InstallArgs(office, "raw"), 0, {"Found printer " + office + "\n"}}});
  EXPECT_EQ(RunProgram("lpstat", {"-e"}, ChildEnv()).out, queue + "\n");
  EXPECT_TRUE(Contains(RunProgram("lpstat", {"-l", "-p", queue}, ChildEnv()).out, "Description: " + office + "\n"));
  std::ofstream(base / "doc.txt") << "typed by hand\n";
  auto lp = RunProgram("lp", {"-d", queue, "-o", "raw", (base / "doc.txt").string()}, ChildEnv());
  EXPECT_EQ(lp.code, 0) << lp.out;
  EXPECT_TRUE(Contains(lp.out, "request id is " + queue + "-")) << lp.out;
  (void)RunProgram("cancel", {"-a", queue}, ChildEnv());

  const std::string tooLong(300, 'x');
  RunSteps({
      {"exists", {"exists", "-n", office}, 2, {"printer '" + office + "' exists\n"}},
      {"a second name for the same queue",
       InstallArgs(queue, "raw"),
       5,
       {"the queue name " + queue + " is taken by the printer \"" + office + "\"", "Printer installation failed."}},
      {"too long",
       InstallArgs(tooLong, "raw"),
       5,
       {"the printer name is 300 bytes long; a CUPS queue name takes at most 127 bytes"}},
      {"not UTF-8", InstallArgs("Office \xff", "raw"), 5, {"the printer name is not valid UTF-8"}},
      {"the queue is still there", {"exists", "-n", office}, 2, {}},
      {"delete", {"delete", "-n", office, "-t", "nimbraprint"}, 0, {"Deleted printer " + office + "\n"}},
  });
  EXPECT_EQ(RunProgram("lpstat", {"-e"}, ChildEnv()).out, "") << "refused names made no queue";

  // A queue named as before blanks became "_" is still found by its name.
  ASSERT_EQ(
      RunProgram("lpadmin", {"-p", "Desk%20Old", "-D", "Desk Old", "-v", "file:///dev/null", "-E"}, ChildEnv()).code,
      0);
  RunSteps({
      {"legacy exists", {"exists", "-n", "desk old"}, 2, {"Found printer Desk Old\n"}},
      {"legacy delete", {"delete", "-n", "Desk Old", "-t", "nimbraprint"}, 0, {"Deleted printer Desk Old\n"}},
  });
  EXPECT_EQ(RunProgram("lpstat", {"-e"}, ChildEnv()).out, "");
}

// The scheduler's access_log (every request, here) up to and including the
// line of a request of our own: cupsd writes a request's line once it has
// answered it, one request after another, so every request answered before
// ours is in the log by then.
std::string AccessLogThroughNow() {
  static int marks = 0;
  const std::string tag = "/printers/log-mark-" + std::to_string(++marks) + " ";
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               ("ipp://localhost" + tag.substr(0, tag.size() - 1)).c_str());
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, tag.substr(0, tag.size() - 1).c_str()));
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
    std::ifstream in(Env("CUPS_ACCESS_LOG"));
    std::string all((std::istreambuf_iterator<char>(in)), {});
    if (auto at = all.find(tag); at != std::string::npos) return all.substr(0, all.find('\n', at) + 1);
    if (std::chrono::steady_clock::now() > end) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// An existence check asks the scheduler for the one queue, however many it
// holds; only a name beyond ASCII that the scheduler's own lookup misses
// (it folds ASCII letters alone) is looked for in the list.
TEST_F(E2E, ExistsAsksForTheOneQueue) {
  if (Env("CUPS_ACCESS_LOG").empty()) GTEST_SKIP() << "needs the scheduler's access_log";
  ASSERT_NO_FATAL_FAILURE(MakeOfficeQueues(40));
  // A queue made for a name beyond ASCII, as the updater makes one.
  const std::string buero = "B\u00fcro S\u00fcd";
  ASSERT_EQ(
      RunProgram("lpadmin", {"-p", "B\u00fcro_S\u00fcd", "-D", buero, "-v", "file:///dev/null", "-E"}, ChildEnv()).code,
      0);
  struct Case {
    const char* name;
    std::string printer;
    int64_t code;
    std::string shows;
    size_t requests;  // at most
    bool listed;
  };
  const Case cases[] = {
      {"present", "Office 7", 2, "Found printer Office 7\n", 1, false},
      {"another letter case", "OFFICE 7", 2, "Found printer Office 7\n", 1, false},
      {"absent", "Nowhere", 0, "Couldn't find printer Nowhere\n", 1, false},
      // Its name and the form queues had before blanks became "_".
      {"absent, with a blank", "Nowhere Else", 0, "Couldn't find printer Nowhere Else\n", 2, false},
      {"beyond ASCII in another case", "B\u00dcRO S\u00dcD", 2, "Found printer " + buero + "\n", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = AccessLogThroughNow().size();
    auto r = Updater({"exists", "-n", c.printer});
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_TRUE(Contains(r.out, c.shows)) << r.out;
    const std::string log = AccessLogThroughNow().substr(mark);
    // Less the line of the mark itself.
    const auto requests = static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) - 1;
    EXPECT_GE(requests, 1u) << log;
    EXPECT_LE(requests, c.requests) << log;
    EXPECT_EQ(Contains(log, "CUPS-Get-Printers"), c.listed) << log;
  }
}

// Making a product queue among many asks for that one queue: the check before,
// the printing tool's own choice of the queue name (which takes the check's
// answer), lpadmin and the check after; nothing lists the queues, also when
// the queue is there already.
TEST_F(E2E, InstallAsksForTheOneQueue) {
  if (Env("CUPS_ACCESS_LOG").empty()) GTEST_SKIP() << "needs the scheduler's access_log";
  ASSERT_NO_FATAL_FAILURE(MakeOfficeQueues(40));
  struct Case {
    const char* name;
    std::string shows;
    size_t requests;  // at most
  };
  const Case cases[] = {
      // Two forms of the absent name, lpadmin's three (its change twice: the
      // stock policy has it authenticate), one to confirm.
      {"new", "Couldn't find printer Desk Left\n", 7},
      // The check, the tool's reading of the queue and of its PPD (two), one
      // to confirm; the queue is set so already, so lpadmin does not run.
      {"in place", "A printer already exists with the same name. Changing it in place.\n", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = AccessLogThroughNow().size();
    auto r = Updater(InstallArgs("Desk Left", "raw"));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, c.shows)) << r.out;
    const std::string log = AccessLogThroughNow().substr(mark);
    const auto requests = static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) - 1;
    EXPECT_LE(requests, c.requests) << log;
    EXPECT_FALSE(Contains(log, "CUPS-Get-Printers")) << log;
  }
}

TEST_F(E2E, SchedulerUnreachable) {
  // A socket file that nobody listens on: a scheduler that ended.
  const fs::path dead = base / "dead-cupsd.sock";
  fs::remove(dead);
  {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, dead.c_str(), sizeof a.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  struct Case {
    const char* name;
    std::string server;
    std::string cause;
  };
  const Case cases[] = {
      {"no scheduler ever started", (base / "no-cupsd.sock").string(), "No such file or directory"},
      {"a scheduler that ended", dead.string(), "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = ChildEnv(c.server);
    const std::string unreachable =
        "the CUPS scheduler at " + c.server + " is not running or not reachable: " + c.cause;
    struct Run {
      std::vector<std::string> args;
      int64_t code;
      std::vector<std::string> shows;
    };
    const Run runs[] = {
        {{"exists", "-n", "Q"},
         12,
         {"exists check failed for printer 'Q': OpenPrinter failed! Error " + unreachable + "\n"}},
        {InstallArgs("Q", "raw"),
         5,
         {"PrintUIEntry: no queue can be made for \"Q\": " + unreachable + "\n",
          "Error installing printer. Error: exit status 1\n", "Printer installation failed."}},
        // An unreadable list counts as present, so the deletion is tried.
        {{"delete", "-n", "Q", "-t", "nimbraprint"},
         7,
         {"PrintUIEntry: " + unreachable + "\n", "Error deleting printer. Error: exit status 1\n"}},
        {{"default", "-n", "Q"}, 13, {"PrintUIEntry: " + unreachable + "\n", "Failed to set the default printer."}},
    };
    for (const auto& run : runs) {
      SCOPED_TRACE(run.args[0]);
      auto r = Updater(run.args, false, install, env);
      EXPECT_EQ(r.code, run.code) << r.out;
      for (const auto& part : run.shows)
        EXPECT_TRUE(Contains(r.out, part)) << "missing: " << part << "\nin:\n" << r.out;
      for (const char* windows : {"RPC server", "printer name is invalid", "Windows", "C:\\"})
        EXPECT_FALSE(Contains(r.out, windows)) << r.out;
    }
  }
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
  // The raw-spooling step as Windows takes it.
  u.rawSpoolingByScript = true;
  u.windowsDir = [] { return (base / "Windows").string(); };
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
      {"a CUPS queue spools raw as made: no script runs",
       [&] {
         u.rawSpoolingByScript = updater::QueuesNeedRawSpoolingScript();
         auto code =
             u.InstallPrinter({.PrnName = "Q C", .DrvName = "raw", .ConType = "nimbraprint", .Connection = url});
         u.rawSpoolingByScript = true;
         return code;
       },
       updater::ErrNone,
       {"net|session",
        "rundll32.exe|printui.dll,PrintUIEntry|/if|/b|Q C|/n|Not Used|/m|raw|/r|" + url + "|/Y|/u|/q|/x"}},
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
       updater::ErrNone,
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
  // CUPS's causes, with the Windows errors they stand for as their identity.
  auto noDefault = wp::DefaultPrinter(api);
  EXPECT_EQ(noDefault.err.Text(), "GetDefaultPrinter failed! Error CUPS: No default destination.");
  uint32_t size = 0;
  EXPECT_EQ(wp::SpoolerErrorCode(api.GetDefaultPrinter(nullptr, &size)), wp::ErrorFileNotFound);
  auto nothing = wp::NiceOpenPrinter(api, "Nothing");
  EXPECT_TRUE(nothing.err.Is(wp::SpoolerErrno(wp::ErrorInvalidPrinterName)));
  EXPECT_EQ(nothing.err.Text(), "no CUPS queue holds the printer \"Nothing\"");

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
