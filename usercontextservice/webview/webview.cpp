#include "usercontextservice/webview/webview.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "kit/log/log.hpp"
#include "kit/osutils/executable.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace usercontextservice::webview {
namespace {

std::string TrimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<std::string> DialogArguments(const std::string& url, bool fullSize) {
  if (fullSize) return {"-url", url, "-h", "500", "-w", "950", "-title", "Zentrel Nimbra Print"};
  return {"-url", url, "-h", "520", "-w", "480", "-title", "Sign In"};
}

std::string trimFirstColumn(const std::string& line, const std::string& separator) {
  size_t at = line.find(separator);
  if (at == std::string::npos) return line;
  std::string rest = line.substr(at + 1);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest;
}

std::string OutcomeOf(const DialogRun& run) {
  if (!run.started) return OutcomeUnavailable;
  if (run.exitCode == DialogExitWindowClosed && !run.err) return OutcomeDeclined;
  if (run.exitCode == DialogExitNoWindow || run.exitCode == DialogExitUsage) return OutcomeUnavailable;
  // A signal, a crash, a lost display, the time limit: the person said nothing.
  return OutcomeFailed;
}

Webview::Webview(Options options) : options_(std::move(options)) {
  if (!options_.executablePath) options_.executablePath = [] { return kit::osutils::Executable(); };
  if (!options_.clientInfo) options_.clientInfo = [] { return clientinfo::Get(); };
  if (!options_.runCommand) {
    options_.runCommand = [](const std::string& name, const std::vector<std::string>& args,
                             std::optional<kit::Duration> limit, const StartedFunc& started) {
      return command::RunCommand(name, args, limit, started);
    };
  }
  if (!options_.starter) {
    options_.starter = [this](const std::string& url, bool fullSize, const StartedFunc& started) {
      return displayWindowWithURL(url, fullSize, started);
    };
  }
  if (!options_.processes) options_.processes = &kit::osutils::DefaultProcessAPI();
}

Webview::~Webview() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins each dialog's task, which takes mu_ as it ends
}

kit::Error Webview::Open(const std::string& url, bool fullSize) {
  kit::log::Info("Webview: trying to open window for authentication");
  auto info = options_.clientInfo();
  if (info.err) return kit::Errorf("failed to get client info: %w", info.err);
  // The check and the start are one step: a second request that comes before
  // the first dialog runs must not start another one. Only our own dialogs
  // count: another program's dialog is none of ours to wait for.
  std::lock_guard lock(mu_);
  // Tasks of dialogs that have ended are joined here, so that they do not pile up.
  tasks_.remove_if([](const Task& t) { return t.done->load(); });
  if (!tasks_.empty()) return ErrAlreadyOpen;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto starter = options_.starter;
  int64_t dialog = ++lastDialog_;
  running_ = dialog;
  pid_ = 0;
  process_ = nullptr;
  closeRequested_ = false;
  tasks_.push_back(Task{done, std::jthread([this, starter, url, fullSize, done, dialog] {
                          DialogRun run =
                              starter(url, fullSize, [this, dialog](uint32_t pid) { onStarted(dialog, pid); });
                          ended(dialog, run);
                          done->store(true);
                        })});
  return {};
}

void Webview::onStarted(int64_t dialog, uint32_t pid) {
  // Opened while the child is not reaped yet, so that the handle is this
  // dialog's whatever later process takes its ID.
  auto process = options_.processes->OpenProcess(pid);
  if (process.err) {
    kit::log::WithError(process.err).WithFields("processID", pid).Error("Webview: cannot hold the dialog's process");
  }
  std::lock_guard lock(mu_);
  if (running_ != dialog) return;
  pid_ = pid;
  if (!process.err) process_ = process.value;
  // Closed before it ran: it goes at once.
  if (closeRequested_ && process_) (void)process_->Terminate(1);
}

void Webview::ended(int64_t dialog, const DialogRun& run) {
  std::lock_guard lock(mu_);
  DialogState::Ended end{dialog, OutcomeOf(run), ""};
  if (running_ == dialog && closeRequested_) {
    end.outcome = OutcomeClosed;
    // Ended as we asked; how (a signal, a termination) is no failure.
    if (run.err) kit::log::WithError(run.err).Debug("Webview: the dialog ended on the close request");
  } else {
    if (run.err) kit::log::WithError(run.err).Error("Webview: failed to display webview window.");
    if (end.outcome != OutcomeDeclined && run.err) end.error = run.err.Text();
  }
  ended_ = end;
  if (running_ == dialog) {
    running_ = 0;
    pid_ = 0;
    process_ = nullptr;
  }
  cv_.notify_all();
}

DialogState Webview::State() {
  std::lock_guard lock(mu_);
  return DialogState{running_ != 0, lastDialog_, ended_, pid_};
}

DialogRun Webview::displayWindowWithURL(const std::string& url, bool fullSize, const StartedFunc& started) {
  DialogRun out;
  auto exe = options_.executablePath();
  if (exe.err) {
    out.err = kit::Errorf("failed to get executable path: %w", exe.err);
    return out;
  }
  const std::string& image = options_.imageName;
  std::string program = (std::filesystem::path(exe.value).parent_path() / image).string();

  auto run = options_.runCommand(program, DialogArguments(url, fullSize), options_.timeLimit, [&](uint32_t pid) {
    out.started = true;
    if (started) started(pid);
  });
  if (run.err) {
    out.err = kit::Errorf("could not run %s.: %w", image, run.err);
    return out;
  }
  const command::CmdResult& result = run.value;
  out.exitCode = result.ExitCode;

  kit::ztlog::Devf("--- %s output: ---", image);
  size_t start = 0;
  while (start <= result.Output.size()) {
    size_t nl = result.Output.find('\n', start);
    std::string piece = result.Output.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? result.Output.size() + 1 : nl + 1;
    if (TrimSpace(piece).empty()) continue;
    if (piece[0] == ' ') piece.erase(0, 1);
    // The dialog's line goes in as it is: it may hold percent signs of its own.
    kit::ztlog::Devf("%s", trimFirstColumn(piece, " "));
  }

  if (result.ExitCode != 0) {
    out.err = kit::Errorf("failed to run %s, result: code=%v, &%+v", image, result.ExitCode, result);
  }
  return out;
}

void Webview::Close() {
  kit::log::Info("Webview: attempting to close webview window");
  std::unique_lock lock(mu_);
  int64_t dialog = running_;
  if (dialog == 0) {
    kit::log::Debug("Webview: no dialog of ours is open");
    return;
  }
  closeRequested_ = true;
  std::shared_ptr<kit::osutils::ProcessHandle> process = process_;
  uint32_t pid = pid_;
  lock.unlock();

  // Not running yet: it is ended as soon as it runs (onStarted).
  if (process) {
    kit::log::WithFields("processID", pid, "processName", options_.imageName)
        .Debug("Terminating webview process in current user session...");
    if (kit::Error err = kit::osutils::ProcessKillGracefully(*process, options_.closeTimeout)) {
      kit::log::WithError(err).Error("Webview: failed to close webview window. ");
    }
  }
  // A new dialog may follow at once: this one's end is seen first.
  lock.lock();
  if (!cv_.wait_for(lock, options_.endWait + (process ? kit::Duration{} : options_.closeTimeout),
                    [&] { return running_ != dialog; })) {
    kit::log::WithFields("processID", pid).Error("Webview: the dialog has not ended after closing it");
    return;
  }
  kit::log::Info("Webview: successfully closed webview window");
}

Webview& Default() {
  // Never destroyed: at the end of the process a dialog's task may still wait.
  static Webview* webview = new Webview();
  return *webview;
}

kit::Error Open(const std::string& url, bool fullSize) { return Default().Open(url, fullSize); }
void Close() { Default().Close(); }
DialogState State() { return Default().State(); }

}  // namespace usercontextservice::webview
