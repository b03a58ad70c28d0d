// The sign-in dialog launcher and closer: starts the dialog program at an
// address, at most one per logged-on user, waits for it on a task of its own
// and copies its output into our log, and closes it on request.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/osutils/kill.hpp"
#include "kit/osutils/osutils.hpp"
#include "usercontextservice/clientinfo/clientinfo.hpp"
#include "usercontextservice/command/command.hpp"

namespace usercontextservice::webview {

using namespace std::chrono_literals;

// The dialog's program, in the folder of our own executable.
#ifdef _WIN32
inline constexpr const char* DialogImageName = "authprompt.exe";
#else
inline constexpr const char* DialogImageName = "authprompt";
#endif

inline constexpr kit::Duration DialogTimeLimit = 24h;
inline constexpr kit::Duration CloseTimeout = 2s;

// What Open gives when the user already has a dialog; the API answers 409.
inline const kit::Error ErrAlreadyOpen = kit::Error::New("the dialog window is already open");

// Runs a program and waits at most limit (60 seconds when absent).
using RunFunc = std::function<kit::Result<command::CmdResult>(
    const std::string& name, const std::vector<std::string>& args, std::optional<kit::Duration> limit)>;

// Every member left empty takes the default named beside it.
struct Options {
  std::string imageName = DialogImageName;
  kit::Duration timeLimit = DialogTimeLimit;
  kit::Duration closeTimeout = CloseTimeout;
  std::function<kit::Result<std::string>()> executablePath;         // kit::osutils::Executable
  std::function<kit::Result<clientinfo::ClientInfo>()> clientInfo;  // clientinfo::Get
  std::function<bool(const std::string& username)> openCheck;       // userHasWebviewWindowOpen
  RunFunc runCommand;                                               // command::RunCommand, starts the dialog
  RunFunc runTool;  // runs "tasklist" and "taskkill"; this platform's stand-ins (standin/tasktools.hpp)
  std::function<kit::Error(const std::string& url, bool fullSize)> starter;  // displayWindowWithURL
  std::shared_ptr<kit::osutils::API> sessions;                               // kit::osutils::NewAPI()
  kit::osutils::ProcessAPI* processes = nullptr;                             // kit::osutils::DefaultProcessAPI()
};

// How the dialogs stand: the last one started (numbered from 1), whether it
// is open, and how the last one that ended did.
struct DialogState {
  bool open = false;
  int64_t dialog = 0;
  struct Ended {
    int64_t dialog = 0;
    // "declined" (it ended by itself, exit code 0, without a close request),
    // "closed" (on request) or "failed" (an error, the text in error).
    std::string outcome;
    std::string error;
  };
  std::optional<Ended> ended;
};

class Webview {
 public:
  explicit Webview(Options options = {});
  // Waits for the dialogs' tasks.
  ~Webview();
  Webview(const Webview&) = delete;
  Webview& operator=(const Webview&) = delete;

  // Starts the dialog at url (passed on unchecked) on a task of its own and
  // returns once that task runs: ErrAlreadyOpen when the user has a dialog
  // already (listed, or started here and not ended yet), an error when the
  // client information cannot be had. A failure to show the dialog is only logged.
  kit::Error Open(const std::string& url, bool fullSize);
  // Closes the user's dialog when one is open: gracefully, else by force.
  void Close();
  // The state of the dialogs this launcher started.
  DialogState State();

  // Starts the dialog and waits for it, relaying its output into the log.
  kit::Error displayWindowWithURL(const std::string& url, bool fullSize);
  // Whether the process list shows a running dialog of that user.
  bool userHasWebviewWindowOpen(const std::string& username);
  // Ends the dialog of the active session within the close time-out.
  kit::Error closeWebView();
  // The first live process of the active session with that image name
  // (case ignored); 0 when there is none.
  kit::Result<uint32_t> getCurrentSessionUserProcessID(const std::string& imageName);

  const Options& options() const { return options_; }

 private:
  Options options_;
  std::mutex mu_;
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Task> tasks_;  // guarded by mu_
  // Guarded by mu_ too: the dialog running, whether a close was asked for it, the last end.
  int64_t lastDialog_ = 0;
  int64_t running_ = 0;
  bool closeRequested_ = false;
  std::optional<DialogState::Ended> ended_;
};

// The dialog's arguments: the normal window, or the full-size one.
std::vector<std::string> DialogArguments(const std::string& url, bool fullSize);

// The line without its first column: everything after the first separator,
// less one blank that may follow it; the line itself when it has none.
std::string trimFirstColumn(const std::string& line, const std::string& separator);

// The process-wide launcher.
Webview& Default();
kit::Error Open(const std::string& url, bool fullSize);
void Close();
DialogState State();

}  // namespace usercontextservice::webview
