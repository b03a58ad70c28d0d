/*
 * Answers HTTP requests that act in the user's session: the sign-in dialog, notifications, stored
 * tokens, printers, links and one permitted command. In Server a request first meets the loopback
 * and size checks, then the router's bearer check and capped body read, and last a handler that
 * decodes JSON, calls a store or callback held in State, and writes the reply. The handlers share
 * one State, owned by the router's closures. Server runs the listener on its own thread, and
 * unless a shutdown was asked for first, the end of that thread ends the process.
 */
#include "usercontextservice/zthttp/zthttp.hpp"

#include <openssl/crypto.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "kit/jsonutil/jsonutil.hpp"
#include "kit/base/io.hpp"
#include "kit/httpserver/loopback.hpp"
#include "kit/httpserver/request.hpp"
#include "kit/httpserver/response.hpp"
#include "kit/httpserver/url.hpp"
#include "kit/log/log.hpp"
#include "kit/osutils/executable.hpp"
#include "usercontextservice/mastertoken/mastertoken.hpp"
#include "usercontextservice/storeutil/storeutil.hpp"
#include "usercontextservice/zthttp/standin/shell.hpp"

namespace usercontextservice::zthttp {

namespace {

namespace hs = kit::httpserver;
using kit::jsonutil::Json;
using kit::jsonutil::ObjectReader;
using kit::jsonutil::OrderedJson;

constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJSONType = "application/json; charset=utf-8";

// ---- request and reply records

struct notificationRequest {
  std::string Title, Message;
};
// The reads are chained and Err is asked once at the end, the pattern that the other FromJSON
// functions here follow too.
kit::Error FromJSON(const Json& j, notificationRequest& out) {
  return ObjectReader(j, "notificationRequest").Read("title", out.Title).Read("message", out.Message).Err();
}

struct saveTokenRequest {
  std::string Token, Key;
  // The token is never printed.
  std::string GoFormat(const kit::FmtSpec& spec) const {
    // The Token slot is printed as empty text whether or not a token was sent, so the %+v in
    // handleSaveToken's 400 reply shows the key alone.
    return kit::FormatStruct(spec, "zthttp.saveTokenRequest", {{"Token", ""}, {"Key", Key}});
  }
};
kit::Error FromJSON(const Json& j, saveTokenRequest& out) {
  return ObjectReader(j, "saveTokenRequest").Read("token", out.Token).Read("key", out.Key).Err();
}

struct removeTokenRequest {
  std::string Key;
  std::string GoFormat(const kit::FmtSpec& spec) const {
    return kit::FormatStruct(spec, "zthttp.removeTokenRequest", {{"Key", Key}});
  }
};
kit::Error FromJSON(const Json& j, removeTokenRequest& out) {
  return ObjectReader(j, "removeTokenRequest").Read("key", out.Key).Err();
}

struct runCommandRequest {
  std::string CmdName;
  std::vector<std::string> Args;
  // Minutes exactly as the caller sent them, negative or huge values included; MinutesLimit bounds
  // them before use.
  int64_t TimeoutMins = 0;
  std::string GoFormat(const kit::FmtSpec& spec) const {
    return kit::FormatStruct(spec, "zthttp.runCommandRequest",
                             {{"CmdName", CmdName}, {"Args", Args}, {"TimeoutMins", TimeoutMins}});
  }
};
kit::Error FromJSON(const Json& j, runCommandRequest& out) {
  return ObjectReader(j, "runCommandRequest")
      .Read("cmd-name", out.CmdName)
      .Read("args", out.Args)
      .Read("timeout-mins", out.TimeoutMins)
      .Err();
}

struct savePrinterRequest {
  // Optional, so that a list that was not given differs from an empty one: the first is answered
  // 400, the second goes on to the store.
  std::optional<std::vector<printers::PrinterDef>> Printers;
};
kit::Error FromJSON(const Json& j, savePrinterRequest& out) {
  return ObjectReader(j, "savePrinterRequest").Read("printers", out.Printers).Err();
}

struct addLinksRequest {
  // As with Printers, handleAddLinks tests only for presence, so an empty list is accepted and
  // passed to AddLinks.
  std::optional<std::vector<cloudprintlinks::Link>> Links;
};
kit::Error FromJSON(const Json& j, addLinksRequest& out) {
  return ObjectReader(j, "addLinksRequest").Read("links", out.Links).Err();
}

// ---- answers

void respond(hs::ResponseWriter& w, int status, std::string_view text) {
  kit::log::WithFields("message", text).Debug("Handler: responding...");
  // The content type is set before WriteHeader, and the status before the body; writeJSON and
  // handleUserIdentity keep the same order.
  w.Headers().Set("Content-Type", kTextType);
  w.WriteHeader(status);
  if (kit::IoResult res = w.Write(text); res.err) {
    kit::log::WithError(res.err).Error(
        "Handler: failed to write to response body while handling unauthiorised request");
  }
}

// The same text goes to the caller and, at error level, into the log, so a handler must put
// nothing into it that may not be seen in both places.
void respondWithError(hs::ResponseWriter& w, const std::string& text, int status) {
  hs::ReplyError(w, text, status);
  kit::log::WithFields("status", status, "errMsg", text).Error("respondWithError");
}

// The content type is a parameter because run-command replies send their JSON as plain text, while
// jsonMarshall sends application/json.
void writeJSON(hs::ResponseWriter& w, const OrderedJson& value, int status, const char* contentType) {
  w.Headers().Set("Content-Type", contentType);
  w.WriteHeader(status);
  w.Write(storeutil::EncodeLine(value));
}

void jsonMarshall(hs::ResponseWriter& w, const OrderedJson& value) { writeJSON(w, value, 200, kJSONType); }

// The run-command reply carries the content type that the text of a JSON body sniffs as.
void respondWithExitCodeAndMessage(hs::ResponseWriter& w, const std::string& message, int64_t exitCode, int status) {
  // Serves refused, failed and finished commands alike, so the HTTP status tells them apart: a
  // refusal is 403 and a failed run 500, both with exit-code -1. A command that ran and ended with
  // 3 is answered 200 with exit-code 3 in the body.
  writeJSON(w, OrderedJson{{"exit-code", exitCode}, {"message", message}}, status, kTextType);
  kit::log::WithFields("exitCode", exitCode, "status", status, "msg", message).Error("respondWithExitCodeAndMessage");
}

void respondEmpty(hs::ResponseWriter& w, int status) { w.WriteHeader(status); }

// Reads, parses and decodes in turn, each step running only if the one before it succeeded, so err
// names the first failure. All paths meet at the close below. Behind capBody the body read here is
// the copy in memory, unless contentLength was 0 and the original was left in place.
template <class T>
kit::Error jsonUnMarshall(hs::Request& r, T& out) {
  auto body = kit::ReadAll(r.Body());
  kit::Error err;
  if (body.err) {
    err = kit::Errorf("failed to read from request body: %w", body.err);
  } else if (auto parsed = kit::jsonutil::Parse(body.value); parsed.err) {
    err = kit::Errorf("failed to unmarshal body onto JSON: %w", parsed.err);
  } else if (kit::Error e = kit::jsonutil::Decode(parsed.value, out)) {
    err = kit::Errorf("failed to unmarshal body onto JSON: %w", e);
  }
  // A close failure is logged but does not change the result, since the data has been dealt with
  // by then. A body that was already closed is not worth a log line.
  if (kit::Error closeErr = r.Body().Close(); closeErr && !closeErr.Is(kit::ErrClosed)) {
    kit::log::WithError(closeErr).Error("JsonMarshall: failed to close request body");
  }
  return err;
}

// Narrows the view from both ends and copies what is left, so the result does not depend on the
// caller's buffer. Text of nothing but whitespace gives an empty string.
std::string TrimSpace(std::string_view s) {
  // The parameter is unsigned char because std::isspace is undefined for negative values, which a
  // plain char above 127 can become.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  // Only these twelve spellings match, case included: "TRUE" gives true, while "tRUE" and empty
  // text give no value. The caller decides what no value means.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A URL for log lines: no query or fragment, where tokens travel.
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// timeout-mins as a duration. Limits past a hundred years are a hundred
// years: a deadline that far off must still fit the clock.
kit::Duration MinutesLimit(int64_t minutes) {
  // This comes to 52,560,000 minutes. A request for 60 stays 60, one for 60,000,000 becomes
  // 52,560,000, and negative values are bounded the same way on their side.
  constexpr int64_t longest = 100LL * 365 * 24 * 60;
  // The clamp works on the plain integer, before the conversion to kit::Duration, where a larger
  // count could overflow.
  return std::chrono::minutes(std::clamp<int64_t>(minutes, -longest, longest));
}

// ---- the package state behind the router

struct State {
  // Fills in the callbacks that were left empty, so handlers call runCommand, openURL,
  // masterToken, clientInfo and exitProcess without testing them. The dialog and notify callbacks
  // get no default, so their handlers must test before calling.
  explicit State(Options o) : options(std::move(o)) {
    if (!options.runCommand) {
      options.runCommand = [](const std::string& n, const std::vector<std::string>& a, kit::Duration l) {
        return command::RunCommand(n, a, l);
      };
    }
    if (!options.openURL) options.openURL = [](const std::string& u) { return standin::OpenWithDefaultHandler(u); };
    if (!options.masterToken) options.masterToken = [] { return mastertoken::Get(); };
    if (!options.clientInfo) options.clientInfo = [] { return clientinfo::Get(); };
    // _Exit skips destructors and atexit handlers, so no static object is torn down while other
    // threads may still be using it.
    if (!options.exitProcess) options.exitProcess = [](int code) { std::_Exit(code); };
    if (options.updaterPath.empty()) {
      // Without its own path the program runs no command at all.
      if (auto self = kit::osutils::Executable(); !self.err) {
        // The updater is expected beside this executable: a program at /opt/app/svc gives
        // /opt/app/ followed by UpdaterName. commandAllowed compares requests with this whole
        // string.
        options.updaterPath = (std::filesystem::path(self.value).parent_path() / UpdaterName).string();
      }
    }
    // These three pointers are borrowed and never deleted here, so a store handed in through the
    // options must outlive the router.
    tokens = options.tokens ? options.tokens : &auth::DefaultStore();
    printerStore = options.printers ? options.printers : &printers::DefaultStore();
    links = options.links ? options.links : &cloudprintlinks::DefaultStore();
  }
  // The exit task must not outlive the options it reads.
  ~State() {
    std::lock_guard lock(exitMu);
    // Assigning an empty jthread requests a stop and joins the old one. The stop wakes the wait in
    // ExitLater, so an exit that is still pending is dropped.
    exitTask = {};
  }

  // Ends the process exitDelay from now, once, on a task of its own.
  void ExitLater() {
    std::lock_guard lock(exitMu);
    // A thread stays joinable after its function has returned, so later calls start nothing even
    // when the exit function came back.
    if (exitTask.joinable()) return;
    exitTask = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any cv;
      // The predicate is always false, so a spurious wakeup goes back to waiting, and only the
      // elapsed delay or a stop request ends the wait. wait_for returns false in both cases, which
      // is why the stop token is asked afterwards. The mutex is local because no other thread
      // signals this condition.
      if (cv.wait_for(lock, stop, options.exitDelay, [] { return false; }) || stop.stop_requested()) return;
      options.exitProcess(0);
    });
  }

  Options options;
  kit::httpserver::RefusalLog refusals{"Server"};
  auth::Store* tokens;
  printers::Store* printerStore;
  cloudprintlinks::Store* links;
  // Guards exitTask, which ExitLater and the destructor both assign.
  std::mutex exitMu;
  std::jthread exitTask;
};

using Handler = void (*)(State& s, hs::ResponseWriter& w, hs::Request& r);

// ---- handlers

void handleLogin(State& s, hs::ResponseWriter& w, hs::Request& r) {
  hs::Values query = r.Query();
  std::string url = query.Get("url");
  std::optional<bool> fullSize = ParseBool(query.Get("fullsize"));
  // A missing or unreadable fullsize is logged but does not fail the request; the dialog is then
  // opened with false.
  if (!fullSize) {
    kit::log::WithFields("requestURI", r.target).Error("handleLogin: failed to parse fullsize url param");
  }
  if (!s.options.dialog.open) {
    respondWithError(w, "the sign-in dialog is not available", 500);
    return;
  }
  kit::Error err = s.options.dialog.open(url, fullSize.value_or(false));
  // A dialog that is already open gets 409, so the caller can tell it from a real failure, which
  // gets 500. The alreadyOpen error may be unset, so it is tested before err is compared with it;
  // without it, errors from open are all answered 500.
  if (!err) {
    respondEmpty(w, 200);
  } else if (s.options.dialog.alreadyOpen && err.Is(s.options.dialog.alreadyOpen)) {
    respondWithError(w, err.Text(), 409);
  } else {
    respondWithError(w, err.Text(), 500);
  }
}

void handleCloseDialog(State& s, hs::ResponseWriter& w, hs::Request&) {
  // Without a close callback there is nothing to do, and the answer is still 200.
  if (s.options.dialog.close) s.options.dialog.close();
  respondEmpty(w, 200);
}

void handleDialogState(State& s, hs::ResponseWriter& w, hs::Request&) {
  if (!s.options.dialog.state) {
    respondWithError(w, "the sign-in dialog is not available", 500);
    return;
  }
  webview::DialogState st = s.options.dialog.state();
  OrderedJson j = {{"open", st.open}, {"dialog", st.dialog}};
  // The "ended" key is left out altogether, not sent as null, when st.ended holds no value.
  if (st.ended) {
    j["ended"] = {{"dialog", st.ended->dialog}, {"outcome", st.ended->outcome}, {"error", st.ended->error}};
  }
  jsonMarshall(w, j);
}

void handleNotification(State& s, hs::ResponseWriter& w, hs::Request& r) {
  notificationRequest req;
  if (kit::Error err = jsonUnMarshall(r, req)) {
    respondWithError(w, kit::Sprintf("failed to parse notification request, error %+v", err), 400);
    return;
  }
  // When there is no notify callback an error is made here, so both kinds of failure share the 500
  // reply below.
  kit::Error err =
      s.options.notify ? s.options.notify(req.Title, req.Message) : kit::Error::New("notifications are not available");
  if (err) {
    respondWithError(w, kit::Sprintf("failed to show notification, error %+v", err), 500);
    return;
  }
  respondEmpty(w, 200);
}

void handleGetToken(State& s, hs::ResponseWriter& w, hs::Request& r) {
  std::string key = r.Query().Get("key");
  // An empty key means the default one, which is also the entry that handleUserIdentity reads.
  if (key.empty()) key = DefaultTokenKey;
  auth::TokenResult found = s.tokens->GetToken(key);
  if (!found.found) {
    respondWithError(w, kit::Sprintf("token with key='%s' not found", key), 404);
    return;
  }
  jsonMarshall(w, OrderedJson{{"token", found.token}});
}

void handleSaveToken(State& s, hs::ResponseWriter& w, hs::Request& r) {
  saveTokenRequest req;
  if (kit::Error err = jsonUnMarshall(r, req)) {
    kit::log::WithError(err).Error("Failed to save token");
    respondWithError(w, kit::Sprintf("failed to unmarshal saveTokenRequest. error: %v", err), 400);
    return;
  }
  if (req.Key.empty() || req.Token.empty()) {
    respondWithError(w,
                     kit::Sprintf("saveToken request is missing one or both of the required fields 'key' and "
                                  "'token'. req: %+v",
                                  req),
                     400);
    return;
  }
  // The key may arrive percent-encoded: "a%3Ab" is saved under "a:b". If unescaping fails, the key
  // is saved exactly as it was sent.
  auto unescaped = hs::QueryUnescape(req.Key);
  std::string key = unescaped.err ? req.Key : unescaped.value;
  if (kit::Error err = s.tokens->SaveToken(key, req.Token)) {
    kit::log::WithError(err).Error("Failed to save token");
    respondWithError(w, kit::Sprintf("failed to save token. error: %v", err), 500);
    return;
  }
  respondEmpty(w, 201);
}

void handleRemoveToken(State& s, hs::ResponseWriter& w, hs::Request& r) {
  removeTokenRequest req;
  if (kit::Error err = jsonUnMarshall(r, req)) {
    kit::log::WithError(err).Error("Failed to remove token");
    respondWithError(w, kit::Sprintf("failed to unmarshal removeTokenRequest. error: %v", err), 400);
    return;
  }
  if (req.Key.empty()) {
    respondWithError(w, kit::Sprintf("removeToken request is missing required field 'key'. req: %+v", req), 400);
    return;
  }
  // The key is used as sent, without the unescaping done on saving, so an entry saved with "a%3Ab"
  // is removed with "a:b".
  if (kit::Error err = s.tokens->RemoveToken(req.Key)) {
    kit::log::WithError(err).Error("Failed to remove token");
    respondWithError(w, kit::Sprintf("failed to remove token. error: %v", err), 500);
    return;
  }
  respondEmpty(w, 200);
}

void handleGetInstalledPrinters(State& s, hs::ResponseWriter& w, hs::Request&) {
  auto installed = s.printerStore->GetInstalled();
  if (installed.err) {
    kit::log::WithError(installed.err).Error("Failed to get installed printers");
    respondWithError(w, kit::Sprintf("failed to get installed printers. error: %v", installed.err), 500);
    return;
  }
  jsonMarshall(w, OrderedJson{{"printers", kit::jsonutil::ToJSONList(installed.value)}});
  kit::log::WithFields("installedPrinters", installed.value.size()).Debug("handleGetInstalledPrinters");
}

void handleSaveInstalledPrinters(State& s, hs::ResponseWriter& w, hs::Request& r) {
  savePrinterRequest req;
  if (kit::Error err = jsonUnMarshall(r, req)) {
    kit::log::WithError(err).Error("Failed to unmarshal installed printers request");
    respondWithError(w, kit::Sprintf("failed to unmarshal savePrinterRequest. error: %v", err), 400);
    return;
  }
  // Only presence is tested here; an empty list passes and reaches SavePrinters.
  if (!req.Printers) {
    respondWithError(w, "request body's 'printers' cannot be empty", 400);
    return;
  }
  if (kit::Error err = s.printerStore->SavePrinters(req.Printers)) {
    kit::log::WithError(err).Error("Failed to save installed printers");
    respondWithError(w, kit::Sprintf("failed to save printers. error: %v", err), 500);
    return;
  }
  kit::log::WithFields("printers", req.Printers->size()).Debug("handleSaveInstalledPrinters");
  respondEmpty(w, 201);
}

void handleGetLinks(State& s, hs::ResponseWriter& w, hs::Request&) {
  auto links = s.links->GetLinks();
  if (links.err) {
    kit::log::WithError(links.err).Error("Failed to get links");
    respondWithError(w, kit::Sprintf("failed to get cloud print links. error: %v", links.err), 500);
    return;
  }
  kit::log::WithFields("links", links.value.size()).Debug("handleGetLinks");
  jsonMarshall(w, OrderedJson{{"links", kit::jsonutil::ToJSONList(links.value)}});
}

void handleAddLinks(State& s, hs::ResponseWriter& w, hs::Request& r) {
  addLinksRequest req;
  if (kit::Error err = jsonUnMarshall(r, req)) {
    kit::log::WithError(err).Error("failed to unmarshal addLinksRequest");
    respondWithError(w, kit::Sprintf("failed to unmarshal addLinksRequest. error: %v", err), 400);
    return;
  }
  // The log gets redacted copies, while AddLinks below receives the links as sent. The copies are
  // made before the presence test so that each log line of this handler carries the field, empty
  // when no list came.
  std::vector<cloudprintlinks::Link> shown;
  if (req.Links) {
    for (const auto& l : *req.Links) shown.push_back(l.Redacted());
  }
  auto log = kit::log::WithFields("links to add", shown);
  if (!req.Links) {
    log.Error("no links found in addLinksRequest");
    respondWithError(w, "request body's 'links' cannot be empty", 400);
    return;
  }
  log.Debug("received new links");
  if (kit::Error err = s.links->AddLinks(req.Links)) {
    log.WithError(err).Error("failed to save links");
    respondWithError(w, kit::Sprintf("failed to save links. error: %v", err), 500);
    return;
  }
  log.Debug("saved links");
  respondEmpty(w, 201);
}

// The client service runs only the printer updater as the user, and only its
// two questions and changes that need the user's session: "exists -n <name>"
// and "default -n <name>". Everything else runs as the service or not at all.
bool commandAllowed(const State& s, const runCommandRequest& req) {
  // An empty updaterPath means that no updater is known, and it must match no request. The paths
  // are compared as text, so another spelling of the same file is refused.
  if (s.options.updaterPath.empty() || req.CmdName != s.options.updaterPath) return false;
  // The count is tested before the elements are indexed. The arguments exists, -n, P1 pass;
  // exists, P1 fail on the count, and remove, -n, P1 fail on the verb.
  if (req.Args.size() != 3 || req.Args[1] != "-n") return false;
  return req.Args[0] == "exists" || req.Args[0] == "default";
}

void handleRunCommand(State& s, hs::ResponseWriter& w, hs::Request& r) {
  runCommandRequest req;
  if (kit::Error err = jsonUnMarshall(r, req)) {
    kit::log::WithError(err).Error("Failed to run command");
    respondWithError(w, kit::Sprintf("failed to unmarshal runCommandRequest. error: %v", err), 400);
    return;
  }
  if (req.CmdName.empty()) {
    respondWithError(w, kit::Sprintf("runCommand request is missing required field 'cmd-name'. req: %+v", req), 400);
    return;
  }
  // The checks run from the shape of the request to its permission: unreadable JSON or a missing
  // name is 400, and a well-formed request for anything else is 403 and starts no process.
  if (!commandAllowed(s, req)) {
    kit::log::WithFields("cmd", req.CmdName).Warn("handleRunCommand: refused a command that is not the printer updater's");
    respondWithExitCodeAndMessage(w, "runCommand refused: not an allowed command", -1, 403);
    return;
  }
  // Runs the configured path, not the text from the request; commandAllowed has just found the two
  // equal.
  auto result = s.options.runCommand(s.options.updaterPath, req.Args, MinutesLimit(req.TimeoutMins));
  // The result is logged only if there was no error; otherwise an empty Arg takes its place.
  kit::log::WithFields("cmd", req.CmdName, "result", result.err ? kit::Arg() : kit::Arg(result.value))
      .Debug("handleRunCommand");
  if (result.err) {
    kit::log::WithError(result.err).Error("Failed to run command");
    respondWithExitCodeAndMessage(w, kit::Sprintf("runCommand failed with error %v", result.err), -1, 500);
    return;
  }
  respondWithExitCodeAndMessage(w, result.value.Output, result.value.ExitCode, 200);
}

void handleExit(State& s, hs::ResponseWriter& w, hs::Request&) {
  kit::log::Debug("HandleExit: received request to exit. closing...");
  // The reply is written before the exit is scheduled, and exitDelay gives it time to leave before
  // the process ends.
  respondEmpty(w, 200);
  s.ExitLater();
}

void handleUserIdentity(State& s, hs::ResponseWriter& w, hs::Request&) {
  std::string name;
  // Failing to learn the user name is no error yet, because a stored token alone is enough for an
  // answer.
  if (auto info = s.options.clientInfo(); info.err) {
    kit::log::WithError(info.err).Info("HandleUserIdentity: unable to get client info");
  } else {
    name = info.value.LoggedInUser.Username;
  }
  auth::TokenResult found = s.tokens->GetToken(std::string(DefaultTokenKey));
  std::string body;
  if (found.found) {
    body = (name.empty() ? "user" : name) + ":user-token://" + found.token;
  } else if (name.empty()) {
    respondWithError(w, "token and username not found", 404);
    return;
  } else {
    body = name;
  }
  // Written directly and not through respond, which logs its text: this body may hold a token.
  w.Headers().Set("Content-Type", kTextType);
  w.WriteHeader(200);
  w.Write(body);
}

void handleClientInfo(State& s, hs::ResponseWriter& w, hs::Request&) {
  auto info = s.options.clientInfo();
  if (info.err) {
    kit::log::WithError(info.err).Error("Failed to get client info");
    respondWithError(w, kit::Sprintf("failed to get client info. error: %v", info.err), 500);
    return;
  }
  kit::log::WithFields("info", info.value).Debug("handleClientInfo");
  jsonMarshall(w, clientinfo::ToJSON(info.value));
}

void handleOpenURLFromBrowser(State& s, hs::ResponseWriter& w, hs::Request& r) {
  std::string url = r.Query().Get("url");
  kit::Error invalid;
  bool ok = false;
  if (auto parsed = boost::urls::parse_uri_reference(url); !parsed) {
    invalid = kit::Errorf("parse %q: %s", url, parsed.error().message());
  } else if (!parsed->has_authority() || parsed->host().empty()) {
    // A reference without a host: no parse error to show.
  } else if (std::string scheme(parsed->scheme()); scheme != "http" && scheme != "https") {
    // Other schemes would start whatever program handles them, not a browser.
    invalid = kit::Errorf("unsupported scheme %q", scheme);
  } else {
    ok = true;
  }
  if (!ok) {
    kit::log::WithError(invalid).WithFields("url", WithoutQuery(url)).Error("Failed to open URL");
    respondWithError(w, kit::Sprintf("handleOpenURLFromBrowser: invalid URL. error: %v", invalid), 400);
    return;
  }
  // The opener gets the text as it was received, not a form rebuilt from the parsed parts.
  if (kit::Error err = s.options.openURL(url)) {
    kit::log::WithError(err).WithFields("url", WithoutQuery(url)).Error("Failed to open URL");
    respondWithError(w, err.Text(), 500);
    return;
  }
  respondEmpty(w, 200);
}

// ---- router

hs::Middleware protectedBy(std::shared_ptr<State> state) {
  // Each closure holds a share of the State, and this is what keeps it alive as long as the
  // router. capBody and the handlers keep only a raw pointer and rely on being wrapped by this
  // check.
  return [state](hs::Handler next) -> hs::Handler {
    return [state, next](hs::ResponseWriter& w, hs::Request& r) {
      std::string header = r.header.Get("Authorization");
      size_t at = header.find("Bearer");
      // The word must occur exactly once, in this case; 6 is its length. "Bearer abc" gives "abc"
      // after trimming, while "Bearer a Bearer b" is answered 401.
      if (at == std::string::npos || header.find("Bearer", at + 6) != std::string::npos) {
        respond(w, 401, "Auth header is not formatted correctly");
        return;
      }
      std::string presented = TrimSpace(std::string_view(header).substr(at + 6));
      // Asked for on each request that gets this far and not kept here, so the comparison uses
      // whatever the callback returns at that moment.
      auto token = state->options.masterToken();
      if (token.err) {
        respond(w, 500, kit::Sprintf("failed to get master token while validating auth header. error: %v", token.err));
        return;
      }
      // In constant time: a comparison that stops at the first differing byte
      // tells by its duration how much of a guess was right.
      bool same = presented.size() == token.value.size() &&
                  CRYPTO_memcmp(presented.data(), token.value.data(), presented.size()) == 0;
      // CRYPTO_memcmp reads equally many bytes from both sides, so it runs only after the sizes
      // were found equal. An empty master token needs its own test: a header of just "Bearer"
      // presents an empty text, which would otherwise count as the same.
      if (token.value.empty() || !same) {
        respond(w, 401, "invalid token");
        return;
      }
      next(w, r);
    };
  };
}

// Reads the body once through the cap before a handler decodes it: a longer
// one is answered 413 and never held whole.
hs::Middleware capBody(State* s) {
  return [s](hs::Handler next) -> hs::Handler {
    return [s, next](hs::ResponseWriter& w, hs::Request& r) {
      // A length of 0 leaves nothing to cap; any other value goes through the capped read.
      if (r.contentLength == 0) return next(w, r);
      auto body = hs::ReadBodyAtMost(r, MaxBodyBytes);
      // Tested before the general error, which would otherwise answer an oversized body with 400
      // in place of 413.
      if (body.err.Is(hs::ErrBodyTooLarge)) return hs::RefuseBodyTooLarge(w, r, s->refusals);
      if (body.err) {
        respondWithError(w, kit::Sprintf("failed to read from request body: %v", body.err), 400);
        return;
      }
      // The read above has used up the original body, so the same bytes are put back for
      // jsonUnMarshall to read.
      r.SetBody(hs::CountingBody::FromString(std::move(body.value)));
      next(w, r);
    };
  };
}

hs::Handler requestLog(hs::Handler next) {
  return [next](hs::ResponseWriter& w, hs::Request& r) {
    auto start = kit::Clock::now();
    // Logs the path and not r.target, which carries the query as well.
    kit::log::Debug(kit::Sprintf(">>> %s %s", r.method, r.path));
    next(w, r);
    kit::log::Debug(
        kit::Sprintf("<<< %s %s, elapsed: %s", r.method, r.path, kit::FormatDuration(kit::Clock::now() - start)));
  };
}

hs::Router getRouter(const std::shared_ptr<State>& state) {
  hs::RouterOptions ro;
  // A known path asked with another method gets a bare 405 without a body.
  ro.methodNotAllowed = [](hs::ResponseWriter& w, hs::Request&) { w.WriteHeader(405); };
  hs::Router router(ro);
  router.Use(requestLog);
  struct Route {
    const char* method;
    const char* path;
    Handler handler;
  };
  static constexpr Route routes[] = {
      {"GET", "/open-authprompt", handleLogin},
      {"POST", "/close-authprompt", handleCloseDialog},
      {"GET", "/authprompt-state", handleDialogState},
      {"POST", "/notify", handleNotification},
      {"GET", "/token", handleGetToken},
      {"POST", "/token", handleSaveToken},
      {"DELETE", "/token", handleRemoveToken},
      {"GET", "/printers", handleGetInstalledPrinters},
      {"POST", "/printers", handleSaveInstalledPrinters},
      {"GET", "/links", handleGetLinks},
      {"POST", "/links", handleAddLinks},
      {"POST", "/run-command", handleRunCommand},
      {"POST", "/exit", handleExit},
      {"GET", "/user-identity", handleUserIdentity},
      {"GET", "/client-info", handleClientInfo},
      {"POST", "/open-url-from-browser", handleOpenURLFromBrowser},
  };
  // The check wraps the cap, which wraps the handler, so capBody reads nothing for a caller who
  // did not present the token.
  hs::Middleware check = protectedBy(state);
  hs::Middleware cap = capBody(state.get());
  for (const Route& route : routes) {
    // Handler and state pointer are copied into locals because the lambda below captures them by
    // value and outlives this loop.
    Handler h = route.handler;
    State* s = state.get();
    router.Handle(route.method, route.path,
                  check(cap([s, h](hs::ResponseWriter& w, hs::Request& r) { h(*s, w, r); })));
  }
  kit::log::Debug("Handler: attached handlers to router");
  return router;
}

// ---- the process-wide server

struct ProcessServer {
  std::mutex mu;
  // Set by the first Initialise and never cleared, not even after a shutdown; guarded by mu.
  std::unique_ptr<Server> server;
};

ProcessServer& TheServer() {
  static ProcessServer* s = new ProcessServer();  // never destroyed: the exit paths may run at any time
  return *s;
}

}  // namespace

// The router alone carries the bearer check and the body cap, but not the loopback checks, which
// only Server adds. Its closures own the State, which is destroyed with the last of them.
kit::httpserver::Router InitialiseCustom(Options options) {
  auto state = std::make_shared<State>(std::move(options));
  hs::Router router = getRouter(state);
  kit::log::Debug("Server: initialised http package");
  return router;
}

// InitialiseCustom takes a copy of options_, so options_ must be declared before router_ in the
// class, as members are initialised in the order of declaration. State fills the defaults into its
// own copy, so callbacks in options_ may still be empty here.
Server::Server(Options options) : options_(std::move(options)), router_(InitialiseCustom(options_)) {
  hs::ServerOptions so;
  so.address = options_.address;
  so.port = options_.port;
  // Only the client service on this machine calls: a page in a browser here
  // is refused by its Origin, and one that rebinds its name by its Host.
  hs::RefusalLog refusals("Server");
  so.handler = hs::Chain(router_.AsHandler(), {hs::LoopbackOnly(refusals), hs::LimitBody(MaxBodyBytes, refusals)});
  so.readTimeout = options_.readTimeout;
  so.errorLog = [](const std::string& line) { kit::log::WithFields("detail", line).Error("Server: connection error"); };
  server_ = std::make_unique<hs::Server>(std::move(so));
}

Server::~Server() {
  {
    std::lock_guard lock(mu_);
    // Set before the server is closed, so that Serve takes its return for a planned stop and does
    // not end the process.
    shutDown_ = true;
  }
  // The close task goes first because it uses the raw server pointer. Close must then come before
  // the join of serveTask_, which would otherwise wait for a server that is still running. Neither
  // join holds mu_, since Serve takes it on its way out.
  closeTask_ = {};
  server_->Close();
  serveTask_ = {};
}

kit::Error Server::Listen() { return server_->Listen(); }

// Runs a Server at most once: serving_ is never set back, so a second call, or one after a
// shutdown, does nothing.
void Server::Start() {
  std::lock_guard lock(mu_);
  if (serving_ || shutDown_) return;
  serving_ = true;
  serveTask_ = std::jthread([this] { Serve(); });
}

// Blocks on serveTask_ until the server stops. If shutDown_ is set by then the stop was planned
// and the thread just ends; otherwise the tray is told to quit and the process ends with code 1.
void Server::Serve() {
  kit::log::Debug("Server: starting...");
  kit::Error err = server_->Serve();
  {
    std::lock_guard lock(mu_);
    if (shutDown_) return;
  }
  kit::log::WithError(err).Error("Server: the user context server exit with error. Exit the application");
  if (options_.quitTray) options_.quitTray();
  if (options_.exitProcess) {
    options_.exitProcess(1);
  } else {
    std::_Exit(1);
  }
}

void Server::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (!serving_ || shutDown_) {
      kit::log::Debug("Server: there was an attempt to shutdown a non-running httpServer");
      return;
    }
    // Set before server_->Shutdown is called, because that makes Serve return and look at this
    // flag.
    shutDown_ = true;
  }
  // At once: a request in progress may be waiting on the task that shuts
  // down (a notification waits on the tray's loop, which runs the exit). The
  // listener and the idle connections close here; the busy ones are closed
  // by a task of their own, which waits for their handlers.
  auto [now, cancel] = kit::Context::Background().WithCancel();
  // Cancelled before it is used, so that Shutdown does not wait for busy connections. The
  // context's own error is then the expected outcome, and only a different one counts as a failure
  // below.
  cancel();
  if (kit::Error err = server_->Shutdown(now); err && !err.Is(now.Err())) {
    kit::log::WithError(err).Error("Server: failed to shut down usercontextservice server");
    return;
  }
  // The raw pointer stays valid because server_ is not reset and the destructor joins this task
  // before the members go.
  closeTask_ = std::jthread([s = server_.get()] { (void)s->Close(); });
  // Joins the serving thread, which needs mu_ to finish; the lock above was released in its own
  // block for that reason.
  serveTask_ = {};
  kit::log::Debug("Server: successfully shut down usercontextservice server");
}

int Server::Port() const { return server_->Port(); }

// Takes the port from the server and not from options_.port.
std::string Server::BaseURL() const { return kit::Sprintf("http://%s:%d", options_.address, Port()); }

void Initialise(Options options) {
  ProcessServer& ps = TheServer();
  std::lock_guard lock(ps.mu);
  // The first call wins, and the options of later ones are dropped. The lock is held until Start
  // returns, so ShutdownHTTPServer finds either no server or a started one.
  if (ps.server) return;
  ps.server = std::make_unique<Server>(std::move(options));
  ps.server->Start();
}

void ShutdownHTTPServer() {
  ProcessServer& ps = TheServer();
  std::lock_guard lock(ps.mu);
  if (!ps.server) {
    kit::log::Debug("Server: there was an attempt to shutdown a non-running httpServer");
    return;
  }
  // The server object stays in place, so a repeated call is turned away by Server::Shutdown, and a
  // later Initialise starts nothing new.
  ps.server->Shutdown();
}

}  // namespace usercontextservice::zthttp
