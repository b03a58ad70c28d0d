// The program's icon in the notification area and, in development mode, its
// development menu.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"
#include "usercontextservice/printers/printers.hpp"
#include "usercontextservice/tasktray/tray.hpp"

namespace usercontextservice::tasktray {

inline constexpr const char* Tooltip = "Zentrel Nimbra Print Client";
inline constexpr int64_t LogRollThreshold = 10485760;

// The icon built into the program, in the Windows icon format.
std::string_view BuiltInIcon();

// What the menu's actions use; each member left empty takes the default named beside it.
struct Actions {
  std::function<bool()> devMode;                                             // version::IsInDevMode
  std::string versionText;                                                   // version::Version
  std::function<kit::Error()> rollLogs;                                      // logging::Roll
  std::function<void(int64_t threshold)> initialiseLogs;                     // logging::InitialiseCustom
  std::function<kit::Error()> emptyPrinters;                                 // printers::Empty
  std::function<kit::Result<std::vector<printers::PrinterDef>>()> printers;  // printers::GetInstalled
  std::function<void()> clearTokens;                                         // auth::Clear, result unused
  std::function<std::string()> appDir;                                       // userpath::UserAppDir
  // Opens a folder with the desktop's file manager and waits for the opener:
  // its combined output and an error. Default: "xdg-open" (Windows: cmd.exe /c start).
  std::function<std::pair<std::string, kit::Error>(const std::string& dir)> openFolder;
  // A modal box with an OK button; returns once closed. Default: notify's message box.
  std::function<void(const std::string& title, const std::string& text)> messageBox;
  // Ends the process at once. Default: std::_Exit.
  std::function<void(int code)> exit;
};

class TaskTray {
 public:
  TaskTray(Tray& tray, Actions actions = {});
  // Stops the menu's task and joins it.
  ~TaskTray();
  TaskTray(const TaskTray&) = delete;
  TaskTray& operator=(const TaskTray&) = delete;

  // Tooltip and icon, and in development mode the development menu.
  void Initialise();

  void createDevMenuItems();
  void showDevMenuItems();
  void hideDevMenuItems();
  // The task that waits for clicks and runs their actions one at a time.
  void startDevEventHandler();

  void resetLogs();
  void emptyCachedListOfPrinters();
  void viewCachedPrinters();
  void viewAppFolder();
  void exitApp();
  void removeSavedAuthTokens();

 private:
  struct Item {
    std::shared_ptr<MenuItem> item;
    void (TaskTray::*action)();  // null: not watched
  };

  Tray& tray_;
  Actions actions_;
  std::vector<Item> items_;
  std::jthread handler_;
};

// The list of cached printers as the menu shows it: "%s\n- %s (%s)" per printer.
std::string PrinterListText(const std::vector<printers::PrinterDef>& printers);

// The tray facility of this platform (standin/), made at first use.
Tray& DefaultTray();

}  // namespace usercontextservice::tasktray
