/*
 * Answers HTTP requests on a loopback port from in-memory stores that a test can fill, script and
 * inspect. A request enters Serve, which logs it and looks for a scripted or standing answer;
 * without one, Route checks the route, then the bearer token, and works on the stores. mu_ guards
 * the stores, the answers and the log, while serverMu_ guards the server's life, so a handler does
 * not wait for the lock that Down holds. Closing the port after "/exit" falls to a thread of its
 * own, ExitWorker, because Down joins the serving thread.
 */
#include "testing/fakeucs/fakeucs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "kit/jsonutil/jsonutil.hpp"
#include "kit/base/io.hpp"
#include "kit/httpserver/handler.hpp"
#include "kit/httpserver/request.hpp"
#include "kit/httpserver/response.hpp"
#include "kit/httpserver/url.hpp"
#include "kit/osutils/process.hpp"

namespace testing_fakeucs {

namespace hs = kit::httpserver;
using nlohmann::json;

namespace {

// A socket bound to 127.0.0.1:port without listening, or -1. Bound with
// SO_REUSEADDR so that the closed server's connections in TIME_WAIT do not
// stand in the way; the kernel still hands the port to no one binding port 0.
int ReservePort(int port) {
  // Close-on-exec keeps the reservation out of programs started meanwhile; a child that inherited
  // the descriptor would go on holding the port after this process let go of it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJSON = "application/json; charset=utf-8";

// Lists of pairs that begin with a string become JSON objects here; json::array says outright that
// the single address is a list.
json DefaultClientInfo() {
  return json{{"loggedInUser", {{"username", "ann"}}},
              {"machine",
               {{"hostname", "desk-1"},
                {"os", {{"name", "windows"}, {"version", ""}, {"arch", "amd64"}}},
                {"ipAddresses", json::array({"10.0.0.5"})}}}};
}

// Builds the response in wire order: header, status, body. An Answer with an empty body sends its
// status without a body write.
void Write(hs::ResponseWriter& w, const Answer& a) {
  if (!a.contentType.empty()) w.Headers().Set("Content-Type", a.contentType);
  w.WriteHeader(a.status);
  if (!a.body.empty()) w.Write(a.body);
}

// The bearer check's answers carry the message alone, without a line end.
void BareText(hs::ResponseWriter& w, int status, std::string_view text) {
  Write(w, Answer{status, std::string(text), kText});
}

std::string TrimSpace(std::string_view s) {
  // The unsigned char parameter matters: isspace is undefined for negative values, which a plain
  // char above 127 can have.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Parts of s split at every sep, as Go's strings.Split.
size_t CountParts(std::string_view s, std::string_view sep) {
  // Starts at one because a string without sep is still one part: "" gives 1, "Bearer x" gives 2,
  // "Bearer Bearer x" gives 3. sep must not be empty, or the search would find the same place
  // forever.
  size_t parts = 1;
  for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, at + sep.size())) parts++;
  return parts;
}

// Gives null for a body that is not JSON and also for valid JSON that is not an object, such as
// "[1]". Route tests for null to tell a bad body from "{}", which goes on to the checks of its
// fields.
json ParseObject(const std::string& body) {
  json j = kit::jsonutil::ParseOrDiscarded(body);
  return j.is_object() ? j : json();
}

using kit::jsonutil::Find;

// A missing key and a value of another type both read as "", so callers need one emptiness check
// for a required field: {"key": 5} counts as having no key.
std::string Text(const json& obj, std::string_view key) {
  const json* v = Find(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// A link with the service's own key names.
json StoredLink(const json& in) {
  // Copies the six known keys and drops others. Keys missing from the input are stored as "", so
  // {"url": "u", "x": 1} becomes an object of six strings with "u" under "url".
  json out = json::object();
  for (const char* key : {"url", "hostname", "shareToken", "printToken", "orgID", "serverID"}) out[key] = Text(in, key);
  return out;
}

}  // namespace

Answer TextAnswer(int status, std::string_view text) { return Answer{status, std::string(text) + "\n", kText}; }

Answer JSONAnswer(int status, const json& body) { return Answer{status, kit::jsonutil::Text(body), kJSON}; }

FakeUCS::FakeUCS(Options options) : options_(std::move(options)), clientInfo_(DefaultClientInfo()) {
  // Started in the body, when the members it uses are built. If Up fails and the constructor
  // throws, the jthread member's own destructor stops and joins the worker.
  exitTask_ = std::jthread([this](std::stop_token st) { ExitWorker(st); });
  if (kit::Error err = Up()) throw std::runtime_error("fake user context service: " + err.Text());
}

FakeUCS::~FakeUCS() {
  // The worker has to be gone before Down runs and members die, since it calls Down itself. If it
  // is sleeping out exitDelay, the join waits for that sleep to end; the worker then sees the stop
  // request and returns.
  exitTask_.request_stop();
  exitCv_.notify_all();
  exitTask_ = {};
  Down();
  // Down leaves the port reserved, whether it ran just now or earlier, so the reserving socket is
  // closed last.
  if (reserved_ >= 0) ::close(reserved_);
}

std::string FakeUCS::BaseURL() const { return kit::Sprintf("http://127.0.0.1:%d", port_); }
int FakeUCS::Port() const { return port_; }

kit::Error FakeUCS::Up() {
  std::lock_guard lock(serverMu_);
  if (server_) return {};
  // The reservation holds the very port that Listen is about to bind, so it is given up first.
  if (reserved_ >= 0) {
    ::close(reserved_);
    reserved_ = -1;
  }
  hs::ServerOptions so;
  so.address = "127.0.0.1";
  // port_ is 0 on the first call, which lets the kernel choose a free port; later calls pass the
  // number stored below, so BaseURL stays valid across Down and Up.
  so.port = port_;
  so.handler = [this](hs::ResponseWriter& w, hs::Request& r) { Serve(w, r); };
  so.errorLog = [](const std::string&) {};
  auto server = std::make_unique<hs::Server>(std::move(so));
  // On failure the new server is dropped and server_ stays null, so IsUp is still false.
  if (kit::Error err = server->Listen()) return err;
  port_ = server->Port();
  serveTask_ = std::jthread([s = server.get()] { s->Serve(); });
  server_ = std::move(server);
  return {};
}

void FakeUCS::Down() {
  std::lock_guard lock(serverMu_);
  // Leaving early when already down also keeps the descriptor in reserved_ from being overwritten.
  if (!server_) return;
  server_->Close();
  // Assigning an empty jthread joins the old one, so Serve has returned before the server object
  // it runs on is destroyed in the next step.
  serveTask_ = {};
  server_.reset();
  reserved_ = ReservePort(port_);
  downCv_.notify_all();
}

bool FakeUCS::IsUp() const {
  std::lock_guard lock(serverMu_);
  return server_ != nullptr;
}

// Returns at once when the port is already closed. Down clears server_ and notifies under the same
// lock, so the change cannot slip in between the check and the wait.
bool FakeUCS::WaitDown(kit::Duration limit) const {
  std::unique_lock lock(serverMu_);
  return downCv_.wait_for(lock, limit, [this] { return server_ == nullptr; });
}

void FakeUCS::ExitWorker(std::stop_token stop) {
  while (true) {
    {
      // The lock ends with this block. Down must run without mu_, since handlers still finishing
      // may need it.
      std::unique_lock lock(mu_);
      if (!exitCv_.wait(lock, stop, [this] { return exitRequested_; })) return;
      // Cleared so that one request closes the port once; after a later Up the worker waits for a
      // new "/exit".
      exitRequested_ = false;
    }
    // The delay gives the response to "/exit" time to reach the client before the connections are
    // closed.
    std::this_thread::sleep_for(options_.exitDelay);
    if (stop.stop_requested()) return;
    Down();
  }
}

void FakeUCS::Script(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(mu_);
  scripted_[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void FakeUCS::SetAnswer(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(mu_);
  // Replaces an earlier standing answer for the same method and path. Scripted ones still go first
  // while their queue lasts.
  standing_[{std::move(method), std::move(path)}] = std::move(answer);
}

void FakeUCS::ClearAnswers() {
  std::lock_guard lock(mu_);
  scripted_.clear();
  standing_.clear();
}

// Returns a copy taken under the lock, as the other readers do, so a test can go through it while
// handlers add more.
std::vector<Request> FakeUCS::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Request> FakeUCS::RequestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeUCS::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::map<std::string, std::string> FakeUCS::Tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

void FakeUCS::SetToken(const std::string& key, const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_[key] = token;
}

json FakeUCS::Printers() const {
  std::lock_guard lock(mu_);
  return printers_;
}

json FakeUCS::Links() const {
  std::lock_guard lock(mu_);
  return links_;
}

void FakeUCS::SetClientInfo(json info) {
  std::lock_guard lock(mu_);
  clientInfo_ = std::move(info);
}

// Records the end under the current dialog's number, for "/authprompt-state" to report. When no
// dialog is open the previous record stays untouched.
bool FakeUCS::EndDialog(const std::string& outcome, const std::string& error) {
  std::lock_guard lock(mu_);
  if (!dialogOpen_) return false;
  dialogOpen_ = false;
  dialogEnded_ = json{{"dialog", lastDialog_}, {"outcome", outcome}, {"error", error}};
  return true;
}

void FakeUCS::ForgetDialogs() {
  std::lock_guard lock(mu_);
  dialogOpen_ = false;
  // Numbering starts over, so the next dialog opened is number 1 again.
  lastDialog_ = 0;
  dialogEnded_ = nullptr;
}

bool FakeUCS::DialogOpen() const {
  std::lock_guard lock(mu_);
  return dialogOpen_;
}

int64_t FakeUCS::DialogsOpened() const {
  std::lock_guard lock(mu_);
  return lastDialog_;
}

std::vector<std::pair<std::string, std::string>> FakeUCS::Notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

void FakeUCS::Serve(hs::ResponseWriter& w, hs::Request& r) {
  auto body = kit::ReadAll(r.Body());
  Request logged{r.method, r.path, r.rawQuery, r.target, r.header, body.value};
  std::optional<Answer> answer;
  {
    std::lock_guard lock(mu_);
    // Logged before an answer is chosen, so scripted, refused and unknown requests are in the log
    // too, and a client that has its response can count on finding its request there.
    requests_.push_back(logged);
    auto key = std::make_pair(r.method, r.path);
    // A used-up queue stays in the map empty, hence the second check; the request then falls
    // through to the standing answer or the route.
    if (auto it = scripted_.find(key); it != scripted_.end() && !it->second.empty()) {
      answer = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto st = standing_.find(key); st != standing_.end()) {
      answer = st->second;
    }
  }
  if (answer) {
    // Reached with mu_ released, so a hanging request does not block others. The loop sleeps hour
    // by hour until the request's context ends, then returns without writing.
    if (answer->hang) {
      while (r.Context().SleepFor(std::chrono::hours(1))) {
      }
      return;
    }
    Write(w, *answer);
    return;
  }
  Route(w, r, body.value);
}

bool FakeUCS::Authorised(hs::ResponseWriter& w, const hs::Request& r) const {
  std::string header = r.header.Get("Authorization");
  // Exactly one "Bearer" is accepted, which means two parts. No header gives 1 part and a doubled
  // word gives 3; both are refused before the token is looked at.
  if (CountParts(header, "Bearer") != 2) {
    BareText(w, 401, "Auth header is not formatted correctly");
    return false;
  }
  // 6 is the length of "Bearer"; white space around the token is trimmed, so "Bearer  tok "
  // compares as "tok".
  if (TrimSpace(header.substr(header.find("Bearer") + 6)) != options_.token) {
    BareText(w, 401, "invalid token");
    return false;
  }
  return true;
}

void FakeUCS::Route(hs::ResponseWriter& w, hs::Request& r, const std::string& body) {
  const std::string& m = r.method;
  const std::string& p = r.path;
  static const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/open-authprompt"}, {"POST", "/close-authprompt"},
      {"POST", "/notify"},         {"GET", "/token"},
      {"POST", "/token"},          {"DELETE", "/token"},
      {"GET", "/printers"},        {"POST", "/printers"},
      {"GET", "/links"},           {"POST", "/links"},
      {"POST", "/run-command"},    {"POST", "/exit"},
      {"GET", "/client-info"},     {"POST", "/open-url-from-browser"},
      {"GET", "/authprompt-state"}};
  // Unknown routes get 404 before the token is checked, so a probe of "/" needs no authorisation.
  // The method is part of the match: GET on "/exit" is a 404 too.
  if (std::find(routes.begin(), routes.end(), std::make_pair(m, p)) == routes.end()) {
    hs::NotFound(w, r);
    return;
  }
  if (!Authorised(w, r)) return;
  json req = ParseObject(body);
  // Handled before mu_ is taken: the program may run for minutes, and RunCommand locks mu_ itself,
  // which would deadlock on this non-recursive mutex.
  if (p == "/run-command" && options_.runCommands) {
    RunCommand(w, req);
    return;
  }
  // Held to the end of the function, so the branches below see and change the stores as one step.
  std::unique_lock lock(mu_);
  if (options_.dialogs && p == "/open-authprompt") {
    if (dialogOpen_) {
      Write(w, TextAnswer(409, "the dialog window is already open"));
      return;
    }
    dialogOpen_ = true;
    ++lastDialog_;
    Write(w, Answer{200, "", ""});
  } else if (options_.dialogs && p == "/close-authprompt") {
    if (dialogOpen_) {
      dialogOpen_ = false;
      dialogEnded_ = json{{"dialog", lastDialog_}, {"outcome", "closed"}, {"error", ""}};
    }
    Write(w, Answer{200, "", ""});
  } else if (p == "/authprompt-state") {
    json st{{"open", dialogOpen_}, {"dialog", lastDialog_}};
    // The record of the last ended dialog survives the opening of the next. With dialog 1 closed
    // and 2 open, the state has "dialog" 2 and an "ended" whose "dialog" is 1, so clients must
    // compare the numbers.
    if (!dialogEnded_.is_null()) st["ended"] = dialogEnded_;
    // Also served without the dialogs option, where nothing opens a dialog: open is false and the
    // number 0.
    Write(w, JSONAnswer(200, st));
  } else if (p == "/open-authprompt" || p == "/close-authprompt" || p == "/open-url-from-browser") {
    Write(w, Answer{200, "", ""});
  } else if (p == "/notify") {
    if (req.is_null()) {
      Write(w, TextAnswer(400, "failed to parse notification request, error " + body));
      return;
    }
    notifications_.emplace_back(Text(req, "title"), Text(req, "message"));
    Write(w, Answer{200, "", ""});
  } else if (p == "/token" && m == "GET") {
    std::string key = r.Query().Get("key");
    if (key.empty()) key = "zentrelAuthCookie";
    auto it = tokens_.find(key);
    if (it == tokens_.end()) {
      Write(w, TextAnswer(404, "token with key='" + key + "' not found"));
      return;
    }
    Write(w, JSONAnswer(200, json{{"token", it->second}}));
  } else if (p == "/token" && m == "POST") {
    if (req.is_null()) {
      Write(w, TextAnswer(400, "failed to unmarshal saveTokenRequest. error: invalid JSON"));
      return;
    }
    std::string key = Text(req, "key"), token = Text(req, "token");
    if (key.empty() || token.empty()) {
      Write(w, TextAnswer(400,
                          "saveToken request is missing one or both of the required fields 'key' and 'token'. "
                          "req: {Key:" +
                              key + "}"));
      return;
    }
    // The key in the body may be percent-encoded: "a%20b" is stored as "a b". A key that does not
    // decode is stored as it came.
    auto unescaped = hs::QueryUnescape(key);
    tokens_[unescaped.err ? key : unescaped.value] = token;
    Write(w, Answer{201, "", ""});
  } else if (p == "/token" && m == "DELETE") {
    std::string key = Text(req, "key");
    if (key.empty()) {
      Write(w, TextAnswer(400, "removeToken request is missing required field 'key'. req: {Key:}"));
      return;
    }
    // Erasing an unknown key does nothing, and the answer is 200 either way.
    tokens_.erase(key);
    Write(w, Answer{200, "", ""});
  } else if (p == "/printers" && m == "GET") {
    Write(w, JSONAnswer(200, json{{"printers", printers_}}));
  } else if (p == "/printers") {
    const json* list = req.is_null() ? nullptr : Find(req, "printers");
    if (!list || list->is_null()) {
      Write(w, TextAnswer(400, "request body's 'printers' cannot be empty"));
      return;
    }
    // Replaces the whole store; an empty list is accepted and clears it, while a missing or null
    // "printers" is refused above.
    printers_ = *list;
    Write(w, Answer{201, "", ""});
  } else if (p == "/links" && m == "GET") {
    Write(w, JSONAnswer(200, json{{"links", links_}}));
  } else if (p == "/links") {
    const json* list = req.is_null() ? nullptr : Find(req, "links");
    if (!list || !list->is_array()) {
      Write(w, TextAnswer(400, "request body's 'links' cannot be empty"));
      return;
    }
    // Built aside and moved in when complete, so links_ is replaced as a whole.
    json stored = json::array();
    for (const auto& l : *list) stored.push_back(StoredLink(l));
    links_ = std::move(stored);
    Write(w, Answer{201, "", ""});
  } else if (p == "/run-command") {
    if (Text(req, "cmd-name").empty()) {
      Write(w, TextAnswer(400, "runCommand request is missing required field 'cmd-name'. req: {}"));
      return;
    }
    // The body is JSON but is sent as plain text, the same as in RunCommand.
    Write(w, Answer{200, kit::jsonutil::Text(json{{"exit-code", 0}, {"message", ""}}), kText});
  } else if (p == "/exit") {
    Write(w, Answer{200, "", ""});
    // Set under mu_, so the worker either sees the flag in its check or is woken by the
    // notification.
    exitRequested_ = true;
    exitCv_.notify_all();
  } else if (p == "/client-info") {
    Write(w, JSONAnswer(200, clientInfo_));
  }
}

void FakeUCS::SetCommandEnv(std::optional<std::vector<std::string>> env) {
  std::lock_guard lock(mu_);
  commandEnv_ = std::move(env);
}

// Runs the program and answers with its exit code and output. Must be called without mu_ held. A
// program that ends with a non-zero code still gets status 200, with the code in the body.
void FakeUCS::RunCommand(hs::ResponseWriter& w, const json& req) {
  kit::osutils::ProcessSpec spec;
  spec.program = Text(req, "cmd-name");
  if (spec.program.empty()) {
    Write(w, TextAnswer(400, "runCommand request is missing required field 'cmd-name'. req: {}"));
    return;
  }
  if (const json* args = Find(req, "args"); args && args->is_array()) {
    // Arguments that are not strings are passed as their JSON text, so 5 becomes "5" and true
    // becomes "true".
    for (const auto& a : *args) spec.args.push_back(a.is_string() ? a.get<std::string>() : kit::jsonutil::Text(a));
  }
  {
    // The environment is copied under the lock, which is released before the program starts; a
    // later SetCommandEnv affects later commands.
    std::lock_guard lock(mu_);
    spec.env = commandEnv_;
  }
  const json* mins = Find(req, "timeout-mins");
  // A missing or non-integer timeout counts as 0 minutes, which leaves the command no time: the
  // answer is then the timeout one below, with exit code -1.
  int64_t minutes = mins && mins->is_number_integer() ? mins->get<int64_t>() : 0;
  auto run = kit::osutils::RunProcess(kit::Context::Background(), spec, std::chrono::minutes(minutes));
  if (run.err.Is(kit::osutils::ErrProcessTimedOut)) {
    Write(w, Answer{500,
                    kit::jsonutil::Text(json{{"exit-code", -1},
                                             {"message", "runCommand failed with error command execution timed out"}}),
                    kText});
    return;
  }
  Write(w, Answer{200, kit::jsonutil::Text(json{{"exit-code", run.value.exitCode}, {"message", run.value.output}}),
                  kText});
}

}  // namespace testing_fakeucs
