// The sign-in dialog launcher and closer: starts the dialog program at an
// address, one at a time, waits for it on a task of its own and copies its
// output into our log, tells how it ended, and closes it on request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// The dialog's exit codes (authprompt): its window closed by the person; its
// window could not be made (no display, say); a bad command line; ended by an
// interrupt or termination signal; its display went away while it showed.
inline constexpr int64_t DialogExitWindowClosed = 0;
inline constexpr int64_t DialogExitNoWindow = 1;
inline constexpr int64_t DialogExitUsage = 2;
inline constexpr int64_t DialogExitSignal = 3;
inline constexpr int64_t DialogExitDisplayLost = 4;

// How a dialog ended, as State tells it.
inline constexpr const char* OutcomeDeclined = "declined";        // the person closed it
inline constexpr const char* OutcomeClosed = "closed";            // Close ended it
inline constexpr const char* OutcomeFailed = "failed";            // it ran and broke: a signal, a crash, its display lost
inline constexpr const char* OutcomeUnavailable = "unavailable";  // it could not be shown at all

// Called with the dialog's process ID once it runs.
using StartedFunc = std::function<void(uint32_t pid)>;

// Runs a program, calling started once it runs, and waits at most limit.
using RunFunc = std::function<kit::Result<command::CmdResult>(
    const std::string& name, const std::vector<std::string>& args, std::optional<kit::Duration> limit,
    const StartedFunc& started)>;

// One run of the dialog.
struct DialogRun {
  bool started = false;   // its process ran
  int64_t exitCode = -1;  // -1 when it has none (not started, killed, out of time)
  kit::Error err;         // why it did not end with exit code 0
};

// Every member left empty takes the default named beside it.
struct Options {
  std::string imageName = DialogImageName;
  kit::Duration timeLimit = DialogTimeLimit;
  kit::Duration closeTimeout = CloseTimeout;
  // How long Close waits, after the close time-out, for the dialog's task to see its end.
  kit::Duration endWait = 5s;
  std::function<kit::Result<std::string>()> executablePath;         // kit::osutils::Executable
  std::function<kit::Result<clientinfo::ClientInfo>()> clientInfo;  // clientinfo::Get
  RunFunc runCommand;                                               // command::RunCommand, starts the dialog
  std::function<DialogRun(const std::string& url, bool fullSize, const StartedFunc& started)>
      starter;                                    // displayWindowWithURL
  kit::osutils::ProcessAPI* processes = nullptr;  // kit::osutils::DefaultProcessAPI()
};

// How the dialogs stand: the last one started (numbered from 1), whether it
// is open (with its process ID once it runs), and how the last one that ended did.
struct DialogState {
  bool open = false;
  int64_t dialog = 0;
  struct Ended {
    int64_t dialog = 0;
    std::string outcome;  // one of the Outcome texts
    std::string error;    // what made it fail or unavailable
  };
  std::optional<Ended> ended;
  uint32_t pid = 0;
};

// The outcome of a run that Close did not ask for.
std::string OutcomeOf(const DialogRun& run);

// Starts and closes the dialogs of this program alone: a dialog is known by
// the process it started, never by its name, so that no other program's or
// session's dialog is ever ended here.
class Webview {
 public:
  explicit Webview(Options options = {});
  // Waits for the dialogs' tasks.
  ~Webview();
  Webview(const Webview&) = delete;
  Webview& operator=(const Webview&) = delete;

  // Starts the dialog at url (passed on unchecked) on a task of its own and
  // returns once that task runs: ErrAlreadyOpen while a dialog started here
  // has not ended, an error when the client information cannot be had. A
  // failure to show the dialog is only logged.
  kit::Error Open(const std::string& url, bool fullSize);
  // Closes the dialog started here, if one runs: gracefully, else by force;
  // returns once its task has seen it end (or the wait for that ran out).
  void Close();
  // The state of the dialogs this launcher started.
  DialogState State();

  // Starts the dialog and waits for it, relaying its output into the log.
  DialogRun displayWindowWithURL(const std::string& url, bool fullSize, const StartedFunc& started);

  const Options& options() const { return options_; }

 private:
  void onStarted(int64_t dialog, uint32_t pid);
  void ended(int64_t dialog, const DialogRun& run);

  Options options_;
  std::mutex mu_;
  std::condition_variable cv_;  // a dialog ended
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Task> tasks_;  // guarded by mu_
  // Guarded by mu_ too: the dialog running, its process once it runs,
  // whether a close was asked for it, the last end.
  int64_t lastDialog_ = 0;
  int64_t running_ = 0;
  uint32_t pid_ = 0;
  std::shared_ptr<kit::osutils::ProcessHandle> process_;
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
