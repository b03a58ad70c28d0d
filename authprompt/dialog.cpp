/*
 * Shows one web page in a top-most window and ends the process early, with a code of its own, when
 * no window can be made or a signal arrives. RegisterFlags hands out pointers that the flag set
 * fills on parsing; Dialog reads through them when initWindow runs, so parsing has to come first.
 * initWindow creates the window, adjusts it and blocks in its message loop, so
 * exitGracefullyOnInterrupt needs a thread of its own. Both end through an ExitFunc, which is
 * ExitProcess in the program and a returning recorder in tests.
 */
#include "authprompt/dialog.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "kit/base/format.hpp"
#include "kit/log/log.hpp"
#include "kit/osutils/executable.hpp"

namespace authprompt {

Flags RegisterFlags(kit::flag::FlagSet& set) {
  Flags f;
  f.url = set.String("url", "", "url to display.");
  // Taking the name h means that a bare -h is reported as a flag lacking its value instead of
  // printing the help.
  f.h = set.Int("h", 480, "height of the window in px");
  f.w = set.Int("w", 440, "width of the window in px");
  f.title = set.String("title", "Sign In", "title of the window");
  f.icon = set.String("icon", "", "path to window icon");
  f.resizable = set.Bool("resizable", false, "enable/disable window resizing. default is false");
  f.logTimestamps = set.Bool("log-timestamps", false, "enable/disable timestamp logging");
  return f;
}

Dialog::Dialog(std::shared_ptr<Toolkit> toolkit, Flags flags, ExitFunc exit,
               std::function<kit::Result<std::string>()> executablePath)
    : toolkit_(std::move(toolkit)), flags_(flags), exit_(std::move(exit)), executablePath_(std::move(executablePath)) {
  // Calling an empty std::function throws, so the default is filled in here and resolveIconPath
  // can call it unchecked.
  if (!executablePath_) executablePath_ = [] { return kit::osutils::Executable(); };
}

void Dialog::initWindow() {
  int width = *flags_.w;
  int height = *flags_.h;
  kit::log::WithFields("width", width, "height", height, "resizable", *flags_.resizable).Info("initWindow");
  if (kit::Error err = createNewMainWindow(width, height)) {
    kit::log::WithError(err).Error("Failed to create new mainWindow");
    // An exit function that returns, such as a test's recorder, must still stop here: window_ is
    // null and the next steps use it.
    exit_(ExitNoWindow);
    return;
  }
  if (kit::Error err = setWindowIcon()) kit::log::WithError(err).Error("Failed setting up window icon");

  WindowHandle hwnd = window_->Handle();
  if (!*flags_.resizable) {
    kit::log::Debug("Setting window param...");
    // Clearing two bits removes the sizing border and the maximize box and keeps the other styles:
    // 0x00CF0000 becomes 0x00CA0000.
    auto style = static_cast<uint32_t>(toolkit_->GetWindowLongW(hwnd, GWL_STYLE));
    style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    toolkit_->SetWindowLongW(hwnd, GWL_STYLE, static_cast<int32_t>(style));
  }
  kit::log::WithFields("window", static_cast<uint64_t>(hwnd)).Info("hWnd");

  // The four zeros are ignored because of SWP_NOMOVE and SWP_NOSIZE; the call only makes the
  // window top-most and shows it.
  bool b = toolkit_->SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
  kit::log::WithFields("b", b).Info("SetWindowPos");

  kit::log::WithFields("width", width, "height", height).Debug("Setting window size...");
  if (kit::Error err = setWindowDimensions(width, height)) {
    kit::log::WithError(err).Error("Failed to set window dimensions");
  }

  // Blocks until the loop ends, so the set-up above has to be done by now.
  window_->Run();
  toolkit_->SendMessageW(hwnd, WM_CLOSE, 0, 0);
}

// Width and height go in as the minimum size, which keeps a resizable window from shrinking below
// them; setWindowDimensions sets the actual size later. window_ is assigned only on success.
kit::Error Dialog::createNewMainWindow(int width, int height) {
  MainWindowSpec spec;
  spec.title = *flags_.title;
  spec.minWidth = width;
  spec.minHeight = height;
  spec.url = *flags_.url;
  spec.handlers.navigating = [](const std::string& url) {
    kit::log::WithFields("URL", url).Debug("Navigating to URL");
  };
  spec.handlers.navigated = [](const std::string& url) { kit::log::WithFields("URL", url).Debug("Navigated to URL"); };
  spec.handlers.navigationError = [](const std::string& url, int32_t status) {
    kit::log::WithFields("URL", url, "status", status).Error("Navigation error");
  };
  spec.handlers.processFailed = [](const std::string& url, const std::string& reason) {
    kit::log::WithFields("URL", url, "reason", reason).Error("Browser process failed");
  };
  spec.handlers.windowClosing = [] { kit::log::Info("Window closing..."); };
  spec.handlers.quitting = [] { kit::log::Info("Quitting..."); };
  auto window = toolkit_->CreateMainWindow(spec);
  if (window.err) return window.err;
  window_ = std::move(window.value);
  return {};
}

std::string Dialog::resolveIconPath() {
  if (!flags_.icon->empty()) return *flags_.icon;
  auto exe = executablePath_();
  if (exe.err) {
    // The text has no newline, so without the flush it could stay in the stdout buffer.
    std::fputs(kit::Sprintf("error: %v", exe.err).c_str(), stdout);
    std::fflush(stdout);
    return DefaultIconName;
  }
  return (std::filesystem::path(exe.value).parent_path() / DefaultIconName).string();
}

kit::Error Dialog::setWindowIcon() {
  auto icon = toolkit_->LoadIcon(resolveIconPath(), toolkit_->DefaultIconSize());
  if (icon.err) return kit::Errorf("failed to load icon: %w", icon.err);
  if (kit::Error err = window_->SetIcon(*icon.value)) return kit::Errorf("failed to set main window icon: %w", err);
  return {};
}

// Stops at the first failure: when the width is refused, the height is not tried.
kit::Error Dialog::setWindowDimensions(int width, int height) {
  if (kit::Error err = window_->SetWidth(width)) return kit::Errorf("failed to set window width: %w", err);
  if (kit::Error err = window_->SetHeight(height)) return kit::Errorf("failed to set window height: %w", err);
  return {};
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return kit::Sprintf("signal %d", sig);
  }
}

void exitGracefullyOnInterrupt(kit::Chan<int>& signals, const ExitFunc& exit) {
  auto sig = signals.Recv();
  // An empty result means the channel was closed without a signal, as main does after a normal
  // close; returning lets the waiting thread be joined.
  if (!sig) return;
  kit::log::WithFields("signal", SignalName(*sig)).Debug("Signal received");
  exit(ExitSignal);
}

void ExitProcess(int code) {
  // _exit does not write out stdio buffers, so they are flushed first or the last output would be
  // lost.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace authprompt
