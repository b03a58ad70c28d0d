/*
 * Sets the tray's tooltip and icon and, when devMode answers true, builds a menu whose clicks are
 * handled on a thread of the object's own. A table pairs each title with a member function, and an
 * ID read from Clicks() leads back through items_ to that function. The actions reach the rest of
 * the program through actions_, whose empty members the constructor fills first, so the methods
 * call them unchecked. items_ is filled before the thread starts and is only read afterwards,
 * which is why it has no lock.
 */
#include "usercontextservice/tasktray/tasktray.hpp"

#include <cstdlib>

#include "kit/base/format.hpp"
#include "kit/log/log.hpp"
#include "kit/osutils/process.hpp"
#include "usercontextservice/auth/auth.hpp"
#include "usercontextservice/logging/logging.hpp"
#include "usercontextservice/notify/notify.hpp"
#include "usercontextservice/tasktray/standin/indicator.hpp"
#include "usercontextservice/userpath/userpath.hpp"
#include "usercontextservice/version/version.hpp"

namespace usercontextservice::tasktray {
namespace {

// Output is handed back on failure too, because viewAppFolder puts it in its message. A non-zero
// exit code becomes an error of its own: code 1 gives "exit status 1".
std::pair<std::string, kit::Error> OpenFolder(const std::string& dir) {
  kit::osutils::ProcessSpec spec;
#ifdef _WIN32
  spec.program = "cmd.exe";
  spec.args = {"/c", "start", dir};
#else
  spec.program = "xdg-open";
  spec.args = {dir};
#endif
  auto run = kit::osutils::RunProcess(kit::Context::Background(), spec, std::chrono::seconds(60));
  if (run.err) return {run.value.output, run.err};
  if (run.value.exitCode != 0) return {run.value.output, kit::Errorf("exit status %d", run.value.exitCode)};
  return {run.value.output, {}};
}

}  // namespace

// Every entry begins with a line break, the first one too: one printer A of type nimbraprint gives
// "\n- A (nimbraprint)", and an empty list gives "".
std::string PrinterListText(const std::vector<printers::PrinterDef>& printers) {
  std::string text;
  for (const auto& p : printers) text = kit::Sprintf("%s\n- %s (%s)", text, p.Name, p.Connection.Type);
  return text;
}

// The tray is held by reference and must outlive this object. The defaults are written into
// actions_, since the parameter has been moved from by then.
TaskTray::TaskTray(Tray& tray, Actions actions) : tray_(tray), actions_(std::move(actions)) {
  Actions& a = actions_;
  if (!a.devMode) a.devMode = version::IsInDevMode;
  if (a.versionText.empty()) a.versionText = std::string(version::Version);
  if (!a.rollLogs) a.rollLogs = logging::Roll;
  if (!a.initialiseLogs) a.initialiseLogs = logging::InitialiseCustom;
  if (!a.emptyPrinters) a.emptyPrinters = [] { return printers::Empty(); };
  if (!a.printers) a.printers = [] { return printers::GetInstalled(); };
  if (!a.clearTokens) a.clearTokens = [] { (void)auth::Clear(); };
  if (!a.appDir) a.appDir = userpath::UserAppDir;
  if (!a.openFolder) a.openFolder = OpenFolder;
  if (!a.messageBox) {
    a.messageBox = [](const std::string& title, const std::string& text) {
      notify::osShow(notify::KindMessageBox, title, text);
    };
  }
  // std::_Exit runs no static destructors or atexit handlers, so nothing is torn down under
  // threads that still run; the menu calls this from its own thread.
  if (!a.exit) a.exit = [](int code) { std::_Exit(code); };
}

TaskTray::~TaskTray() {
  // Without the development menu no thread was started and there is nothing to join. Otherwise an
  // action in progress, such as an open message box, is finished first.
  if (handler_.joinable()) {
    handler_.request_stop();
    handler_.join();
  }
}

void TaskTray::Initialise() {
  tray_.SetTooltip(Tooltip);
  tray_.SetIcon(BuiltInIcon());
  // Asked once: a later change of the mode neither adds nor removes the menu.
  bool dev = actions_.devMode();
  kit::log::WithFields("dev", dev).Debug("Starting tray app...");
  if (!dev) return;
  createDevMenuItems();
  showDevMenuItems();
}

void TaskTray::createDevMenuItems() {
  struct Entry {
    std::string title, tooltip;
    void (TaskTray::*action)();
  };
  const Entry entries[] = {
      {"Empty log file", "Empty logs", &TaskTray::resetLogs},
      {"Empty list of cached printers", "Empty cached printers", &TaskTray::emptyCachedListOfPrinters},
      {"Remove saved auth tokens", "Remove saved authentication tokens", &TaskTray::removeSavedAuthTokens},
      {"View cached printers", "View cached printers", &TaskTray::viewCachedPrinters},
      {"View user app directory", "View user app directory", &TaskTray::viewAppFolder},
      {kit::Sprintf("version: %s", actions_.versionText), "", nullptr},
      {"Exit", "", &TaskTray::exitApp},
  };
  // items_ keeps the order of the table, which the fixed index below relies on.
  for (const auto& e : entries) items_.push_back({tray_.AddMenuItem(e.title, e.tooltip), e.action});
  // Index 5 is the version row, the one with a null action. A row added or removed above it moves
  // the index.
  items_[5].item->Disable();
  // AddMenuItem shows an item at once, so the new items are hidden until showDevMenuItems is
  // called.
  hideDevMenuItems();
  // Comes last: the thread walks items_, and a push_back at the same time could move the elements
  // under it.
  startDevEventHandler();
}

void TaskTray::showDevMenuItems() {
  for (auto& i : items_) i.item->Show();
}

void TaskTray::hideDevMenuItems() {
  for (auto& i : items_) i.item->Hide();
}

void TaskTray::startDevEventHandler() {
  handler_ = std::jthread([this](std::stop_token stop) {
    for (;;) {
      // Blocks until a click or a stop request; an empty result ends the thread.
      auto id = tray_.Clicks().Recv(stop);
      if (!id) return;
      for (const auto& i : items_) {
        // The action runs right here, so further clicks wait until it returns, message box
        // included. The version row matches its ID but has nothing to run.
        if (i.item->ID() == *id && i.action) (this->*i.action)();
      }
    }
  });
}

// When rolling fails, initialiseLogs is not called and the loggers stay as they were.
void TaskTray::resetLogs() {
  if (kit::Error err = actions_.rollLogs()) {
    actions_.messageBox("FAILED", kit::Sprintf("Oops! Something went wrong. Error: %v", err));
    return;
  }
  actions_.initialiseLogs(LogRollThreshold);
  actions_.messageBox("SUCCESS!", "Log file successfully reset");
}

void TaskTray::emptyCachedListOfPrinters() {
  if (kit::Error err = actions_.emptyPrinters()) {
    actions_.messageBox("FAILED!", kit::Sprintf("failed to empty cached list of printers. error: %v", err));
    return;
  }
  actions_.messageBox("SUCCESS!", "Cached list of printers has been emptied");
}

void TaskTray::viewCachedPrinters() {
  auto installed = actions_.printers();
  if (installed.err) {
    actions_.messageBox("FAILED!", kit::Sprintf("Failed to get list of installed printers. error: %v", installed.err));
    return;
  }
  if (installed.value.empty()) {
    actions_.messageBox("SUCCESS!", "There are currently no cached printers");
    return;
  }
  actions_.messageBox("SUCCESS!",
                      kit::Sprintf("Here's the list of cached printers:\n\n%s", PrinterListText(installed.value)));
}

// Shows a box only on failure.
void TaskTray::viewAppFolder() {
  auto [output, err] = actions_.openFolder(actions_.appDir());
  if (err) {
    actions_.messageBox("FAILED!",
                        kit::Sprintf("There was a problem opening the app folder. error: %v. output: %s", err, output));
  }
}

void TaskTray::exitApp() {
  // Logged first, because the default exit does not return.
  kit::log::Debug("TaskTray: exiting app");
  actions_.exit(0);
}

// Shows no box, as clearTokens gives back no result to report.
void TaskTray::removeSavedAuthTokens() { actions_.clearTokens(); }

Tray& DefaultTray() { return standin::DefaultIndicator(); }

}  // namespace usercontextservice::tasktray
