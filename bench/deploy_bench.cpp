// Printer deployment against a private cupsd with the real printer updater:
// the first deployment of N printers and a run with nothing changed, beside N
// lpadmin calls that make the same queues, each with its time and the
// scheduler's requests (its access_log). Started without arguments it runs
// deploy_bench.sh, which starts the scheduler and runs this program again as
// the rig.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "client/config/config.hpp"
#include "client/deployservice/deployservice.hpp"
#include "client/drivers/drivers.hpp"
#include "client/printerinstaller/installer.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/log/log.hpp"
#include "kit/osutils/process.hpp"
#include "kit/ztlog/ztlog.hpp"
#include "testing/deploytest/deploytest.hpp"
#include "testing/fakeucs/clientoptions.hpp"
#include "testing/fakeucs/fakeucs.hpp"
#include "testing/printserver/printserver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace client;

// The exit status leaves only through code, so a caller that passes no pointer gets the output
// whether or not the command succeeded. The limit of 120 s holds for each command, not for a
// series.
std::string run(const std::string& program, const std::vector<std::string>& args, int64_t* code = nullptr) {
  kit::osutils::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  auto r = kit::osutils::RunProcess(kit::Context::Background(), spec, 120s);
  if (code) *code = r.value.exitCode;
  return r.value.output;
}

// Deletes each queue that lpstat -e lists, one name a line, whoever made it, so the environment
// must point the CUPS tools at a scheduler whose queues may be lost.
void removeAllQueues() {
  std::istringstream queues(run("lpstat", {"-e"}));
  for (std::string q; std::getline(queues, q);)
    if (!q.empty()) run("lpadmin", {"-x", q});
}

// Requests in the scheduler's access_log, one a line.
size_t requests() {
  // CUPS_ACCESS_LOG must be set. The count covers the log from its start, so only the difference
  // of two readings says what one step cost.
  std::ifstream in(std::getenv("CUPS_ACCESS_LOG"));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// measure fills this by position, so the order of the fields matters.
struct Figure {
  double seconds = 0;
  size_t requests = 0;
  bool ok = true;
};

template <class F>
Figure measure(F&& f) {
  // Both readings of the log lie outside the timed span: this one before the clock starts, the
  // other after the elapsed time is stored. A long log therefore doesn't add to the seconds.
  const size_t before = requests();
  auto start = std::chrono::steady_clock::now();
  bool ok = f();
  Figure out{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0, ok};
  out.requests = requests() - before;
  return out;
}

// The deployment's collaborators as the client service wires them, with a
// user context service that runs the updater as this process's user.
class Rig {
 public:
  Rig(const std::string& updater, int printers) : fake_(runningCommands()) {
    auto s = testing_printserver::PrintServer::Start();
    if (s.err) std::fprintf(stderr, "deploy_bench: no print server: %s\n", s.err.Text().c_str());
    server_ = std::move(s.value);
    // Needs the print server's URL, so the server has to be started first.
    cfg_ = std::make_unique<testing_deploytest::ConfigScope>(server_->BaseURL());
    ucs_ = usercontextservice::InitialiseCustom(testing_fakeucs::FastClientOptions(fake_, 60s));
    fs::create_directories(data_.Join("drivers"));
    (void)testing_deploytest::WriteZip(data_.Join("drivers/Zentrel-Global-PostScript-Win.zip"),
                                       {{"ztglobal.inf", "[Version]\n"}, {"amd64/ztglobal.ppd", "*PPD-Adobe"}});
    // This setting, like the installer options below, is process-wide and outlives the object
    // unless the destructor replaces it.
    drivers::SetDataDir(data_.Path());
    auto made = nimbra::NewService(nimbra::ServiceOptions{});
    service_ = std::shared_ptr<nimbra::Service>(std::move(made.value));

    printerinstaller::Options io;
    io.product = std::make_shared<printerinstaller::NimbraPrinterInstaller>(service_, true);
    io.ucs = ucs_;
    // Captures the path by value, because the callback is kept after the constructor's reference
    // parameter is gone.
    io.updaterPath = [updater] { return kit::Result<std::string>(updater); };
    io.listenerQueues = printerinstaller::EndRefusedJobsOnListenerQueues;
    printerinstaller::InitialiseCustom(std::move(io));

    // The service, the user context client and the bus are the same ones the installer options and
    // the wiring use. The publishing callback holds this, so a Rig must stay at its address while
    // deploy_ lives.
    deployservice::Collaborators c{std::make_shared<printerinstaller::defaultPrinterInstaller>(),
                                   service_,
                                   drivers::ExtractZip,
                                   event::NewQueue(deployservice::EventQueueCapacity),
                                   [this](std::any e) { bus_.Publish(std::move(e)); },
                                   std::make_shared<printerinstaller::InstallationStatuses>(),
                                   ucs_};
    deployservice::EventWiring w;
    w.registerListener = [this](event::QueuePtr q) { bus_.RegisterListener(std::move(q)); };
    // From here the wiring is inert: login changes are never reported, and there are no waiting
    // jobs to cancel, fail or count.
    w.addLoginChangeEventListener = [](event::QueuePtr) {};
    w.startListeningForLoginChanges = [](kit::Duration) {};
    w.setCredentialsOnWaitingJobs = [](const std::string&, const std::string&, const std::string&) {};
    w.cancelWaitingJob = [](const std::string&) { return false; };
    w.failWaitingJob = [](const std::string&, const std::string&) { return false; };
    w.waitingJobCount = [] { return size_t{0}; };
    deploy_ = std::make_unique<deployservice::DeployService>(std::move(c), data_.Path(), std::move(w));
    bus_.RegisterListener(outcomes_);

    // N printers, the last of them the pull-print queue that becomes the default.
    nlohmann::json list = nlohmann::json::array();
    // Starts at 1 to leave room for the pull-print queue: with printers = 10 this adds Office 1 to
    // Office 9, and the entry after the loop is the tenth.
    for (int i = 1; i < printers; ++i)
      list.push_back({{"name", "Office " + std::to_string(i)}, {"description", "Floor 1"}, {"authMode", "per-job"}});
    list.push_back({{"name", "QorvMe Pull"}, {"description", "Hall"}, {"authMode", "standalone-none"}});
    server_->SetPrinters(testing_printserver::Ok(kit::jsonutil::Text(list), "application/json"));
  }
  // The deployment service goes first, while the bus and the installer options it was built with
  // still exist. Only then are the process-wide settings replaced.
  ~Rig() {
    deploy_.reset();
    printerinstaller::InitialiseCustom({});
    drivers::SetDataDir("data");
  }

  bool Deploy() {
    if (kit::Error err = deploy_->ExecuteDeployment()) {
      std::fprintf(stderr, "deploy_bench: the deployment failed: %s\n", err.Text().c_str());
      return false;
    }
    return true;
  }
  size_t Saved() const { return fake_.Printers().size(); }

 private:
  // Static because it runs in the initializer list, before the other members that follow fake_
  // exist.
  static testing_fakeucs::Options runningCommands() {
    testing_fakeucs::Options o;
    o.runCommands = true;
    return o;
  }

  // Members are destroyed in reverse order, so the directory outlives all that was built on it,
  // and the configuration scope ends before the server whose URL it holds.
  testing_deploytest::TempDir data_;
  testing_fakeucs::FakeUCS fake_;
  std::unique_ptr<testing_printserver::PrintServer> server_;
  std::unique_ptr<testing_deploytest::ConfigScope> cfg_;
  std::shared_ptr<usercontextservice::DefaultUserContextService> ucs_;
  std::shared_ptr<nimbra::Service> service_;
  event::Bus bus_;
  // Takes the run's outcome events, which nobody reads here.
  event::QueuePtr outcomes_ = event::NewQueue();
  std::unique_ptr<deployservice::DeployService> deploy_;
};

// The queues of N printers made with lpadmin alone, as the updater makes them:
// an IPP device on the listener, the recorded port and driver, abort-job.
Figure lpadminCalls(int n) {
  return measure([n] {
    for (int i = 1; i <= n; ++i) {
      const std::string name = "lpadmin-" + std::to_string(i);
      int64_t code = -1;
      run("lpadmin",
          {"-p", name, "-D", name, "-v", "ipp://127.0.0.1:9/ipp/x/" + name, "-o",
           "windows-port-default=\"http://127.0.0.1:9/ipp/x/" + name + "\"", "-o",
           "windows-driver-default=\"Zentrel Global PostScript\"", "-o", "printer-error-policy=abort-job", "-E"},
          &code);
      // The first failure ends the series, so a figure marked FAILED may cover fewer than n
      // queues.
      if (code != 0) return false;
    }
    return true;
  });
}

void print(const char* what, int n, const Figure& f) {
  // Per-printer values are plain averages: 2 s and 400 requests for n = 50 print as 40.0
  // ms/printer and 8.0 requests/printer.
  std::printf("  %-34s %8.3f s  %7.1f ms/printer  %6zu requests  %5.1f requests/printer%s\n", what, f.seconds,
              f.seconds * 1000 / n, f.requests, static_cast<double>(f.requests) / n, f.ok ? "" : "  FAILED");
}

int rig(const std::string& updater) {
  kit::log::Default()->SetLevel(kit::log::ErrorLevel);
  kit::ztlog::Default().SetLevel(kit::ztlog::ERROR);
  const char* sizes = std::getenv("BENCH_PRINTERS");
  // Sizes are separated by white space, and reading stops at the first word that isn't a number:
  // "10 x 50" runs only 10. An empty variable counts as unset.
  std::istringstream in(sizes && *sizes ? sizes : "10 50 200");
  bool ok = true;
  for (int n; in >> n;) {
    removeAllQueues();
    std::printf("deploy_bench: %d printers\n", n);
    {
      Rig r(updater, n);
      // Success also requires that the user context service holds all n printers, so a deployment
      // that reports no error but saves fewer still fails.
      Figure first = measure([&] { return r.Deploy() && r.Saved() == static_cast<size_t>(n); });
      print("first deployment", n, first);
      // Uses the same Rig, since the state left by the first run is what makes this one find
      // nothing to change.
      Figure again = measure([&] { return r.Deploy(); });
      print("start with nothing changed", n, again);
      ok = ok && first.ok && again.ok;
    }
    // Gives the lpadmin calls the same empty scheduler that the first deployment had.
    removeAllQueues();
    Figure lp = lpadminCalls(n);
    print("lpadmin calls, one a printer", n, lp);
    ok = ok && lp.ok;
    std::fflush(stdout);
  }
  removeAllQueues();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // An optional argument after --rig replaces the built-in updater path.
  if (argc > 1 && std::string(argv[1]) == "--rig") return rig(argc > 2 ? argv[2] : build_paths::kUpdater);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string cmd = std::string("'") + build_paths::kScript + "' '" + self + "' '" + build_paths::kUpdater + "'";
  int rc = std::system(cmd.c_str());
  // system returns a wait status, not an exit code: a script that exits with 1 yields 256, which
  // WEXITSTATUS turns back into 1.
  return rc == -1 ? 1 : WEXITSTATUS(rc);
}
