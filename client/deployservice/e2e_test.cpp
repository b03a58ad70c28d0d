// Deployment runs with the real zt-printer-updater against a private cupsd
// (CUPS_SERVER), started by e2e_test.sh.
#include <cups/cups.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "build_paths.hpp"
#include "client/deployservice/fixture_test.hpp"
#include "client/ippprint/options.hpp"
#include "client/printerinstaller/installer.hpp"
#include "kit/osutils/process.hpp"

extern char** environ;

namespace client::deployservice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOffice = "Office [Floor 1](Nimbra)";
const std::string kPull = "QorvMe Pull [Hall](Nimbra)";

std::string run(const fs::path& program, const std::vector<std::string>& args, int64_t* code = nullptr) {
  kit::osutils::ProcessSpec spec;
  spec.program = program.string();
  spec.args = args;
  auto r = kit::osutils::RunProcess(kit::Context::Background(), spec, std::chrono::seconds(30));
  if (code) *code = r.value.exitCode;
  return r.value.output;
}

class RealUpdaterTest : public testrig::Rig {
 protected:
  static inline fs::path base;

  static void SetUpTestSuite() {
    base = fs::temp_directory_path() / ("deploy-e2e-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "bin");
    fs::create_directories(base / "logged");
    fs::create_directories(base / "standin");
    fs::create_directories(base / "Windows/System32/Printing_Admin_Scripts/en-US");
    std::ofstream(base / "Windows/System32/Printing_Admin_Scripts/en-US/prncnfg.vbs") << "' printing admin script\n";
    fs::copy_file(build_paths::kUpdaterBin, base / "bin/zt-printer-updater");
    fs::copy_file(build_paths::kPortTool, base / "bin/zt-printer-ports");
    // The real updater, each run's arguments logged first.
    {
      std::ofstream w(base / "logged/zt-printer-updater");
      w << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" << (base / "logged/runs.log").string() << "'\nexec '"
        << (base / "bin/zt-printer-updater").string() << "' \"$@\"\n";
    }
    fs::permissions(base / "logged/zt-printer-updater", fs::perms(0755));
    ::setenv("NIMBRA_STANDIN_DIR", (base / "standin").c_str(), 1);
    ::setenv("windir", (base / "Windows").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(base); }

  void SetUp() override {
    const char* cups = std::getenv("CUPS_SERVER");
    if (!cups || !*cups) GTEST_SKIP() << "needs the private cupsd of e2e_test.sh";
    // Every test starts without queues.
    std::istringstream queues(run("lpstat", {"-e"}));
    for (std::string q; std::getline(queues, q);)
      if (!q.empty()) run("lpadmin", {"-x", q});
    fs::remove(base / "logged/runs.log");
    updaterBin = (base / "logged/zt-printer-updater").string();
    mendQueues = true;
    Rig::SetUp();
  }

  int64_t exists(const std::string& name) {
    int64_t code = -1;
    run(base / "bin/zt-printer-updater", {"exists", "-n", name}, &code);
    return code;
  }

  // The updater runs so far whose arguments begin with these words.
  static size_t runsOf(const std::string& prefix) {
    std::ifstream in(base / "logged/runs.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  // This process's environment with CUPS_SERVER replaced.
  static std::vector<std::string> envWithScheduler(const std::string& server) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("CUPS_SERVER=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("CUPS_SERVER=" + server);
    return env;
  }

  // The CUPS queue that holds a printer's Windows name (its printer-info).
  static std::string queueOf(const std::string& name) {
    std::istringstream queues(run("lpstat", {"-e"}));
    for (std::string q; std::getline(queues, q);) {
      if (run("lpstat", {"-l", "-p", q}).find("Description: " + name + "\n") != std::string::npos) return q;
    }
    return "";
  }

  // The Office queue of a first deployment, stopped, with one job waiting in it.
  std::string officeWithAWaitingJob() {
    offer({{"Office", "Floor 1", "per-job"}});
    EXPECT_FALSE(deploy->ExecuteDeployment());
    const std::string queue = queueOf(kOffice);
    if (queue.empty()) return queue;
    run("cupsdisable", {queue});
    std::ofstream(base / "job.txt") << "pending job\n";
    int64_t code = -1;
    run("lp", {"-d", queue, (base / "job.txt").string()}, &code);
    EXPECT_EQ(code, 0);
    return queue;
  }
};

TEST_F(RealUpdaterTest, InstallReplaceRestoreAndDefault) {
  offer({{"Office", "Floor 1", "per-job"}, {"QorvMe Pull", "Hall", "standalone-none"}});
  testing_logcapture::LogCapture logs;
  ASSERT_FALSE(deploy->ExecuteDeployment());
  EXPECT_EQ(exists(kOffice), 2);
  EXPECT_EQ(exists(kPull), 2);
  EXPECT_EQ(logs.Count("DefaultPrinter: has been set"), 1u);
  EXPECT_NE(run("lpstat", {"-d"}).find("system default destination:"), std::string::npos);

  logs.Clear();
  ASSERT_FALSE(deploy->ExecuteDeployment());
  EXPECT_EQ(logs.Count("ExecuteDeployment: printers are up-to-date. no changes needed."), 1u);

  // A changed printer is changed in place.
  offer({{"Office", "Floor 1", "per-printer"}, {"QorvMe Pull", "Hall", "standalone-none"}});
  logs.Clear();
  ASSERT_FALSE(deploy->ExecuteDeployment());
  EXPECT_EQ(logs.Count("ExecuteDeployment: found printer(s) to be changed in place"), 1u);
  EXPECT_EQ(runsOf("delete"), 0u);
  EXPECT_EQ(exists(kOffice), 2);

  // A queue removed by hand is found missing and restored.
  std::istringstream queues(run("lpstat", {"-e"}));
  for (std::string q; std::getline(queues, q);) {
    if (q.find("QorvMe") != std::string::npos) run("lpadmin", {"-x", q});
  }
  ASSERT_EQ(exists(kPull), 0);
  logs.Clear();
  ASSERT_FALSE(deploy->ExecuteDeployment());
  EXPECT_EQ(logs.Count("ExecuteDeployment: found missing printer(s)"), 1u);
  EXPECT_EQ(exists(kPull), 2);
  EXPECT_EQ(savedNames(), (std::vector<std::string>{kPull, kOffice})) << "installed now first, then the kept entries";
}

// Start-up, a cloud link and a login change may each ask for a run at once.
TEST_F(RealUpdaterTest, RunsAskedForTogetherDoNotOverlap) {
  offer({{"Office", "Floor 1", "per-job"}, {"QorvMe Pull", "Hall", "standalone-none"}});
  testing_logcapture::LogCapture logs;
  std::vector<kit::Error> errs(3);
  {
    std::vector<std::jthread> runs;
    for (auto& e : errs) runs.emplace_back([&] { e = deploy->ExecuteDeployment(); });
  }
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Text();
  // Each printer was installed once: no run replaced (deleted and purged) the
  // queue another had just made.
  EXPECT_EQ(runsOf("installprn -n " + kOffice), 1u);
  EXPECT_EQ(runsOf("installprn -n " + kPull), 1u);
  EXPECT_EQ(runsOf("delete"), 0u);
  EXPECT_EQ(exists(kOffice), 2);
  EXPECT_EQ(exists(kPull), 2);
  auto saved = savedNames();
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{kOffice, kPull}));
  // One run installed; every later one (a follow-up serves all requests
  // that came during a run) found nothing to do.
  const size_t started = logs.Count("ExecuteDeployment: starting...");
  EXPECT_EQ(logs.Count("ExecuteDeployment: printers are up-to-date. no changes needed."), started - 1);
  EXPECT_LE(started, 3u);
}

// The user's session cannot read the printer list (exists answers 12): the
// queue is neither replaced nor purged.
TEST_F(RealUpdaterTest, AnUnknownAnswerKeepsTheQueueAndItsJobs) {
  // A job that waits in the stopped queue.
  const std::string queue = officeWithAWaitingJob();
  ASSERT_FALSE(queue.empty());
  ASSERT_NE(run("lpstat", {"-o", queue}).find(queue + "-"), std::string::npos);

  fake.SetCommandEnv(envWithScheduler((base / "no-scheduler.sock").string()));
  fs::remove(base / "logged/runs.log");
  testing_logcapture::LogCapture logs;
  EXPECT_FALSE(deploy->ExecuteDeployment());
  EXPECT_GE(runsOf("exists"), 1u);
  EXPECT_EQ(runsOf("installprn"), 0u);
  EXPECT_EQ(runsOf("delete"), 0u);
  EXPECT_EQ(logs.Count("ExecuteDeployment: failed to verify if printer is installed"), 1u);
  EXPECT_NE(run("lpstat", {"-o", queue}).find(queue + "-"), std::string::npos) << "the pending job is still there";
  fake.SetCommandEnv(std::nullopt);
  EXPECT_EQ(exists(kOffice), 2);
}

// The user context service goes away after the evaluation: the installation
// goes on, the save fails, and the next run saves every printer.
TEST_F(RealUpdaterTest, UserContextServiceDownDuringARun) {
  offer({{"Office", "Floor 1", "per-job"}});
  ASSERT_FALSE(deploy->ExecuteDeployment());
  offer({{"Office", "Floor 1", "per-job"}, {"QorvMe Pull", "Hall", "standalone-none"}});
  onExtract = [this] { fake.Down(); };
  fs::remove(base / "logged/runs.log");
  testing_logcapture::LogCapture logs;
  kit::Error err = deploy->ExecuteDeployment();
  EXPECT_TRUE(err) << "the state cannot be reloaded";
  EXPECT_EQ(logs.Count("Failed to update installed/uninstalled printer cache..."), 1u);
  EXPECT_EQ(runsOf("delete"), 0u);
  EXPECT_EQ(exists(kOffice), 2) << "the installed queue is left alone";
  EXPECT_EQ(exists(kPull), 2);
  EXPECT_EQ(savedNames(), (std::vector<std::string>{kOffice}));

  onExtract = nullptr;
  ASSERT_FALSE(fake.Up());
  EXPECT_FALSE(deploy->ExecuteDeployment());
  auto saved = savedNames();
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{kOffice, kPull}));
  EXPECT_EQ(exists(kOffice), 2);
  EXPECT_EQ(exists(kPull), 2);
}

// The scheduler's own record of the operations it was asked for since mark.
std::string accessLogSince(size_t mark) {
  const char* path = std::getenv("CUPS_ACCESS_LOG");
  if (!path) return "";
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return mark < all.size() ? all.substr(mark) : "";
}
size_t accessLogMark() { return accessLogSince(0).size(); }

// No run drops the jobs that wait in a queue: a queue whose printer is
// unchanged is left as it is, also when the installed-printer list is lost
// (a new desktop user), and a changed one is changed where it stands.
TEST_F(RealUpdaterTest, WaitingJobsStayThroughEveryRun) {
  if (!std::getenv("CUPS_ACCESS_LOG")) GTEST_SKIP() << "needs the scheduler's access_log";
  // A job that waits in the stopped queue.
  const std::string queue = officeWithAWaitingJob();
  ASSERT_FALSE(queue.empty());
  auto waiting = [&] { return run("lpstat", {"-o", queue}).find(queue + "-") != std::string::npos; };
  ASSERT_TRUE(waiting());

  struct Case {
    const char* name;
    std::function<void()> before;
    bool changes;  // the queue is asked to change
  };
  const Case cases[] = {
      {"the installed-printer list lost", [&] { ASSERT_FALSE(ucs->SaveInstalledPrinters({})); }, false},
      {"the printer changed",
       [&] {
         offer({{"Office", "Floor 1", "per-printer"}});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const size_t mark = accessLogMark();
    fs::remove(base / "logged/runs.log");
    ASSERT_FALSE(deploy->ExecuteDeployment());
    EXPECT_EQ(runsOf("installprn"), 1u);
    EXPECT_EQ(runsOf("delete"), 0u);
    const std::string log = accessLogSince(mark);
    EXPECT_EQ(log.find("CUPS-Delete-Printer"), std::string::npos) << log;
    EXPECT_EQ(log.find("Cancel-Jobs"), std::string::npos) << log;
    EXPECT_EQ(log.find("Purge-Jobs"), std::string::npos) << log;
    EXPECT_TRUE(waiting()) << "the job still waits";
    EXPECT_EQ(exists(kOffice), 2);
  }
  run("cancel", {"-a", queue});
}

using IPPResponse = std::unique_ptr<ipp_t, void (*)(ipp_t*)>;

// The queue's attributes as the scheduler reports them.
IPPResponse attributesOf(const std::string& q) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s", q.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  return IPPResponse(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"), ippDelete);
}

std::string textOf(ipp_t* response, const char* name, ipp_tag_t tag) {
  const char* v = ippGetString(ippFindAttribute(response, name, tag), 0, nullptr);
  return v ? v : "";
}

// The queue's printer-error-policy as the scheduler reports it.
std::string policyOf(const std::string& q) {
  return textOf(attributesOf(q).get(), "printer-error-policy", IPP_TAG_NAME);
}

// Queues made before abort-job was set, or by hand, with CUPS's stop-printer
// or retry-job: every run sets abort-job on each queue that prints to the
// listener, and leaves queues of other printers alone.
TEST_F(RealUpdaterTest, EveryRunSetsAbortJobOnTheListenersQueues) {
  offer({{"Office", "Floor 1", "per-job"}});
  ASSERT_FALSE(deploy->ExecuteDeployment());
  const std::string queue = queueOf(kOffice);
  ASSERT_FALSE(queue.empty());
  const std::string device = [&] {
    std::string out = run("lpstat", {"-v", queue});
    auto at = out.find(": ");
    std::string uri = at == std::string::npos ? "" : out.substr(at + 2);
    while (!uri.empty() && std::isspace(static_cast<unsigned char>(uri.back()))) uri.pop_back();
    return uri;
  }();
  ASSERT_EQ(device.rfind("ipp://", 0), 0u) << device;
  ASSERT_EQ(policyOf(queue), "abort-job");
  // A queue made by hand for the listener's address, and one for another printer.
  run("lpadmin", {"-p", "by-hand", "-v", device, "-E"});
  run("lpadmin", {"-p", "elsewhere", "-v", "ipp://127.0.0.1:1/ipp/print", "-E"});
  for (const std::string policy : {"stop-printer", "retry-job"}) {
    SCOPED_TRACE(policy);
    for (const std::string& q : {queue, std::string("by-hand"), std::string("elsewhere")})
      run("lpadmin", {"-p", q, "-o", "printer-error-policy=" + policy});
    ASSERT_EQ(policyOf(queue), policy);
    testing_logcapture::LogCapture logs;
    ASSERT_FALSE(deploy->ExecuteDeployment());
    EXPECT_EQ(policyOf(queue), "abort-job");
    EXPECT_EQ(policyOf("by-hand"), "abort-job");
    EXPECT_EQ(policyOf("elsewhere"), policy) << "not a queue of ours";
    EXPECT_EQ(logs.Count("ExecuteDeployment: queues now end a refused job and go on with the next"), 1u);
  }
  run("lpadmin", {"-x", "by-hand"});
  run("lpadmin", {"-x", "elsewhere"});
}

// The printer-state of the queue and its message.
std::pair<int, std::string> stateOf(const std::string& q) {
  auto response = attributesOf(q);
  return {ippGetInteger(ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM), 0),
          textOf(response.get(), "printer-state-message", IPP_TAG_TEXT)};
}

// A queue of the listener that CUPS's back end stopped goes on; one stopped
// by hand, and a queue of another printer, stay stopped.
TEST_F(RealUpdaterTest, QueuesTheBackEndStoppedGoOnAndOthersStayStopped) {
  offer({{"Office", "Floor 1", "per-job"}});
  ASSERT_FALSE(deploy->ExecuteDeployment());
  const std::string queue = queueOf(kOffice);
  ASSERT_FALSE(queue.empty());
  std::string device = run("lpstat", {"-v", queue});
  device = device.substr(device.find(": ") + 2);
  while (!device.empty() && std::isspace(static_cast<unsigned char>(device.back()))) device.pop_back();
  char scheme[32], user[64], host[256], resource[512];
  int port = 0;
  ASSERT_GE(httpSeparateURI(HTTP_URI_CODING_ALL, device.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                            sizeof host, &port, resource, sizeof resource),
            HTTP_URI_STATUS_OK)
      << device;
  const std::string backendStop = "Printer stopped due to backend errors; please consult the error_log file for details.";
  // What the back end's stop leaves: the scheduler's words, the back end's last ones, or none.
  const std::string stops[] = {backendStop, "Print job was not accepted.", ""};
  run("lpadmin", {"-p", "by-hand", "-v", device, "-E"});
  run("lpadmin", {"-p", "paused", "-v", device, "-E"});
  run("lpadmin", {"-p", "elsewhere", "-v", "ipp://127.0.0.1:1/ipp/print", "-E"});
  for (const std::string& stop : stops) {
    SCOPED_TRACE(stop);
    run("cupsdisable", {"-r", stop, queue});
    run("cupsdisable", {"-r", "Paper for the board meeting only", "by-hand"});
    run("cupsdisable", {"paused"});
    run("cupsdisable", {"-r", stop, "elsewhere"});
    ASSERT_EQ(stateOf(queue), std::make_pair(int(IPP_PSTATE_STOPPED), stop));
    ASSERT_EQ(stateOf("paused").second, "Paused");

    auto resumed = printerinstaller::ResumeListenerQueues(host, port);
    ASSERT_FALSE(resumed.err) << resumed.err.Text();
    EXPECT_EQ(resumed.value, std::vector<std::string>{queue});
    EXPECT_NE(stateOf(queue).first, IPP_PSTATE_STOPPED);
    for (const char* q : {"by-hand", "paused"}) EXPECT_EQ(stateOf(q).first, IPP_PSTATE_STOPPED) << q;
    EXPECT_EQ(stateOf("elsewhere").first, IPP_PSTATE_STOPPED) << "not a queue of ours";
    EXPECT_TRUE(printerinstaller::ResumeListenerQueues(host, port).value.empty()) << "nothing is left to resume";
  }
  for (const char* q : {"by-hand", "paused", "elsewhere"}) run("lpadmin", {"-x", q});
}

// The deployment with its listener serving, which sends the jobs CUPS hands
// it to the print server.
class ServingListenerTest : public RealUpdaterTest {
 protected:
  ServingListenerTest() {
    serving = true;
    // On the local network only: the print server has no cloud link.
    collaborators.router.flags = [] {
      ippprint::Flags f;
      f.cloudPrintEnabled = false;
      return f;
    };
  }

  // Waits until pred holds, at most limit: CUPS runs a back end per job.
  template <class P>
  static bool within(std::chrono::seconds limit, P pred) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return pred();
  }

  // One enum attribute of a printer ("/printers/<name>") or job ("/jobs/<id>"); -1 when unanswered.
  static int enumOf(ipp_op_t op, const std::string& resource, const char* name) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "%s", resource.c_str());
    ipp_t* request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, op == IPP_OP_GET_JOB_ATTRIBUTES ? "job-uri" : "printer-uri",
                 nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, name);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ENUM);
    const int value = a ? ippGetInteger(a, 0) : -1;
    ippDelete(response);
    return value;
  }
  static int jobState(int id) { return enumOf(IPP_OP_GET_JOB_ATTRIBUTES, "/jobs/" + std::to_string(id), "job-state"); }
  static int printerState(const std::string& q) {
    return enumOf(IPP_OP_GET_PRINTER_ATTRIBUTES, "/printers/" + q, "printer-state");
  }

  // lp's job id for a new file of size bytes in queue; 0 when lp failed.
  static int print(const std::string& q, const std::string& name, size_t size) {
    const fs::path file = base / name;
    std::ofstream(file, std::ios::binary) << std::string(size, 'x');
    int64_t code = -1;
    const std::string out = run("lp", {"-d", q, "-o", "raw", "-t", name, file.string()}, &code);
    // "request id is <queue>-<id> (1 file(s))"
    const auto open = out.find(" (");
    const auto dash = out.rfind('-', open);
    if (code != 0 || open == std::string::npos || dash == std::string::npos) return 0;
    return std::atoi(out.substr(dash + 1, open - dash - 1).c_str());
  }

  size_t received(const std::string& printer, int status) const {
    size_t n = 0;
    for (const auto& j : server->Jobs()) n += j.printer == printer && j.status == status;
    return n;
  }
};

// A queue of the listener's with CUPS's stop-printer or retry-job: after a
// run, a job the print server refuses ends in CUPS not printed, the queue
// stays enabled and idle, and the job behind it prints.
TEST_F(ServingListenerTest, ARefusedJobNeitherStopsTheQueueNorIsHeld) {
  offer({{"Office", "Floor 1", "standalone-none"}});
  ASSERT_FALSE(deploy->ExecuteDeployment());
  const std::string queue = queueOf(kOffice);
  ASSERT_FALSE(queue.empty());
  ASSERT_NE(run("lpstat", {"-v", queue}).find(":" + std::to_string(service->ListenerPort()) + "/ipp/"),
            std::string::npos)
      << "the queue prints to the listener";
  for (const std::string policy : {"stop-printer", "retry-job"}) {
    SCOPED_TRACE(policy);
    // Each row from an enabled, empty queue, whatever the row before left.
    run("cupsenable", {queue});
    run("cancel", {"-a", queue});
    run("lpadmin", {"-p", queue, "-o", "printer-error-policy=" + policy});
    ASSERT_EQ(policyOf(queue), policy);
    ASSERT_FALSE(deploy->ExecuteDeployment());

    const size_t refusedBefore = received("Office", 500), printedBefore = received("Office", 200);
    server->QueueJobAnswers({testing_printserver::JsonMessage(500, "printer on fire")});
    const int refused = print(queue, "refused-" + policy, 20000);
    ASSERT_GT(refused, 0);
    EXPECT_TRUE(within(90s,
                       [&] {
                         const int s = jobState(refused);
                         return s == IPP_JSTATE_ABORTED || s == IPP_JSTATE_CANCELED;
                       }))
        << "job state " << jobState(refused) << "\n"
        << run("lpstat", {"-l", "-p", queue}) << run("lpstat", {"-o"});
    EXPECT_EQ(received("Office", 500), refusedBefore + 1) << "the print server refused it once";
    EXPECT_NE(printerState(queue), IPP_PSTATE_STOPPED);
    const std::string state = run("lpstat", {"-p", queue});
    EXPECT_NE(state.find("is idle.  enabled"), std::string::npos) << state;

    const int next = print(queue, "next-" + policy, 30000);
    ASSERT_GT(next, 0);
    EXPECT_TRUE(within(90s, [&] { return jobState(next) == IPP_JSTATE_COMPLETED; }))
        << "job state " << jobState(next) << "\n"
        << run("lpstat", {"-l", "-p", queue}) << run("lpstat", {"-o"});
    EXPECT_EQ(received("Office", 200), printedBefore + 1) << "the print server holds the next job once";
    EXPECT_EQ(jobState(refused) == IPP_JSTATE_ABORTED || jobState(refused) == IPP_JSTATE_CANCELED, true)
        << "the refused job was not tried again";
    EXPECT_EQ(received("Office", 500), refusedBefore + 1);
    const auto jobs = server->Jobs();
    ASSERT_FALSE(jobs.empty());
    ASSERT_NE(jobs.back().Document(), nullptr);
    EXPECT_EQ(jobs.back().Document()->size, 30000);
  }
}

}  // namespace
}  // namespace client::deployservice
