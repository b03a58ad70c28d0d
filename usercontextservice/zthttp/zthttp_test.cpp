/*
 * Runs the loopback API server for real on a free port and checks its answers, its log lines and
 * the calls it makes to its collaborators. The ApiTest fixture builds stores in a temporary
 * folder, wires recording fakes into the server options and starts serving before each test body.
 * Requests then go in by two ways: through the client service's own client, which shows that the
 * two programs agree, and through curl, which pins the exact bytes. The fakes are shared between
 * the server's threads and the test, so their mutex guards them. A test that needs other options
 * serves again or builds a second server.
 */
#include "usercontextservice/zthttp/zthttp.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include "client/usercontextservice/usercontextservice.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/osutils/testdir_test.hpp"
#include "testing/fakeucs/fakeucs.hpp"
#include "testing/httptest/client.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "usercontextservice/dataprotection/standin/keyfile.hpp"

namespace {

using namespace usercontextservice;
using namespace std::chrono_literals;
namespace ucs = client::usercontextservice;

// The token the client service's test settings send (with white space around it).
const std::string kToken(testing_fakeucs::TestToken);
// Stands for the launcher's own already-open error.
const kit::Error kAlreadyOpen = kit::Error::New("the dialog window is already open");

// What the collaborators were asked, and what they answer.
struct Fakes {
  // Guards the answers and records below, since the server calls the collaborators on its own
  // threads while the test reads and changes them. A test must not hold it while it waits for a
  // request whose handler takes it too, or both would stand still.
  std::mutex mu;
  std::condition_variable cv;
  // Address and full-size flag of each call in order, recorded even when openErr makes the call
  // fail.
  std::vector<std::pair<std::string, bool>> opened;
  kit::Error openErr;
  int closed = 0;
  webview::DialogState dialog;
  std::vector<std::pair<std::string, std::string>> notes;
  kit::Error notifyErr;
  std::vector<std::string> urls;
  kit::Error openURLErr;
  kit::Result<clientinfo::ClientInfo> info;
  kit::Result<std::string> token{kToken};
  // Empty until the server asks for the end of the process. The fake records the code and lets the
  // test program run on.
  std::optional<int> exitCode;
  int quits = 0;
  // Read without the lock on the server's side, so it has to be set before the request that leads
  // to the exit.
  std::function<void()> onExit;

  // Waits for the exit code and gives nothing when limit passes first. The predicate is checked
  // before the first wait, so an exit that came before this call is seen at once and a missed
  // notification does no harm.
  std::optional<int> WaitExit(kit::Duration limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return exitCode.has_value(); });
    return exitCode;
  }
};

// Leaves the version and the architecture of the OS unset; the tests still expect an empty version
// and "amd64" in the answers.
clientinfo::ClientInfo SampleInfo() {
  clientinfo::ClientInfo info;
  info.LoggedInUser.Username = "ann";
  info.Machine.Hostname = "desk-1";
  info.Machine.OS.Name = "Windows 11 Pro";
  info.Machine.IPAddresses = std::vector<std::string>{"10.0.0.5"};
  return info;
}

// The client service's settings for a loopback server: millisecond pauses,
// no launch, the test token.
ucs::Options ClientOptions(const std::string& baseURL) {
  // Each call gives fresh settings bound to one base URL, which holds the port the server really
  // got. A client made before a new call of Serve would therefore still talk to the earlier
  // server.
  ucs::Options o;
  o.baseURL = baseURL;
  o.budget = 5s;
  o.exchangeTimeout = 5s;
  o.waitSleep = 1ms;
  o.connectLimit = 500ms;
  o.stopPause = 5ms;
  o.stopLimit = 5s;
  o.backoff = [](int) -> kit::Duration { return 2ms; };
  // The blank and the line end around the token are there on purpose: each call through this
  // client then also shows that they do not spoil the bearer check.
  o.masterToken = [] { return " " + kToken + "\n"; };
  // An error instead of a silent success, so that an attempt to start the program cannot pass for
  // a running one.
  o.launch = [] { return kit::Error::New("no launch in this test"); };
  return o;
}

// One answer as curl saw it.
struct Reply {
  // Stays 0 when curl's output holds no complete header block, which makes a status comparison in
  // the test fail.
  int status = 0;
  std::string contentType;
  std::string location;
  std::string body;
  // The status line and header lines of the final answer, without the blank line that ends them.
  std::string headers;
};

// The real API server on a free port with real stores in a folder of its own
// and fake desktop collaborators, and the client service's client of it.
struct ApiTest : testing::Test {
  // Declared first because the members below build their paths from it while they are constructed.
  // It is also destroyed last, after the stores that keep files in it.
  kit::osutils::TestDir dir;
  std::shared_ptr<dataprotection::Protector> protector =
      std::make_shared<dataprotection::standin::KeyFileProtector>(dir / "key");
  auth::Store tokens{protector};
  printers::Store printerStore;
  cloudprintlinks::Store links{dir / "cloudprintlinks.json", protector};
  Fakes fakes;
  testing_logcapture::LogCapture logs;
  // Declared after the stores, the fakes and the log capture, so that it is destroyed before them.
  // Its destructor joins the server's tasks, and until then handlers may still use the stores and
  // the fakes by pointer.
  std::unique_ptr<zthttp::Server> server;
  std::shared_ptr<ucs::DefaultUserContextService> client;

  // A stand-in for the printer updater: its answer follows the printer name.
  std::string updater = dir / "zt-printer-updater";

  // Prepares the stores and writes a shell script in the updater's place. The script sees the
  // question as $1, "-n" as $2 and the printer name as $3, so the name picks the outcome: "mixed",
  // for example, writes "out" to standard output and "err" to standard error and exits with 3,
  // while a name not listed exits with 0 and prints nothing.
  ApiTest() {
    fakes.info = SampleInfo();
    tokens.Initialise(dir.path);
    printerStore.Initialise(dir.path);
    // The unnamed stream is closed at the end of this statement. The script is then complete on
    // disk, and no longer open for writing, before anything tries to run it.
    std::ofstream(updater) << "#!/bin/sh\n"
                              "case \"$3\" in\n"
                              "  present) echo \"$1 $2 $3\"; exit 2 ;;\n"
                              "  mixed) printf out; printf err >&2; exit 3 ;;\n"
                              "  markup) printf '<a>'; exit 2 ;;\n"
                              "  *) exit 0 ;;\n"
                              "esac\n";
    // Includes the execute permission, without which the script could not be started.
    std::filesystem::permissions(updater, std::filesystem::perms::owner_all);
  }

  // Options for one server, wired to this fixture's fakes and stores. The callbacks capture the
  // fixture by pointer, so a server built on them must not outlive it. A test can change single
  // fields before it passes the options on, as the lifecycle tests do.
  zthttp::Options ServerOptions() {
    zthttp::Options o;
    // Port 0 asks for a free port, so that test programs running side by side do not collide.
    o.port = 0;
    o.exitDelay = 20ms;
    // Notes the call first and then gives the prepared answer, so a test can tell a refused dialog
    // from one that was never asked for.
    o.dialog.open = [this](const std::string& url, bool fullSize) {
      std::lock_guard lock(fakes.mu);
      fakes.opened.emplace_back(url, fullSize);
      return fakes.openErr;
    };
    o.dialog.close = [this] {
      std::lock_guard lock(fakes.mu);
      fakes.closed++;
    };
    o.dialog.alreadyOpen = kAlreadyOpen;
    o.dialog.state = [this] {
      std::lock_guard lock(fakes.mu);
      return fakes.dialog;
    };
    o.notify = [this](const std::string& title, const std::string& message) {
      std::lock_guard lock(fakes.mu);
      fakes.notes.emplace_back(title, message);
      return fakes.notifyErr;
    };
    o.openURL = [this](const std::string& url) {
      std::lock_guard lock(fakes.mu);
      fakes.urls.push_back(url);
      return fakes.openURLErr;
    };
    // Looks the token up at the time of the call, which lets a test change it while the server is
    // running.
    o.masterToken = [this] {
      std::lock_guard lock(fakes.mu);
      return fakes.token;
    };
    o.clientInfo = [this] {
      std::lock_guard lock(fakes.mu);
      return fakes.info;
    };
    o.updaterPath = updater;
    o.tokens = &tokens;
    o.printers = &printerStore;
    o.links = &links;
    // onExit runs before the lock is taken, because it may call into the server, whose
    // collaborators take the same lock. The code is recorded after it returns, so once WaitExit
    // sees a code, the work of onExit is done.
    o.exitProcess = [this](int code) {
      if (fakes.onExit) fakes.onExit();
      std::lock_guard lock(fakes.mu);
      fakes.exitCode = code;
      fakes.cv.notify_all();
    };
    o.quitTray = [this] {
      std::lock_guard lock(fakes.mu);
      fakes.quits++;
    };
    return o;
  }

  void SetUp() override { Serve(ServerOptions()); }

  // Replaces the current server, if there is one: the new one is built first, then the assignment
  // destroys the old one, which closes it and joins its tasks. Listen has to come before BaseURL,
  // because with port 0 the real port is known only after binding. The assertion leaves this
  // function alone, not a test body that calls it; in SetUp a failure keeps the body from running.
  void Serve(zthttp::Options o) {
    server = std::make_unique<zthttp::Server>(std::move(o));
    ASSERT_FALSE(server->Listen());
    server->Start();
    client = ucs::InitialiseCustom(ClientOptions(server->BaseURL()));
  }

  // Sends one request with curl and takes the output apart. Without auth it sends the right token,
  // and with an empty auth no Authorization header at all. The body goes through standard input,
  // so its size and content cannot disturb the command line. Redirects are not followed, so a 301
  // is seen as it was sent.
  Reply Curl(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt,
             std::optional<std::string> auth = std::nullopt) {
    // "--path-as-is" keeps curl from folding "/../" itself, which would hide what the router does
    // with it. "-D -" writes the headers to standard output in front of the body, and the loop
    // below splits the two.
    std::vector<std::string> args = {"-sS", "--path-as-is", "-D", "-", "-X", method};
    args.push_back("-H");
    args.push_back("Authorization: " + auth.value_or("Bearer " + kToken));
    if (auth && auth->empty()) args.back() = "Authorization:";  // no header at all
    if (body) {
      args.push_back("--data-binary");
      args.push_back("@-");
    }
    args.push_back(server->BaseURL() + target);
    auto res = testing::httptest::RunCurl(args, body.value_or(""));
    EXPECT_EQ(res.exitCode, 0) << res.err;
    Reply r;
    std::string out = res.out;
    // Skip interim answers (100 Continue).
    while (true) {
      // A header block ends at its first blank line. An interim answer has a block of its own in
      // front of the final one, as can happen with a large upload, so blocks are consumed until
      // the status is something other than 100; what is left then is the body.
      size_t end = out.find("\r\n\r\n");
      if (end == std::string::npos) return r;
      r.headers = out.substr(0, end);
      out = out.substr(end + 4);
      // The status is the three characters after the first space: in "HTTP/1.1 404 Not Found" the
      // space is at 8, and the characters from 9 give 404.
      r.status = std::stoi(r.headers.substr(r.headers.find(' ') + 1, 3));
      if (r.status != 100) break;
    }
    r.body = out;
    // Finds a header by its exact spelling at the start of a line and gives "" when it is absent.
    // The leading line break keeps a name from matching inside another one.
    auto header = [&](const std::string& name) -> std::string {
      size_t at = r.headers.find("\r\n" + name + ": ");
      if (at == std::string::npos) return "";
      // Skips the line break, the name, the colon and the blank: for "Location" that is 8 + 4 = 12
      // characters.
      at += name.size() + 4;
      // The last header has no line break behind it, since the block was cut at the blank line.
      // The search then gives npos, the length becomes very large, and substr takes the rest of
      // the text.
      return r.headers.substr(at, r.headers.find("\r\n", at) - at);
    };
    r.contentType = header("Content-Type");
    r.location = header("Location");
    return r;
  }
};

// ---- the client service's client against the real server

TEST_F(ApiTest, TokensThroughTheClientServicesClient) {
  // A key that was never stored is an ordinary "not found" for the client.
  EXPECT_FALSE(client->GetToken("zentrelAuthCookie").found);
  ASSERT_FALSE(client->SaveToken("https://srv.example:9164", "remember-1"));
  ucs::TokenResult got = client->GetToken("https://srv.example:9164");
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.token, "remember-1");

  // The saved key is unescaped once; removal takes the key exactly as sent.
  ASSERT_FALSE(client->SaveToken("a%2Fb", "t"));
  EXPECT_TRUE(tokens.GetToken("a/b").found);
  EXPECT_EQ(client->GetToken("a%2Fb").token, "t");  // the query decodes it the same way
  // Succeeds although nothing is stored under this exact text: removing an unknown key is no
  // error. The next line shows that "a/b" was left alone.
  ASSERT_FALSE(client->RemoveToken("a%2Fb"));
  EXPECT_TRUE(tokens.GetToken("a/b").found);
  ASSERT_FALSE(client->RemoveToken("a/b"));
  EXPECT_FALSE(tokens.GetToken("a/b").found);

  ASSERT_FALSE(client->RemoveToken("https://srv.example:9164"));
  EXPECT_FALSE(client->GetToken("https://srv.example:9164").found);
  // Client and server run in this one process and share the captured log, so a token value written
  // by the server on its way in or out would be found here.
  EXPECT_EQ(logs.AllText().find("remember-1"), std::string::npos);
}

TEST_F(ApiTest, PrintersAndLinksThroughTheClientServicesClient) {
  // Before anything is saved, the list is empty and reading it is not an error.
  auto installed = client->GetInstalledPrinters();
  ASSERT_FALSE(installed.err) << installed.err.Text();
  EXPECT_EQ(installed.value.Size(), 0u);

  // The fields get values other than their defaults, so that one lost on the way to the store or
  // back makes the comparison below fail.
  client::entity::PrinterDef p;
  p.Name = "Desk [srv]";
  p.Description = "Desk";
  p.Driver.Name = "drv";
  p.Driver.Extras = std::map<std::string, std::string>{{"k", "v"}};
  p.Connection.Type = "nimbraprint";
  p.Connection.Name = "https://srv:9163/printers/desk";
  p.Optional = true;
  p.ZoneName = "zone";
  p.InstallStatus = "installed";
  p.CloudPrintLink = "nimbraprint://cloud/l";
  p.AuthMode = "per-printer";
  client::entity::PrinterList list;
  list.Add(p);
  ASSERT_FALSE(client->SaveInstalledPrinters(list));
  installed = client->GetInstalledPrinters();
  ASSERT_FALSE(installed.err);
  ASSERT_EQ(installed.value.Size(), 1u);
  client::entity::PrinterDef want = p;
  want.Optional = false;  // this program has no place for these three
  want.ZoneName.clear();
  want.InstallStatus.clear();
  EXPECT_EQ(installed.value.Items()[0], want);

  ucs::Link link{"nimbraprint://cloud/l?share=S", "host", "S", "P", "org", "srv"};
  ASSERT_FALSE(client->AddCloudPrintLinks({link}));
  auto got = client->GetCloudPrintLinks();
  ASSERT_FALSE(got.err) << got.err.Text();
  ASSERT_EQ(got.value.size(), 1u);
  EXPECT_EQ(got.value[0], link);
  // Sending links replaces the stored ones instead of adding to them, so an empty list clears the
  // store.
  ASSERT_FALSE(client->AddCloudPrintLinks({}));
  EXPECT_TRUE(client->GetCloudPrintLinks().value.empty());
  // The share and print tokens must not be logged. The single letters are looked for in quotes, as
  // JSON would show them, because a bare S or P turns up in ordinary log text.
  for (const char* secret : {"share=S", "\"S\"", "\"P\""}) EXPECT_EQ(logs.AllText().find(secret), std::string::npos);
}

TEST_F(ApiTest, RunCommandThroughTheClientServicesClient) {
  struct Case {
    const char* name;
    std::string cmd;
    std::vector<std::string> args;
    int minutes;
    int wantCode;
    const char* wantErr;  // null: no error
  } cases[] = {
      {"success", updater, {"default", "-n", "Desk"}, 1, 0, nullptr},
      {"non-zero exit", updater, {"exists", "-n", "mixed"}, 1, 3, "command failed with message: \"outerr\""},
      {"no time",
       updater,
       {"exists", "-n", "Desk"},
       0,
       -1,
       "command failed with message: \"runCommand failed with error command execution timed out\""},
  };
  // The client hands back the exit code even when it also reports an error. For "mixed" the
  // message is "outerr": standard output followed by standard error. With 0 minutes the limit is
  // already over, so the answer is -1 although the script would exit with 0 for "Desk".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = client->RunCommand(c.cmd, c.args, c.minutes);
    EXPECT_EQ(run.value, c.wantCode);
    EXPECT_EQ(run.err.Text(), c.wantErr ? c.wantErr : "");
  }
}

// "/run-command" runs as the user whatever it is given: only the updater's two
// questions that need the user's session may pass.
TEST_F(ApiTest, RunCommandRunsOnlyTheUpdatersUserCommands) {
  // A file the shell commands below would create. If it is absent at the end, the refused commands
  // were really not run, which a 403 alone would not prove.
  const std::string marker = dir / "ran";
  struct Case {
    const char* name;
    std::string cmd;
    std::vector<std::string> args;
    int status;
    int64_t exitCode;
  } cases[] = {
      {"a shell", "/bin/sh", {"-c", "touch " + marker}, 403, -1},
      {"a shell by name", "sh", {"-c", "touch " + marker}, 403, -1},
      {"the updater by another path", dir.path + "/./zt-printer-updater", {"exists", "-n", "present"}, 403, -1},
      {"a service-account command", updater, {"installprn", "-n", "x"}, 403, -1},
      {"another option", updater, {"exists", "-f", "present"}, 403, -1},
      {"no name", updater, {"exists", "-n"}, 403, -1},
      {"more arguments", updater, {"default", "-n", "x", "-c", "y"}, 403, -1},
      {"exists", updater, {"exists", "-n", "present"}, 200, 2},
      {"default", updater, {"default", "-n", "Desk [srv]"}, 200, 0},
  };
  // A request passes only with the updater's path spelled as configured, followed by exactly three
  // arguments: "exists" or "default", then "-n", then a name. The path with "/./" leads to the
  // same file and is refused all the same, so naming the right file by another spelling is not
  // enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::jsonutil::OrderedJson body = {{"cmd-name", c.cmd}, {"args", c.args}, {"timeout-mins", 1}};
    Reply r = Curl("POST", "/run-command", kit::jsonutil::Text(body));
    EXPECT_EQ(r.status, c.status) << r.body;
    auto answer = kit::jsonutil::Parse(r.body);
    ASSERT_FALSE(answer.err) << r.body;
    // A refusal carries the same JSON form as a result, with -1 as its exit code, so the caller
    // reads both in one way.
    EXPECT_EQ(answer.value["exit-code"], c.exitCode);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Pins the whole answer: the script echoes its three arguments and a line end, which JSON shows
  // as an escape inside the message; the last line end belongs to the answer itself.
  EXPECT_EQ(Curl("POST", "/run-command", R"({"cmd-name":")" + updater + R"(","args":["exists","-n","present"],"timeout-mins":1})").body,
            "{\"exit-code\":2,\"message\":\"exists -n present\\n\"}\n");

  // An updater that is not there cannot be started: -1, as for any program.
  std::filesystem::rename(updater, updater + ".away");
  // The path still equals the configured one, so the request passes the check and fails at the
  // start of the program, with an empty message.
  auto run = client->RunCommand(updater, {"exists", "-n", "Desk"}, 1);
  EXPECT_EQ(run.value, -1);
  EXPECT_EQ(run.err.Text(), "command failed with message: \"\"");
}

// A page in a browser on this machine may reach the port too.
TEST_F(ApiTest, OnlyTheClientServiceOnThisMachineIsServed) {
  const std::string port = std::to_string(server->Port());
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"rebound name", {"Host: attacker.example:" + port}, 403},
      {"page elsewhere", {"Origin: http://attacker.example"}, 403},
      {"sandboxed page", {"Origin: null"}, 403},
      {"by name", {"Host: localhost:" + port}, 200},
  };
  // Curl connects to the loopback address in each case and sends the right token, so a 403 can
  // come only from the Host or Origin header. The last case shows that "localhost" is accepted
  // beside the numeric address.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the body and prints the status code alone, so the output can be compared directly.
    std::vector<std::string> args = {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + kToken};
    for (const auto& h : c.headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back(server->BaseURL() + "/printers");
    auto res = testing::httptest::RunCurl(args);
    EXPECT_EQ(res.out, std::to_string(c.status));
  }
  {
    SCOPED_TRACE("a body past the cap, declared and chunked");
    // One byte past the cap: 4 << 20 is 4194304, so the body has 4194305. Blanks between two
    // braces are valid JSON, so the size is the one ground for refusing it.
    std::string big(zthttp::MaxBodyBytes + 1, ' ');
    big.front() = '{';
    big.back() = '}';
    EXPECT_EQ(Curl("POST", "/notify", big).status, 413);
    // A chunked body announces no length. The server can notice the excess only while reading,
    // which is a different way to the same 413.
    auto res = testing::httptest::RunCurl({"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                           "Authorization: Bearer " + kToken, "-H", "Transfer-Encoding: chunked",
                                           "--data-binary", "@-", server->BaseURL() + "/notify"},
                                          big);
    EXPECT_EQ(res.out, "413");
    std::lock_guard lock(fakes.mu);
    EXPECT_TRUE(fakes.notes.empty());
  }
  // The refusal leaves a warning that names the host the request claimed, port included.
  auto warn = logs.Find("Server: request refused: 403 Forbidden: not a loopback host");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, kit::log::WarnLevel);
  EXPECT_EQ(warn->Field("Host"), "attacker.example:" + port);
}

TEST_F(ApiTest, DesktopRoutesThroughTheClientServicesClient) {
  auto info = client->GetClientInfo();
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(info.value.LoggedInUser.Username, "ann");
  EXPECT_EQ(info.value.Machine.Hostname, "desk-1");
  EXPECT_EQ(info.value.Machine.OS.Name, "Windows 11 Pro");
  EXPECT_EQ(info.value.Machine.OS.Arch, "amd64");
  EXPECT_EQ(info.value.Machine.IPAddresses, std::vector<std::string>{"10.0.0.5"});

  ASSERT_FALSE(client->Notify("Printers installed", ""));
  ASSERT_FALSE(client->OpenAuthPrompt("http://127.0.0.1:9166/app?error=invalid-credentials"));
  ASSERT_FALSE(client->CloseAuthPrompt());
  ASSERT_FALSE(client->OpenURLFromBrowser("https://example.com/help?a=b&c"));
  {
    std::lock_guard lock(fakes.mu);
    // The empty message arrives as a single blank.
    EXPECT_EQ(fakes.notes, (std::vector<std::pair<std::string, std::string>>{{"Printers installed", " "}}));
    EXPECT_EQ(
        fakes.opened,
        (std::vector<std::pair<std::string, bool>>{{"http://127.0.0.1:9166/app?error=invalid-credentials", false}}));
    EXPECT_EQ(fakes.closed, 1);
    EXPECT_EQ(fakes.urls, std::vector<std::string>{"https://example.com/help?a=b&c"});
    // The error is wrapped instead of being the same value, so the 409 below shows that it is
    // recognised through its chain. A comparison of the two values would answer 500.
    fakes.openErr = kit::Errorf("webview: %w", kAlreadyOpen);
  }
  kit::Error err = client->OpenAuthPrompt("http://127.0.0.1:9166/app");
  EXPECT_NE(err.Text().find("status code=409"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("the dialog window is already open"), std::string::npos) << err.Text();

  // The client service may send this one; there is no such route.
  EXPECT_NE(client->UpdateConfig({}).Text().find("404"), std::string::npos);
}

// How the dialogs stand, on the wire and as the client service reads it.
TEST_F(ApiTest, SignInDialogStateThroughTheClientServicesClient) {
  struct Case {
    const char* name;
    bool open;
    int64_t dialog;
    const char* outcome;  // the last end's; none when nullptr
    const char* error;
    std::string body;
  };
  const Case cases[] = {
      {"none yet", false, 0, nullptr, "", R"({"open":false,"dialog":0})"},
      {"one open", true, 1, nullptr, "", R"({"open":true,"dialog":1})"},
      {"the last one failed", false, 2, "failed", "cannot open display",
       R"({"open":false,"dialog":2,"ended":{"dialog":2,"outcome":"failed","error":"cannot open display"}})"},
  };
  // Each state is checked twice: the raw body fixes the key names and shows that "ended" is left
  // out while no dialog has ended, then the client has to read the same values from it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fakes.mu);
      fakes.dialog = webview::DialogState{c.open, c.dialog, std::nullopt};
      if (c.outcome) fakes.dialog.ended = webview::DialogState::Ended{c.dialog, c.outcome, c.error};
    }
    Reply r = Curl("GET", "/authprompt-state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body + "\n");
    auto got = client->GetAuthPromptState();
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value.open, c.open);
    EXPECT_EQ(got.value.dialog, c.dialog);
    // Fatal on a mismatch, because the lines below read the optional's content.
    ASSERT_EQ(got.value.ended.has_value(), c.outcome != nullptr);
    if (c.outcome) {
      EXPECT_EQ(got.value.ended->dialog, c.dialog);
      EXPECT_EQ(got.value.ended->outcome, c.outcome);
      EXPECT_EQ(got.value.ended->error, c.error);
    }
  }
}

// Stop asks the program to exit and waits until the port is closed.
TEST_F(ApiTest, StopEndsTheProgramWithCodeZero) {
  // Plays the part of the ending process by closing the port, which is what Stop waits for.
  // Without it the port would stay open and Stop could not succeed.
  fakes.onExit = [this] { server->Shutdown(); };
  ASSERT_FALSE(client->Stop());
  // The port closes inside onExit, before the code is recorded, so Stop may return first. The code
  // is therefore waited for instead of being read at once.
  EXPECT_EQ(fakes.WaitExit(5s), 0);
  EXPECT_EQ(fakes.quits, 0);
}

// ---- the wire, with curl

TEST_F(ApiTest, BearerCheck) {
  struct Case {
    const char* name;
    std::string header;  // "" sends no header
    int status;
    const char* body;
  } cases[] = {
      {"no header", "", 401, "Auth header is not formatted correctly"},
      {"lower case", "bearer " + kToken, 401, "Auth header is not formatted correctly"},
      {"other scheme", "Basic " + kToken, 401, "Auth header is not formatted correctly"},
      {"twice", "Bearer " + kToken + " Bearer " + kToken, 401, "Auth header is not formatted correctly"},
      {"wrong token", "Bearer nope", 401, "invalid token"},
      {"token with a line end", "Bearer " + kToken + "x", 401, "invalid token"},
      {"blanks around", "Bearer    " + kToken + "   ", 404, "token with key='zentrelAuthCookie' not found\n"},
      {"straight after Bearer", "Bearer" + kToken, 404, "token with key='zentrelAuthCookie' not found\n"},
      {"text in front", "Token Bearer " + kToken, 404, "token with key='zentrelAuthCookie' not found\n"},
  };
  // No token is stored, so a 404 that names the key means the request got past the check to the
  // handler. The word "Bearer" must occur exactly once and in this case; text in front of it is
  // ignored, and blanks around what follows are dropped. A 401 has no line end after its text,
  // unlike the 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Curl("GET", "/token", std::nullopt, c.header);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  }
}

TEST_F(ApiTest, MasterTokenEmptyOrUnreadable) {
  {
    std::lock_guard lock(fakes.mu);
    fakes.token = std::string();
  }
  // With an empty master token nothing may pass. The first header matters most: an empty token
  // sent would equal the empty one expected if the two were simply compared.
  for (const std::string& header : {std::string("Bearer "), "Bearer " + kToken}) {
    Reply r = Curl("POST", "/close-authprompt", std::nullopt, header);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "invalid token");
  }
  {
    std::lock_guard lock(fakes.mu);
    // Failing to read the master token is answered 500 and not 401, so that the caller can tell a
    // fault on this side from a wrong token.
    fakes.token = kit::Errorf("failed to load master token: %w", kit::Error::New("no file"));
  }
  Reply r = Curl("GET", "/printers");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "failed to get master token while validating auth header. error: failed to load master token: no file");
  // Neither the refused requests nor the failed one reached the close handler.
  EXPECT_EQ(fakes.closed, 0);
}

TEST_F(ApiTest, RouterAnswersWithoutTheCheck) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* location;
  } cases[] = {
      {"probe", "GET", "/", 404, "404 page not found\n", ""},
      {"trailing slash", "GET", "/token/", 404, "404 page not found\n", ""},
      {"no such route", "POST", "/update-config", 404, "404 page not found\n", ""},
      {"other method", "PUT", "/token", 405, "", ""},
      {"dot segments", "GET", "/x/../token?key=a", 301, nullptr, "/token?key=a"},
      {"doubled slash", "POST", "//links", 301, nullptr, "/links"},
  };
  // No Authorization header is sent, yet no answer is 401: an unknown path, a wrong method and a
  // path that needs tidying are settled by the router before the check. A redirect keeps the
  // query, so "/x/../token?key=a" leads to "/token?key=a". A null body is not compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count below is per case, so lines of earlier cases have to go first.
    logs.Clear();
    Reply r = Curl(c.method, c.target, std::nullopt, "");
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.location, c.location);
    EXPECT_EQ(logs.Count(kit::Sprintf(">>> %s %s", c.method, c.target)), 0u);
  }
}

TEST_F(ApiTest, RequestLogAroundMatchedRoutes) {
  Curl("GET", "/token?key=x");
  EXPECT_EQ(logs.Count(">>> GET /token"), 1u);
  bool found = false;
  // Compares the start of the line alone, since the elapsed time differs from run to run. The
  // comma directly after the path shows that the query "key=x" is not part of the line.
  for (const auto& l : logs.Lines()) found = found || l.message.rfind("<<< GET /token, elapsed: ", 0) == 0;
  EXPECT_TRUE(found);
}

TEST_F(ApiTest, ErrorAnswersOfEveryRoute) {
  ASSERT_FALSE(tokens.SaveToken("zentrelAuthCookie", "c<&>"));
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string want;  // the whole body, or its start when it ends in "..."
  } cases[] = {
      {"notify undecodable", "POST", "/notify", "", 400,
       "failed to parse notification request, error failed to unmarshal body onto JSON: ..."},
      {"notify wrong type", "POST", "/notify", R"({"title":1})", 400,
       "failed to parse notification request, error failed to unmarshal body onto JSON: ..."},
      {"token default key", "GET", "/token", std::nullopt, 200, "{\"token\":\"c\\u003c\\u0026\\u003e\"}\n"},
      {"token bad escape reads the default key", "GET", "/token?key=%zz", std::nullopt, 200, "{\"token\":..."},
      {"token missing", "GET", "/token?key=a+b", std::nullopt, 404, "token with key='a b' not found\n"},
      {"save undecodable", "POST", "/token", "nope", 400,
       "failed to unmarshal saveTokenRequest. error: failed to unmarshal body onto JSON: ..."},
      {"save without fields", "POST", "/token", "{}", 400,
       "saveToken request is missing one or both of the required fields 'key' and 'token'. req: {Token: Key:}\n"},
      {"save without token", "POST", "/token", R"({"KEY":"k","token":""})", 400,
       "saveToken request is missing one or both of the required fields 'key' and 'token'. req: {Token: Key:k}\n"},
      {"save null", "POST", "/token", "null", 400, "saveToken request is missing one or both..."},
      {"remove without key", "DELETE", "/token", "{}", 400,
       "removeToken request is missing required field 'key'. req: {Key:}\n"},
      {"remove undecodable", "DELETE", "/token", "[1]", 400,
       "failed to unmarshal removeTokenRequest. error: failed to unmarshal body onto JSON: ..."},
      {"printers missing", "POST", "/printers", "{}", 400, "request body's 'printers' cannot be empty\n"},
      {"printers null", "POST", "/printers", R"({"printers":null})", 400,
       "request body's 'printers' cannot be empty\n"},
      {"printers undecodable", "POST", "/printers", R"({"printers":{}})", 400,
       "failed to unmarshal savePrinterRequest. error: ..."},
      {"links missing", "POST", "/links", R"({"other":[]})", 400, "request body's 'links' cannot be empty\n"},
      {"links undecodable", "POST", "/links", "{", 400, "failed to unmarshal addLinksRequest. error: ..."},
      {"command without name", "POST", "/run-command", R"({"args":["a","b"],"timeout-mins":5})", 400,
       "runCommand request is missing required field 'cmd-name'. req: {CmdName: Args:[a b] TimeoutMins:5}\n"},
      {"command undecodable", "POST", "/run-command", R"({"cmd-name":"sh","timeout-mins":"5"})", 400,
       "failed to unmarshal runCommandRequest. error: ..."},
      {"url without host", "POST", "/open-url-from-browser?url=word", std::nullopt, 400,
       "handleOpenURLFromBrowser: invalid URL. error: <nil>\n"},
      {"url that does not parse", "POST", "/open-url-from-browser?url=http%3A%2F%2Fa%20b", std::nullopt, 400,
       "handleOpenURLFromBrowser: invalid URL. error: parse \"http://a b\": ..."},
      {"url of another scheme", "POST", "/open-url-from-browser?url=file%3A%2F%2Fhost%2Fx", std::nullopt, 400,
       "handleOpenURLFromBrowser: invalid URL. error: unsupported scheme \"file\"\n"},
  };
  // Some cases rest on how a request is decoded. "KEY" fills Key, so names match without regard to
  // case; a JSON null counts as a request with no fields; a query with a broken escape is treated
  // as if it had no key, and the default is read. "<nil>" in an answer means the address parsed
  // without an error but lacks a host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Curl(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    // A wanted text that ends in three dots stands for a beginning: the dots are cut off and the
    // answer must start with the rest. It is used where the end is not spelled out, such as a
    // parser's own wording.
    if (c.want.ends_with("...")) {
      EXPECT_EQ(r.body.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
    // Errors are plain text and forbid content sniffing, so a browser will not take echoed input
    // for HTML. The successful cases in this table are JSON.
    if (c.status >= 400) {
      EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
      EXPECT_NE(r.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
    } else {
      EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    }
  }
  // The token was sent in an answer above and still must not show up in the log.
  EXPECT_EQ(logs.AllText().find("c<&>"), std::string::npos);
  std::lock_guard lock(fakes.mu);
  // The rejected requests were stopped before a notification was shown or an address opened.
  EXPECT_TRUE(fakes.notes.empty());
  EXPECT_TRUE(fakes.urls.empty());
}

TEST_F(ApiTest, SuccessAnswersOnTheWire) {
  // An empty list is valid and clears the store, while a missing or null one is answered 400. A
  // request that forgot the field can thus not wipe the printers.
  Reply r = Curl("POST", "/printers", R"({"printers":[]})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "");
  r = Curl("GET", "/printers");
  // An empty store gives an empty array, not null.
  EXPECT_EQ(r.body, "{\"printers\":[]}\n");
  r = Curl("GET", "/links");
  EXPECT_EQ(r.body, "{\"links\":[]}\n");
  // The keys are matched without regard to case. The answer below uses the fixed spelling and
  // gives fields that were not sent as empty strings.
  r = Curl("POST", "/links", R"({"links":[{"URL":"u","PrintToken":"p"}]})");
  EXPECT_EQ(r.status, 201);
  r = Curl("GET", "/links");
  EXPECT_EQ(r.body, R"({"links":[{"url":"u","printToken":"p","orgID":"","serverID":"","hostname":"","shareToken":""}]})"
                    "\n");

  // The beginning of a request body, left open inside the argument list; each use below adds the
  // printer name and closes the JSON.
  const std::string run = R"({"cmd-name":")" + updater + R"(","args":["exists","-n",)";
  r = Curl("POST", "/run-command", run + R"("markup"],"timeout-mins":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"exit-code\":2,\"message\":\"\\u003ca\\u003e\"}\n");
  // The body is JSON, but this route labels it as plain text.
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  // Without "timeout-mins" the limit is 0 and the command times out at once. This 500 still
  // carries the JSON form with exit code -1.
  r = Curl("POST", "/run-command", run + R"("Desk"]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"exit-code\":-1,\"message\":\"runCommand failed with error command execution timed out\"}\n");
  // The largest 64-bit number of minutes. Turning it into seconds would already overflow, so the
  // limit has to be capped before it is used; a wrapped value could be negative and time out at
  // once.
  r = Curl("POST", "/run-command", run + R"("Desk"],"timeout-mins":9223372036854775807})");
  EXPECT_EQ(r.status, 200);  // a limit past the longest duration is the longest one

  r = Curl("GET", "/client-info");
  EXPECT_EQ(r.body,
            R"({"loggedInUser":{"username":"ann"},"machine":{"hostname":"desk-1","os":{"name":"Windows 11 Pro",)"
            R"("version":"","arch":"amd64"},"ipAddresses":["10.0.0.5"]}})"
            "\n");
  // The unknown key "x" is ignored, and the other two are matched in spite of their upper case.
  r = Curl("POST", "/notify", R"({"Title":"t","MESSAGE":"m","x":1})");
  EXPECT_EQ(r.status, 200);
  r = Curl("POST", "/open-url-from-browser?url=http%3A%2F%2Fhost%2Fp");
  EXPECT_EQ(r.status, 200);
  std::lock_guard lock(fakes.mu);
  EXPECT_EQ(fakes.notes, (std::vector<std::pair<std::string, std::string>>{{"t", "m"}}));
  EXPECT_EQ(fakes.urls, std::vector<std::string>{"http://host/p"});
}

TEST_F(ApiTest, CollaboratorAndStoreFailuresAre500) {
  {
    std::lock_guard lock(fakes.mu);
    fakes.notifyErr = kit::Errorf("icon file %s does not exist or is not accessible: %w", "/x/desktop.ico",
                                  kit::Error::New("no such file"));
    fakes.openURLErr = kit::Error::New("no browser");
    fakes.info = kit::Error::New("no host name");
  }
  // A link that points to itself fails to open with any account, unlike a file with its
  // permissions removed, which root could still read. Nothing has been saved here yet, so the path
  // is free; otherwise creating the link would throw.
  std::filesystem::create_symlink(printerStore.Path(), printerStore.Path());  // exists, and cannot be opened
  // An empty file is not valid JSON, so reading it is a failure, whereas a store that was never
  // written gives an empty list.
  std::ofstream(links.Path()) << "";
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::optional<std::string> body;
    std::string want;
  } cases[] = {
      {"notify", "POST", "/notify", R"({"title":"t","message":"m"})",
       "failed to show notification, error icon file /x/desktop.ico does not exist or is not accessible: no such "
       "file\n"},
      {"printers", "GET", "/printers", std::nullopt,
       "failed to get installed printers. error: failed to open destination file " + printerStore.Path() + "..."},
      {"links", "GET", "/links", std::nullopt,
       "failed to get cloud print links. error: failed to decode links file " + links.Path() + "..."},
      {"client info", "GET", "/client-info", std::nullopt, "failed to get client info. error: no host name\n"},
      {"browser", "POST", "/open-url-from-browser?url=https%3A%2F%2Fh", std::nullopt, "no browser\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Curl(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500);
    if (c.want.ends_with("...")) {
      EXPECT_EQ(r.body.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  // A failed request also leaves an error line with the status, so the cause can be found without
  // the caller's help.
  auto line = logs.Find("respondWithError");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, kit::log::ErrorLevel);
  EXPECT_EQ(line->Field("status"), "500");
}

TEST_F(ApiTest, SignInDialogRoute) {
  struct Case {
    const char* name;
    const char* query;
    kit::Error err;
    int status;
    const char* body;
    bool fullSize;
    bool parseError;
  } cases[] = {
      {"no fullsize", "?url=http%3A%2F%2F127.0.0.1%3A9166%2Fapp", {}, 200, "", false, true},
      {"fullsize true", "?url=u&fullsize=True", {}, 200, "", true, false},
      {"fullsize 0", "?url=u&fullsize=0", {}, 200, "", false, false},
      {"already open", "?url=u&fullsize=false", kAlreadyOpen, 409, "the dialog window is already open\n", false, false},
      {"no user", "?url=u&fullsize=false", kit::Errorf("failed to get client info: %w", kit::Error::New("x")), 500,
       "failed to get client info: x\n", false, false},
  };
  // The flag is read as a boolean, so "True" is true and "0" is false. A missing flag counts as
  // false: the failure to parse it is logged, but the dialog still opens and the answer is 200.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    {
      std::lock_guard lock(fakes.mu);
      // Emptied for each case, so that the count of one below speaks of this request alone.
      fakes.opened.clear();
      fakes.openErr = c.err;
    }
    Reply r = Curl("GET", std::string("/open-authprompt") + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Taken after the request has been answered, because the dialog fake needs the same lock. It
    // is released at the end of each round, before the next request goes out.
    std::lock_guard lock(fakes.mu);
    ASSERT_EQ(fakes.opened.size(), 1u);
    EXPECT_EQ(fakes.opened[0].second, c.fullSize);
    auto line = logs.Find("handleLogin: failed to parse fullsize url param");
    EXPECT_EQ(line.has_value(), c.parseError);
    if (line) {
      EXPECT_EQ(line->Field("requestURI"), std::string("/open-authprompt") + c.query);
    }
  }
  EXPECT_EQ(fakes.opened[0].first, "u");
  Reply r = Curl("POST", "/close-authprompt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(ApiTest, UserIdentity) {
  struct Case {
    const char* name;
    bool withName;
    const char* token;  // null: none stored
    int status;
    const char* body;
  } cases[] = {
      {"name and token", true, "tok", 200, "ann:user-token://tok"},
      {"token only", false, "tok", 200, "user:user-token://tok"},
      {"name only", true, nullptr, 200, "ann"},
      {"neither", false, nullptr, 404, "token and username not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fakes.mu);
      if (c.withName) {
        fakes.info = SampleInfo();
      } else {
        fakes.info = kit::Error::New("no user");
      }
    }
    if (c.token) {
      ASSERT_FALSE(tokens.SaveToken("zentrelAuthCookie", c.token));
    } else {
      // The store is shared by all the cases, so the token of an earlier one has to be removed. In
      // the last case it is already gone, and removing it again is no error.
      ASSERT_FALSE(tokens.RemoveToken("zentrelAuthCookie"));
    }
    Reply r = Curl("GET", "/user-identity");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  }
}

TEST_F(ApiTest, EndRequestIsAnsweredFirstAndTheProcessEndsWithZero) {
  // The full answer arrives although the process is about to end: the exit comes after exitDelay,
  // here 20 ms.
  Reply r = Curl("POST", "/exit");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(fakes.WaitExit(5s), 0);
  EXPECT_EQ(logs.Count("HandleExit: received request to exit. closing..."), 1u);
}

// ---- lifecycle

TEST_F(ApiTest, ServingThatEndsOnItsOwnQuitsTheTrayAndEndsWithOne) {
  auto o = ServerOptions();
  // The fixture's server holds this port, so the second one cannot bind it. Start is called
  // without Listen, which makes the failure happen on the serving task, where no caller could
  // receive an error.
  o.port = server->Port();  // already taken
  zthttp::Server second(std::move(o));
  second.Start();
  EXPECT_EQ(fakes.WaitExit(5s), 1);
  // Can be checked right after the wait, since the tray is asked to quit before the exit is
  // called.
  EXPECT_EQ(fakes.quits, 1);
  auto line = logs.Find("Server: the user context server exit with error. Exit the application");
  ASSERT_TRUE(line);
  EXPECT_NE(line->error.find("address already in use"), std::string::npos) << line->error;
}

TEST_F(ApiTest, ShutdownClosesThePortAndTheProcessRunsOn) {
  // Read while the server is running, for the connection attempt at the end.
  int port = server->Port();
  server->Shutdown();
  EXPECT_EQ(logs.Count("Server: successfully shut down usercontextservice server"), 1u);
  // A second shutdown does nothing but log, so closing twice is allowed.
  server->Shutdown();
  EXPECT_EQ(logs.Count("Server: there was an attempt to shutdown a non-running httpServer"), 1u);
  auto res = testing::httptest::RunCurl({"-sS", kit::Sprintf("http://127.0.0.1:%d/", port)});
  // Curl fails because nothing listens on the port any more.
  EXPECT_NE(res.exitCode, 0);
  std::lock_guard lock(fakes.mu);
  // A requested shutdown must not be taken for serving that broke down, which would end the
  // process with 1.
  EXPECT_FALSE(fakes.exitCode);
  EXPECT_EQ(fakes.quits, 0);
}

// The tray's exit closes the server on the tray's loop, while a notification
// request waits for that same loop to show its balloon.
TEST_F(ApiTest, ShutdownDoesNotWaitForRequestsInProgress) {
  // Two signals fix the order of events: "waiting" tells the test that the handler is inside
  // notify, and "loopFree" keeps it there until the test lets go.
  std::promise<void> loopFree;
  std::shared_future<void> free = loopFree.get_future().share();
  std::promise<void> waiting;
  auto o = ServerOptions();
  o.notify = [&](const std::string&, const std::string&) {
    // A promise can be set once, so this server may be sent just one notification.
    waiting.set_value();
    free.wait();
    return kit::Error();
  };
  Serve(std::move(o));
  const std::string url = server->BaseURL() + "/notify";
  // Runs on a thread of its own, since curl blocks until it is answered or cut off.
  auto request = std::async(std::launch::async, [&] {
    return testing::httptest::RunCurl(
        {"-sS", "-H", "Authorization: Bearer " + kToken, "--data-binary", R"({"title":"t"})", url});
  });
  // Shutting down before the handler is inside notify would prove nothing about requests in
  // progress.
  ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);

  auto shutdown = std::async(std::launch::async, [&] { server->Shutdown(); });
  // The result is kept and checked without leaving the test. An early return would skip the
  // release below; the handler would then wait for good, and the futures' destructors with it.
  bool atOnce = shutdown.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(atOnce) << "the shut-down waited for the request";
  // The request's connection is closed while its handler still waits.
  bool closed = request.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(closed) << "the open connection was left open";
  // Lets the handler finish, which has to happen before the server is destroyed, because its
  // destructor joins the tasks.
  loopFree.set_value();
  shutdown.wait();
  EXPECT_EQ(logs.Count("Server: successfully shut down usercontextservice server"), 1u);
  auto answer = request.get();
  // The connection was closed without an answer, so curl reports a failure.
  EXPECT_NE(answer.exitCode, 0) << "answered: " << answer.out;
  // Destroyed here because the notify callback refers to local variables of this test; the fixture
  // would destroy the server only after they are gone.
  server.reset();
}

// Uses no fixture, so the collaborators that are not set here take their defaults. The exit
// callback is replaced because the default would end the whole test program.
TEST(ApiDefaults, InitialiseCustomGivesTheRouterWithoutServing) {
  testing_logcapture::LogCapture logs;
  zthttp::Options o;
  o.port = 0;
  o.masterToken = [] { return kit::Result<std::string>(std::string("t")); };
  o.exitProcess = [](int code) { ADD_FAILURE() << "exit " << code; };
  // Passes a copy, as the same options are handed to a server below.
  kit::httpserver::Router router = zthttp::InitialiseCustom(o);
  EXPECT_EQ(logs.Count("Handler: attached handlers to router"), 1u);
  EXPECT_EQ(logs.Count("Server: initialised http package"), 1u);
  // With no sign-in dialog wired, the route answers 500 instead of failing the server.
  zthttp::Server server(std::move(o));
  ASSERT_FALSE(server.Listen());
  server.Start();
  auto res = testing::httptest::RunCurl(
      {"-sS", "-H", "Authorization: Bearer t", server.BaseURL() + "/open-authprompt?url=u&fullsize=false"});
  EXPECT_EQ(res.out, "the sign-in dialog is not available\n");
  // The local server is still running at this point. It is not the process-wide one, so this call
  // finds nothing to close and just logs.
  zthttp::ShutdownHTTPServer();  // none serving process-wide
  EXPECT_EQ(logs.Count("Server: there was an attempt to shutdown a non-running httpServer"), 1u);
}

}  // namespace
