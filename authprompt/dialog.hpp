// The sign-in dialog: its flags, its top-most window with the browser
// control, and its end on a signal.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "authprompt/toolkit.hpp"
#include "kit/base/chan.hpp"
#include "kit/base/flag.hpp"
#include "kit/base/result.hpp"

namespace authprompt {

// The icon looked for beside the executable when "icon" is not given.
inline constexpr const char* DefaultIconName = "desktop.ico";

// The flags' storage, valid once the command line is parsed.
struct Flags {
  std::string* url = nullptr;
  int* h = nullptr;
  int* w = nullptr;
  std::string* title = nullptr;
  std::string* icon = nullptr;
  bool* resizable = nullptr;
  bool* logTimestamps = nullptr;
};

// Registers the dialog's flags on set.
Flags RegisterFlags(kit::flag::FlagSet& set = kit::flag::CommandLine());

// The exit codes. The user context service tells them apart: only a window
// that the person closed is a "no"; a dialog that a signal ended, or whose
// display went away, broke without the person saying anything.
inline constexpr int ExitWindowClosed = 0;
inline constexpr int ExitNoWindow = 1;  // also the code of a forced termination
inline constexpr int ExitUsage = 2;     // the flag parser's
inline constexpr int ExitSignal = 3;
inline constexpr int ExitDisplayLost = 4;

// Ends the process with a code; tests put a recorder in its place.
using ExitFunc = std::function<void(int code)>;

class Dialog {
 public:
  // executablePath: our own program's path; empty takes the running program's.
  Dialog(std::shared_ptr<Toolkit> toolkit, Flags flags, ExitFunc exit,
         std::function<kit::Result<std::string>()> executablePath = {});

  // Creates and shows the window and runs its message loop until it is closed.
  void initWindow();
  kit::Error createNewMainWindow(int width, int height);
  kit::Error setWindowIcon();
  std::string resolveIconPath();
  kit::Error setWindowDimensions(int width, int height);

 private:
  std::shared_ptr<Toolkit> toolkit_;
  Flags flags_;
  ExitFunc exit_;
  std::function<kit::Result<std::string>()> executablePath_;
  std::unique_ptr<MainWindow> window_;
};

// Go's name of a signal: "interrupt", "terminated", else "signal N".
std::string SignalName(int sig);

// Waits for the first signal on signals, logs it and ends the process with ExitSignal.
void exitGracefullyOnInterrupt(kit::Chan<int>& signals, const ExitFunc& exit);

// Ends the process at once with code: the window's thread may be inside the
// toolkit, so no clean-up of the process runs.
[[noreturn]] void ExitProcess(int code);

}  // namespace authprompt
