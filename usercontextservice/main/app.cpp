/*
 * Starts the tray program and shuts it down around the tray's event loop. Main parses the command
 * line and hands Run two callbacks, one that does the whole start-up and one that cleans up.
 * Start-up runs in a fixed order: the user folder comes first because the log file and the stores
 * lie under it, and the API server is set up only after the stores and the functions it may depend
 * on are in place. The tray object is shared throughout, so that the server can quit it too.
 */
#include "usercontextservice/main/app.hpp"

#include <cstdlib>
#include <filesystem>

#include "kit/base/flag.hpp"
#include "kit/log/log.hpp"
#include "kit/ztlog/ztlog.hpp"
#include "usercontextservice/auth/auth.hpp"
#include "usercontextservice/clientinfo/clientinfo.hpp"
#include "usercontextservice/cloudprintlinks/cloudprintlinks.hpp"
#include "usercontextservice/logging/logging.hpp"
#include "usercontextservice/main/currentuser.hpp"
#include "usercontextservice/mastertoken/mastertoken.hpp"
#include "usercontextservice/notify/notify.hpp"
#include "usercontextservice/printers/printers.hpp"
#include "usercontextservice/tasktray/tasktray.hpp"
#include "usercontextservice/userpath/userpath.hpp"
#include "usercontextservice/version/version.hpp"
#include "usercontextservice/webview/webview.hpp"
#include "usercontextservice/zthttp/zthttp.hpp"

namespace usercontextservice::main {
namespace {

// The comma expression runs both registrations during static initialisation, so the flags are
// known before Main calls kit::flag::Parse. The constant itself only gives them a place to run.
const bool flagsRegistered = (version::RegisterFlags(), kit::ztlog::RegisterFlags(), true);

// Log lines are written straight to their file, so nothing is lost by ending at once.
[[noreturn]] void Exit(int code) { std::_Exit(code); }

}  // namespace

// Only a missing user folder or an unknown current user ends the process, with code 1. A log file
// that cannot be opened leaves the earlier loggers in force, and start-up goes on.
void initialise(tasktray::Tray& tray) {
  if (kit::Error err = userpath::Initialise()) {
    kit::log::WithError(err).Error("UserPath: failed to initialise user path.");
    Exit(1);
  }
  // Needs the user folder found above, since the log's path lies under it.
  logging::InitialiseCustom(LogRollThreshold);
  kit::log::Info(kit::Sprintf("--- Zentrel Nimbra Print User Context Service (ver:%s) starting ---", version::Version));

  auto user = CurrentUser();
  if (user.err) {
    kit::log::WithError(user.err).Error("CurrentUser: failed to get current user.");
    Exit(1);
  }

  clientinfo::SetHostnameFunc(clientinfo::OSHostname);
  clientinfo::SetCurrentUserFunc(clientinfo::OSCurrentUser);
  mastertoken::SetGetter(mastertoken::getToken);

  std::string dir = userpath::UserAppDir();
  auth::Initialise(dir);
  printers::Initialise(dir);
  cloudprintlinks::SetFilePath((std::filesystem::path(dir) / "cloudprintlinks.json").string());

  zthttp::Options options;
  options.dialog.open = webview::Open;
  options.dialog.close = webview::Close;
  options.dialog.alreadyOpen = webview::ErrAlreadyOpen;
  options.dialog.state = webview::State;
  options.notify = notify::ShowSystemDefaultNotification;
  // The capture refers to the Tray itself and not to the parameter, so it stays valid after this
  // function returns, for as long as the tray lives.
  options.quitTray = [&tray] { tray.Quit(); };
  zthttp::Initialise(std::move(options));

  kit::log::WithFields("version", version::Version, "user", user.value)
      .Info("Zentrel Nimbra Print User Context Service running.");

  // Wanted only for the debug line below. By now start-up is complete, so a failure just skips
  // that line and the caller goes on to the menu.
  auto info = clientinfo::Get();
  if (info.err) return;
  const clientinfo::OSInfo& os = info.value.Machine.OS;
  kit::log::WithFields("OS", kit::Sprintf("{%s %s %s}", os.Name, os.Version, os.Arch), "Hostname",
                       info.value.Machine.Hostname, "IPAddresses", info.value.Machine.IPAddresses)
      .Debug("Client info obtained");
}

void onTrayReady(tasktray::Tray& tray) {
  initialise(tray);
  // Lives as long as the process: its menu task waits for clicks until the end.
  static auto* taskTray = new tasktray::TaskTray(tray);
  taskTray->Initialise();
}

void onTrayExit() {
  kit::log::Info("OnExit: running cleanup functions...");
  webview::Close();
  zthttp::ShutdownHTTPServer();
}

int Main(int argc, char** argv) {
  kit::flag::Parse(argc, argv);
  // Logged before initialise has switched to the log file, so this line goes to the logger in
  // force at process start.
  kit::log::WithFields("version", version::Version).Info("Zentrel Nimbra Print User Context Service starting...");
  tasktray::Tray& tray = tasktray::DefaultTray();
  // A failed start-up never gets back here: it leaves through Exit(1) inside the first callback.
  tray.Run([&tray] { onTrayReady(tray); }, onTrayExit);
  return 0;
}

}  // namespace usercontextservice::main
