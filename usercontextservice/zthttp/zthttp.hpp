// The user context service's loopback HTTP API: the routes through which the
// client service drives this program, each behind a bearer check against the
// master token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/httpserver/router.hpp"
#include "kit/httpserver/server.hpp"
#include "usercontextservice/auth/auth.hpp"
#include "usercontextservice/clientinfo/clientinfo.hpp"
#include "usercontextservice/cloudprintlinks/cloudprintlinks.hpp"
#include "usercontextservice/command/command.hpp"
#include "usercontextservice/printers/printers.hpp"
#include "usercontextservice/webview/webview.hpp"

namespace usercontextservice::zthttp {

using namespace std::chrono_literals;

inline constexpr std::string_view DefaultAddress = "127.0.0.1";
inline constexpr int DefaultPort = 9165;
// The key GET "/token" reads when none is given, and GET "/user-identity" reads.
inline constexpr std::string_view DefaultTokenKey = "zentrelAuthCookie";
// The one program POST "/run-command" runs: the printer updater beside this program.
inline constexpr std::string_view UpdaterName = "zt-printer-updater";
// The largest request body read; the printer and link lists are a few KiB.
inline constexpr int64_t MaxBodyBytes = 4 << 20;

// Runs a program as the user and waits at most limit (command::RunCommand).
using RunCommandFunc = std::function<kit::Result<command::CmdResult>(
    const std::string& name, const std::vector<std::string>& args, kit::Duration limit)>;

// The sign-in dialog launcher and closer, as the API uses them.
struct Dialog {
  // Starts the dialog at url for the logged-on user and returns as soon as its
  // task has started (a later failure to show it is the launcher's to log).
  std::function<kit::Error(const std::string& url, bool fullSize)> open;
  // Closes the logged-on user's dialog when one is open.
  std::function<void()> close;
  // The error open gives when the user already has a dialog open: an open
  // error that Is this one is answered 409 with the error's text, any other 500.
  kit::Error alreadyOpen;
  // How the dialogs stand, for GET "/authprompt-state"; none: that route answers 500.
  std::function<webview::DialogState()> state;
};

// Shows a desktop notification (title and message may be empty).
using NotifyFunc = std::function<kit::Error(const std::string& title, const std::string& message)>;

// Every collaborator that is left empty takes the default named beside it.
struct Options {
  std::string address = std::string(DefaultAddress);
  int port = DefaultPort;  // 0: a free port (see Server::Port)
  // Bounds reading a request, its headers and the wait on an idle kept-alive connection.
  kit::Duration readTimeout = 60s;
  // Between the answer to POST "/exit" and the end of the process.
  kit::Duration exitDelay = 2s;

  RunCommandFunc runCommand;  // command::RunCommand
  // The printer updater, by its full path, the only program "/run-command"
  // runs; empty: UpdaterName in this program's own folder.
  std::string updaterPath;
  Dialog dialog;              // none: "/open-authprompt" answers 500, "/close-authprompt" only 200
  NotifyFunc notify;          // none: "/notify" answers 500
  // Opens an http or https address with the user's default handler; the shell stand-in.
  std::function<kit::Error(const std::string& url)> openURL;
  std::function<kit::Result<std::string>()> masterToken;            // mastertoken::Get
  std::function<kit::Result<clientinfo::ClientInfo>()> clientInfo;  // clientinfo::Get
  // The stores; null: the process-wide ones. They must outlive the server.
  auth::Store* tokens = nullptr;
  printers::Store* printers = nullptr;
  cloudprintlinks::Store* links = nullptr;
  // Ends the process: with 0 after "/exit", with 1 when serving ended other
  // than by Shutdown. Default: std::_Exit, without any clean-up.
  std::function<void(int code)> exitProcess;
  // Asks the tray's message loop to quit; called before the exit with 1.
  std::function<void()> quitTray;
};

// The API router for options (routes, request log, bearer check), not served.
kit::httpserver::Router InitialiseCustom(Options options);

// One API server on options.address and options.port.
class Server {
 public:
  explicit Server(Options options);
  // Closes at once and joins its tasks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds now, so that Port() is known before Start.
  kit::Error Listen();
  // Serves on a task of its own, listening first when Listen was not called.
  // When serving ends other than by Shutdown (the port cannot be taken, for
  // instance) it logs ERROR, calls quitTray once and exitProcess(1).
  void Start();
  // Closes at once (listener and open connections, requests in progress are
  // not waited for); serving then ends without the exit.
  void Shutdown();

  int Port() const;
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  const kit::httpserver::Router& Routes() const { return router_; }

 private:
  void Serve();

  const Options options_;
  kit::httpserver::Router router_;
  std::unique_ptr<kit::httpserver::Server> server_;
  std::mutex mu_;
  bool serving_ = false;
  bool shutDown_ = false;
  std::jthread serveTask_;
  std::jthread closeTask_;
};

// Builds the process-wide server on options and starts serving on a task of
// its own; returns at once. Start-up calls it once, after the stores are set up.
void Initialise(Options options = {});
// Closes the process-wide server; logs and returns when none is serving.
void ShutdownHTTPServer();

}  // namespace usercontextservice::zthttp
