#include "usercontextservice/webview/webview.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "kit/log/log.hpp"
#include "kit/osutils/executable.hpp"
#include "kit/ztlog/ztlog.hpp"
#include "usercontextservice/webview/standin/tasktools.hpp"

namespace usercontextservice::webview {
namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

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

Webview::Webview(Options options) : options_(std::move(options)) {
  if (!options_.executablePath) options_.executablePath = [] { return kit::osutils::Executable(); };
  if (!options_.clientInfo) options_.clientInfo = [] { return clientinfo::Get(); };
  if (!options_.openCheck) {
    options_.openCheck = [this](const std::string& username) { return userHasWebviewWindowOpen(username); };
  }
  if (!options_.runCommand) options_.runCommand = command::RunCommand;
  if (!options_.runTool) options_.runTool = standin::RunTaskTool;
  if (!options_.starter) {
    options_.starter = [this](const std::string& url, bool fullSize) { return displayWindowWithURL(url, fullSize); };
  }
  if (!options_.sessions) options_.sessions = kit::osutils::NewAPI();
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
  // the first dialog shows in the process list must not start another one.
  std::lock_guard lock(mu_);
  // Tasks of dialogs that have ended are joined here, so that they do not pile up.
  tasks_.remove_if([](const Task& t) { return t.done->load(); });
  if (!tasks_.empty() || options_.openCheck(info.value.LoggedInUser.Username)) return ErrAlreadyOpen;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto starter = options_.starter;
  int64_t dialog = ++lastDialog_;
  running_ = dialog;
  closeRequested_ = false;
  tasks_.push_back(Task{done, std::jthread([this, starter, url, fullSize, done, dialog] {
                          kit::Error err = starter(url, fullSize);
                          if (err) kit::log::WithError(err).Error("Webview: failed to display webview window.");
                          {
                            std::lock_guard lock(mu_);
                            // Closed on request whatever the exit code; else an exit code 0 is the person's own close.
                            DialogState::Ended ended{dialog, "declined", ""};
                            if (running_ == dialog && closeRequested_) {
                              ended.outcome = "closed";
                            } else if (err) {
                              ended.outcome = "failed";
                              ended.error = err.Text();
                            }
                            ended_ = ended;
                            if (running_ == dialog) running_ = 0;
                          }
                          done->store(true);
                        })});
  return {};
}

DialogState Webview::State() {
  std::lock_guard lock(mu_);
  return DialogState{running_ != 0, lastDialog_, ended_};
}

kit::Error Webview::displayWindowWithURL(const std::string& url, bool fullSize) {
  auto exe = options_.executablePath();
  if (exe.err) return kit::Errorf("failed to get executable path: %w", exe.err);
  const std::string& image = options_.imageName;
  std::string program = (std::filesystem::path(exe.value).parent_path() / image).string();

  auto run = options_.runCommand(program, DialogArguments(url, fullSize), options_.timeLimit);
  if (run.err) return kit::Errorf("could not run %s.: %w", image, run.err);
  const command::CmdResult& result = run.value;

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
    return kit::Errorf("failed to run %s, result: code=%v, &%+v", image, result.ExitCode, result);
  }
  return {};
}

bool Webview::userHasWebviewWindowOpen(const std::string& username) {
  kit::log::WithFields("username", username).Info("userHasWebviewWindowOpen: checking if user has webview open");
  const std::string& image = options_.imageName;
  auto run = options_.runTool("tasklist",
                              {"/FI", kit::Sprintf("USERNAME eq %s", username), "/FI", "STATUS eq running", "/FI",
                               kit::Sprintf("imagename eq %s", image)},
                              std::nullopt);
  if (run.err || run.value.ExitCode != 0) {
    auto entry = kit::log::WithError(run.err);
    if (!run.err) entry = entry.WithFields("result", run.value);
    entry.Error("Webview: failed to determine if webview window is running.");
    return false;
  }
  return run.value.Output.find(image) != std::string::npos;
}

kit::Result<uint32_t> Webview::getCurrentSessionUserProcessID(const std::string& imageName) {
  auto session = kit::osutils::GetCurrentUserSessionID(*options_.sessions);
  if (session.err) return session.err;
  auto procs =
      options_.sessions->EnumerateSessionProcesses(kit::osutils::LocalServer(), static_cast<uint32_t>(session.value));
  // A list that cannot be had counts as an empty one.
  for (const auto& p : procs.value) {
    if (!EqualFold(p.ProcessName, imageName)) continue;
    // An ended process stays listed until its parent collects it; "closing"
    // it would leave the live dialog on the screen.
    auto running = kit::osutils::processIsRunning(p.ProcessID, *options_.processes);
    if (!running.err && !running.value) continue;
    return p.ProcessID;
  }
  return uint32_t{0};
}

kit::Error Webview::closeWebView() {
  const std::string& image = options_.imageName;
  auto pid = getCurrentSessionUserProcessID(image);
  if (pid.err) return pid.err;
  if (pid.value == 0) return kit::Errorf("no process %q found in current user session", image);
  kit::log::WithFields("processID", pid.value, "processName", image)
      .Debug("Terminating webview process in current user session...");
  return kit::osutils::ProcessKillGracefully(pid.value, options_.closeTimeout, *options_.processes);
}

void Webview::Close() {
  kit::log::Info("Webview: attempting to close webview window");
  {
    std::lock_guard lock(mu_);
    if (running_ != 0) closeRequested_ = true;
  }
  auto info = options_.clientInfo();
  if (info.err) {
    kit::log::WithError(info.err).Error("Webview: failed to get client info");
    return;
  }
  const std::string& user = info.value.LoggedInUser.Username;
  if (!userHasWebviewWindowOpen(user)) return;
  kit::Error err = closeWebView();
  if (!err) {
    kit::log::Info("Webview: successfully closed webview window");
    return;
  }
  if (!userHasWebviewWindowOpen(user)) return;

  kit::log::WithError(err).Error("Webview: failed to close webview, forcefully terminating...");
  auto run = options_.runTool("taskkill", {"/IM", options_.imageName, "/F", "/T"}, std::nullopt);
  if (run.err || run.value.ExitCode != 0) {
    auto entry = kit::log::WithError(run.err);
    if (!run.err) entry = entry.WithFields("result", run.value);
    entry.Error("Webview: failed to close webview window. ");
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
