// nimbra-print-client as a real process on its production ports (9166 web, 9167
// IPP, 9165 user context service): run inside a private network namespace.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "client/util/webutil/reverseproxy.hpp"
#include "kit/httpserver/server.hpp"
#include "kit/httputils/transport.hpp"
#include "kit/jwt/jwt.hpp"
#include "kit/osutils/process.hpp"
#include "testing/desktop/desktop.hpp"
#include "testing/fakeucs/fakeucs.hpp"
#include "testing/httptest/client.hpp"
#include "testing/printserver/printserver.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program runs from a folder of its own: beside the build's other programs it
// would start the real user context service, which stays running by design.
struct ProgramCopy {
  std::string folder, path;
  ProgramCopy() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbra-client-bin-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    folder = tmpl;
    path = folder + "/nimbra-print-client";
    fs::copy_file(build_paths::kPrintClient, path);
  }
  ~ProgramCopy() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};
const ProgramCopy kProgramCopy;
const std::string& kProgram = kProgramCopy.path;
const std::string kJobTest = build_paths::kPrintJobTest;

const std::string kShareToken = kit::jwt::EncodeBase64URL(R"({"alg":"HS256"})") + "." +
                                kit::jwt::EncodeBase64URL(R"({"sub":"tokenCreation"})") + ".c2ln";
const std::string kLink = "nimbraprint://eu.nimbraprint.com/print?token=" + kShareToken;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Polls until pred holds or limit passes.
template <class Pred>
bool Eventually(Pred pred, kit::Duration limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

int Status(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  auto r = testing::httptest::RunCurl(args);
  return r.exitCode == 0 ? std::atoi(r.out.c_str()) : -1;
}

// One nimbra-print-client in the background, its output in a file.
class Program {
 public:
  Program(const std::string& dir, const std::vector<std::string>& args) : log_(dir + "/client.log") {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    // The test blocks no signal, but make sure the child starts with a clean mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, kProgram.c_str(), &fa, &attr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string Log() const { return ReadFile(log_); }
  bool Logged(std::string_view text) const { return Log().find(text) != std::string::npos; }
  void Signal(int sig) const { kill(pid_, sig); }
  // The exit code (128 + the signal for a process a signal ended), or -1 when it did not end in time.
  int Wait(kit::Duration limit = 20s) {
    int status = 0;
    bool ended = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Started() const { return pid_ > 0; }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A hand-off instance run to its end: its exit code and output.
kit::osutils::ProcessResult HandOff(const std::string& dir, const std::string& link) {
  kit::osutils::ProcessSpec spec{.program = kProgram, .args = {"--url=" + link, "-lognotimestamps"}, .dir = dir};
  auto r = kit::osutils::RunProcess(kit::Context::Background(), spec, 20s);
  EXPECT_TRUE(r.err.Ok()) << r.err.Text();
  return r.value;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A desktop of its own (display, session bus, XDG folders), so that the
    // scheme's registration and xdg-open stay inside the test.
    ASSERT_TRUE(testing::desktop::Start().err.Ok()) << testing::desktop::Start().err.Text();
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbra-client-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    fs::create_directories(dir_ + "/data");
    // The master token that the fake expects, so that the client's calls pass its check.
    std::ofstream(dir_ + "/data/.key.dat") << testing_fakeucs::TestToken;
    setenv("NIMBRA_STANDIN_DIR", (dir_ + "/standin").c_str(), 1);

    // The fake listens on a free port; the client reaches it on 9165 through a forwarder.
    ucs_ = std::make_unique<testing_fakeucs::FakeUCS>();
    // It answers as the user the client takes for the desktop's (no desktop
    // session here: the user it runs as), or the client would replace it.
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    ucs_->SetClientInfo({{"loggedInUser", {{"username", me->pw_name}}},
                         {"machine",
                          {{"hostname", "desk-1"},
                           {"os", {{"name", "windows"}, {"version", ""}, {"arch", "amd64"}}},
                           {"ipAddresses", nlohmann::json::array({"10.0.0.5"})}}}});
    auto target = client::util::webutil::ParseProxyTarget(ucs_->BaseURL());
    auto transport = std::make_shared<kit::httputils::Transport>();
    kit::httpserver::ServerOptions so;
    so.port = 9165;
    so.errorLog = [](const std::string&) {};
    so.handler = [t = target.value, transport](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) {
      client::util::webutil::ServeReverseProxy(w, r, t, *transport, {});
    };
    forwarder_ = std::make_unique<kit::httpserver::Server>(std::move(so));
    ASSERT_TRUE(forwarder_->Listen().Ok()) << "port 9165 is taken: run inside scripts/in-netns";
    forwarding_ = std::jthread([s = forwarder_.get()] { (void)s->Serve(); });

    auto printServer = testing_printserver::PrintServer::Start({.port = 9164});
    ASSERT_TRUE(printServer.err.Ok()) << printServer.err.Text();
    printServer_ = std::move(printServer.value);
  }

  void TearDown() override {
    if (forwarder_) (void)forwarder_->Close();
    forwarding_ = {};
    unsetenv("NIMBRA_STANDIN_DIR");
    fs::remove_all(dir_);
  }

  std::unique_ptr<Program> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-dataDir=" + dir_ + "/data", "-cloudPrintEnabled=false", "-lognotimestamps"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Program>(dir_, args);
    EXPECT_TRUE(p->Started());
    return p;
  }

  // A job of `bytes` copies of `fill` through the IPP listener to the office
  // printer, which needs sign-in: ipptool's run and its output.
  void PrintToOffice(size_t bytes, char fill) {
    std::string doc = dir_ + "/doc.bin";
    std::ofstream(doc) << std::string(bytes, fill);
    std::string uri = "ipp://127.0.0.1:9167/ipp/127.0.0.1_9164/" + std::string("6f6666696365") + "/printers/office";
    auto job = kit::osutils::RunProcess(
        kit::Context::Background(),
        {.program = "ipptool", .args = {"-T", "20", "-f", doc, "-tv", uri, kJobTest}, .dir = dir_}, 30s);
    ASSERT_TRUE(job.err.Ok()) << job.err.Text();
    EXPECT_EQ(job.value.exitCode, 0) << job.value.output;
  }

  std::string dir_;
  std::unique_ptr<testing_fakeucs::FakeUCS> ucs_;
  std::unique_ptr<kit::httpserver::Server> forwarder_;
  std::jthread forwarding_;
  std::unique_ptr<testing_printserver::PrintServer> printServer_;
};

TEST_F(ProgramTest, ServesHandsOffTakesAJobAndEndsOnSIGTERM) {
  auto client = Start();
  ASSERT_TRUE(Eventually([&] { return client->Logged("Nimbra Print client started."); })) << client->Log();
  EXPECT_EQ(Status("http://127.0.0.1:9166/ping"), 200);
  EXPECT_EQ(Status("http://127.0.0.1:9166/app/"), 200);
  std::string log = client->Log();
  EXPECT_NE(log.find("Starting Zentrel Nimbra Print Client: 1.0.1602"), std::string::npos);
  EXPECT_NE(log.find("\nINFO  Running in: "), std::string::npos) << "no timestamps with -lognotimestamps";

  // The scheme names this program, in this program's folder.
  std::string hive = ReadFile(dir_ + "/standin/registry/HKEY_CLASSES_ROOT.json");
  std::string folder = fs::path(kProgram).parent_path().string();
  EXPECT_NE(hive.find("\\\"" + folder + "/nimbra-print-client\\\" \\\"--url=%1\\\""), std::string::npos) << hive;

  // A second instance hands a link over and exits 0, whether it was taken or refused.
  auto good = HandOff(dir_, kLink);
  EXPECT_EQ(good.exitCode, 0) << good.output;
  EXPECT_TRUE(Eventually([&] { return client->Logged("HandleParseURL: CloudPrint link parsed"); }));
  // The desktop's way there: xdg-open finds the entry the start-up made the
  // scheme's handler and starts a hand-off instance with the link.
  auto opened =
      kit::osutils::RunProcess(kit::Context::Background(), {.program = "xdg-open", .args = {kLink}, .dir = dir_}, 30s);
  ASSERT_TRUE(opened.err.Ok()) << opened.err.Text();
  EXPECT_EQ(opened.value.exitCode, 0) << opened.value.output;
  EXPECT_TRUE(Eventually([&] { return Occurrences(client->Log(), "HandleParseURL: CloudPrint link parsed") == 2; }))
      << client->Log();
  auto refused = HandOff(dir_, "nimbraprint://evil.example.com/?token=" + kShareToken);
  EXPECT_EQ(refused.exitCode, 0);
  EXPECT_NE(refused.output.find("error passing url"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("status code 400"), std::string::npos);
  EXPECT_EQ(refused.output.find("Starting Zentrel"), std::string::npos) << "no banner in hand-off mode";
  EXPECT_EQ(client->Log().find(kShareToken), std::string::npos) << "the link's token is never logged";

  // A job through the IPP listener: the printer needs sign-in, so the client
  // asks the user context service to open its sign-in page.
  ASSERT_NO_FATAL_FAILURE(PrintToOffice(20000, 'x'));
  ASSERT_TRUE(Eventually([&] { return !ucs_->RequestsTo("GET", "/open-authprompt").empty(); })) << client->Log();
  auto prompt = ucs_->RequestsTo("GET", "/open-authprompt").front();
  EXPECT_NE(prompt.rawQuery.find("url=http%3A%2F%2F127.0.0.1%3A9166%2Fapp"), std::string::npos) << prompt.rawQuery;
  EXPECT_EQ(Status("http://127.0.0.1:9166/app"), 200);
  // The page's post takes the credentials to the waiting job, which reaches
  // the print server with them, and the dialog is closed.
  EXPECT_EQ(Status("http://127.0.0.1:9166/authenticateJob", {"-X", "POST", "-H", "Content-Type: application/json",
                                                             "--data", R"({"username":"alice","password":"pw-1"})"}),
            200);
  ASSERT_TRUE(printServer_->WaitForJobs(1, 20s)) << client->Log();
  auto sent = printServer_->Jobs().front();
  EXPECT_EQ(sent.printer, "office");
  ASSERT_NE(sent.form.Find("username"), nullptr);
  EXPECT_EQ(sent.form.Find("username")->value, "alice");
  ASSERT_NE(sent.Document(), nullptr);
  EXPECT_EQ(sent.Document()->size, 20000);
  EXPECT_TRUE(Eventually([&] { return !ucs_->RequestsTo("POST", "/close-authprompt").empty(); }));
  EXPECT_EQ(client->Log().find("pw-1"), std::string::npos) << "the password is never logged";

  client->Signal(SIGTERM);
  EXPECT_EQ(client->Wait(), 0) << client->Log();
  EXPECT_TRUE(client->Logged("Main: a kill signal was received. start shutting down services"));

  // With nobody listening the hand-off still exits 0.
  auto alone = HandOff(dir_, kLink);
  EXPECT_EQ(alone.exitCode, 0);
  EXPECT_NE(alone.output.find("error passing url"), std::string::npos);
}

// A job that waits for sign-in is kept across restarts and asks again as each
// new run starts, before the listener takes jobs: every dialog opens at the
// sign-in page's own address, never at one without a host ("http:///app").
TEST_F(ProgramTest, AJobWaitingThroughRestartsAsksForSignInOnlyAtThePagesAddress) {
  auto client = Start();
  ASSERT_TRUE(Eventually([&] { return client->Logged("Nimbra Print client started."); })) << client->Log();
  ASSERT_NO_FATAL_FAILURE(PrintToOffice(30000, 'y'));
  auto prompts = [&] { return ucs_->RequestsTo("GET", "/open-authprompt").size(); };
  ASSERT_TRUE(Eventually([&] { return prompts() == 1; })) << client->Log();

  std::string logs;
  constexpr int kRestarts = 8;
  for (int i = 0; i < kRestarts; i++) {
    SCOPED_TRACE(i);
    size_t before = prompts();
    client->Signal(SIGKILL);
    (void)client->Wait();
    logs += client->Log();
    client = Start();
    ASSERT_TRUE(Eventually([&] { return prompts() > before; }, 30s)) << client->Log();
    EXPECT_EQ(prompts(), before + 1) << "one prompt for the one job";
  }
  for (const auto& prompt : ucs_->RequestsTo("GET", "/open-authprompt")) {
    EXPECT_NE(prompt.rawQuery.find("url=http%3A%2F%2F127.0.0.1%3A9166%2Fapp"), std::string::npos) << prompt.rawQuery;
  }
  // Each run closes the dialog an earlier run may have left open before it asks in a new one.
  std::vector<std::string> dialogCalls;
  for (const auto& r : ucs_->Requests()) {
    if (r.path == "/open-authprompt" || r.path == "/close-authprompt") dialogCalls.push_back(r.path);
  }
  ASSERT_EQ(dialogCalls.size(), 2 * size_t(kRestarts + 1));
  for (int i = 0; i <= kRestarts; i++) {
    EXPECT_EQ(dialogCalls[2 * i], "/close-authprompt") << i;
    EXPECT_EQ(dialogCalls[2 * i + 1], "/open-authprompt") << i;
  }
  ASSERT_TRUE(Eventually([&] { return client->Logged("Nimbra Print client started."); })) << client->Log();
  logs += client->Log();
  EXPECT_EQ(logs.find("http:///app"), std::string::npos);

  // Signed in, the job is sent once, whole.
  EXPECT_EQ(Status("http://127.0.0.1:9166/authenticateJob", {"-X", "POST", "-H", "Content-Type: application/json",
                                                             "--data", R"({"username":"alice","password":"pw-2"})"}),
            200);
  ASSERT_TRUE(printServer_->WaitForJobs(1, 20s)) << client->Log();
  std::this_thread::sleep_for(500ms);
  auto sent = printServer_->Jobs();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(sent.front().Document(), nullptr);
  EXPECT_EQ(sent.front().Document()->size, 30000);
  // Nothing of the job is left: no kept record, no spool file.
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/data/waiting-jobs"))
      n += e.path().filename().string().starts_with("last-ipp-job-id") ? 0 : 1;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return leftovers() == 0; })) << leftovers();
}

TEST_F(ProgramTest, ListenerPortTakenEndsWithCodeOne) {
  kit::httpserver::Server squatter({.address = "127.0.0.1", .port = 9167, .handler = [](auto&, auto&) {}});
  ASSERT_TRUE(squatter.Listen().Ok());
  auto client = Start();
  EXPECT_EQ(client->Wait(), 1) << client->Log();
  EXPECT_TRUE(client->Logged("Main: an error has occurred in one of the services"));
}

// Ctrl-C in the console, or the service manager's stop: a clean end, with no
// ERROR line for the listener it closed.
TEST_F(ProgramTest, InterruptOrTerminationEndsCleanlyWithCodeZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    auto client = Start();
    ASSERT_TRUE(Eventually([&] { return client->Logged("Nimbra Print client started."); })) << client->Log();
    client->Signal(sig);
    EXPECT_EQ(client->Wait(), 0) << client->Log();
    std::string log = client->Log();
    EXPECT_NE(log.find("Main: shutting down services"), std::string::npos) << log;
    EXPECT_EQ(log.find("errored out"), std::string::npos) << log;
  }
}

TEST_F(ProgramTest, SignalWhileWaitingForTheUserContextServiceEndsTheProcess) {
  (void)forwarder_->Close();
  auto client = Start();
  ASSERT_TRUE(Eventually([&] { return client->Logged("Starting user context service"); })) << client->Log();
  client->Signal(SIGTERM);
  EXPECT_EQ(client->Wait(5s), 128 + SIGTERM) << client->Log();
  EXPECT_EQ(Status("http://127.0.0.1:9166/ping"), -1)
      << "no listener was opened before the user context service answered";
}

TEST_F(ProgramTest, BrokenConfigurationEndsWithCodeOne) {
  fs::create_directories(dir_ + "/data/config");
  std::ofstream(dir_ + "/data/config/client.conf.toml") << "KnownHostBaseURL = [not toml";
  auto client = Start();
  EXPECT_EQ(client->Wait(), 1) << client->Log();
  EXPECT_TRUE(client->Logged("failed to initialise config"));
  EXPECT_FALSE(client->Logged("Nimbra Print client started."));
}

}  // namespace
