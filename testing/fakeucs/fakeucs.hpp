// A fake of the user context service's loopback API for tests: the bearer
// check, every route with in-memory stores, scripted answers, a request log,
// "/exit" closing the port, and a down mode in which connections are refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/httpserver/header.hpp"
#include "kit/httpserver/server.hpp"

namespace testing_fakeucs {

using namespace std::chrono_literals;

// The master token the fake accepts unless told otherwise.
inline constexpr std::string_view TestToken = "fake-master-token-0123456789abcdefghijklmnop=";

// What the fake answers instead of a route's own behaviour.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType;  // no Content-Type header when empty
  // Never answer: hold the request until the client gives up or the fake closes.
  bool hang = false;
};

// Plain-text error answer as the real service writes it: the text and a line end.
Answer TextAnswer(int status, std::string_view text);
Answer JSONAnswer(int status, const nlohmann::json& body);

// One request as the fake received it.
struct Request {
  std::string method;
  std::string path;
  std::string rawQuery;
  std::string target;
  kit::httpserver::Header header;
  std::string body;
};

struct Options {
  std::string token = std::string(TestToken);
  // "/exit" answers at once and closes the port this long afterwards.
  kit::Duration exitDelay = 20ms;
  // "/run-command" runs the program as the service does (as this process's
  // user, within "timeout-mins") instead of answering exit code 0.
  bool runCommands = false;
  // "/open-authprompt" opens a dialog as the service does (409 while one is
  // open), "/close-authprompt" closes it, and EndDialog ends it by itself;
  // "/authprompt-state" tells how they stand. Without it both answer 200 and
  // the state shows no dialog.
  bool dialogs = false;
};

class FakeUCS {
 public:
  // Listens on a free loopback port at once.
  explicit FakeUCS(Options options = {});
  ~FakeUCS();
  FakeUCS(const FakeUCS&) = delete;
  FakeUCS& operator=(const FakeUCS&) = delete;

  // "http://127.0.0.1:<port>", without a closing slash.
  std::string BaseURL() const;
  int Port() const;

  // The next request for method and path gets this answer, whatever its
  // authorisation; answers queue up, one per request.
  void Script(std::string method, std::string path, Answer answer);
  // Every request for method and path gets this answer until ClearAnswers.
  void SetAnswer(std::string method, std::string path, Answer answer);
  void ClearAnswers();

  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(std::string_view method, std::string_view path) const;
  void ClearRequests();

  // Stops listening: connections are refused until Up. Never call it from a handler.
  void Down();
  // Listens again on the same port.
  kit::Error Up();
  bool IsUp() const;
  // Waits until the port is closed (after "/exit"); false when limit passes first.
  bool WaitDown(kit::Duration limit) const;

  // The stores behind "/token", "/printers" and "/links" and the "/client-info" answer.
  std::map<std::string, std::string> Tokens() const;
  void SetToken(const std::string& key, const std::string& token);
  nlohmann::json Printers() const;
  nlohmann::json Links() const;
  void SetClientInfo(nlohmann::json info);
  // With dialogs: ends the open dialog as the person or the desktop would
  // ("declined", or "failed" with the error); false when none is open.
  bool EndDialog(const std::string& outcome, const std::string& error = "");
  // As a new instance of the program: no dialog open, none opened or ended.
  void ForgetDialogs();
  // Whether a dialog is open, and how many were opened so far.
  bool DialogOpen() const;
  int64_t DialogsOpened() const;

  // Titles and messages of "/notify", in order.
  std::vector<std::pair<std::string, std::string>> Notifications() const;

  // With runCommands: the environment ("NAME=value" entries) that commands
  // get, as a user's session would have its own; nullopt (the default) runs
  // them with this process's environment.
  void SetCommandEnv(std::optional<std::vector<std::string>> env);

 private:
  void Serve(kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r);
  bool Authorised(kit::httpserver::ResponseWriter& w, const kit::httpserver::Request& r) const;
  void Route(kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r, const std::string& body);
  void RunCommand(kit::httpserver::ResponseWriter& w, const nlohmann::json& req);
  void ExitWorker(std::stop_token stop);

  const Options options_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> scripted_;
  std::map<std::pair<std::string, std::string>, Answer> standing_;
  std::vector<Request> requests_;
  std::map<std::string, std::string> tokens_;
  nlohmann::json printers_ = nlohmann::json::array();
  nlohmann::json links_ = nlohmann::json::array();
  nlohmann::json clientInfo_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::optional<std::vector<std::string>> commandEnv_;
  bool exitRequested_ = false;
  bool dialogOpen_ = false;
  int64_t lastDialog_ = 0;
  nlohmann::json dialogEnded_;  // null until a dialog ended
  std::condition_variable_any exitCv_;

  mutable std::mutex serverMu_;
  mutable std::condition_variable downCv_;
  std::unique_ptr<kit::httpserver::Server> server_;
  // While down: a socket bound to the port but not listening, so that
  // connections are refused and no other server on the machine is handed the
  // port (a client would then reach that server instead); -1 when up.
  int reserved_ = -1;
  std::jthread serveTask_;
  std::jthread exitTask_;
};

}  // namespace testing_fakeucs
