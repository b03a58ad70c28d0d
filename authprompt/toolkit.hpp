// What the sign-in dialog needs of the GUI toolkit: a main window holding a
// browser control, icons, and the window functions it applies to the
// window's handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace authprompt {

using WindowHandle = uintptr_t;

// Window styles and the arguments of the window functions used here.
inline constexpr int GWL_STYLE = -16;
inline constexpr uint32_t WS_MAXIMIZEBOX = 0x00010000;
inline constexpr uint32_t WS_THICKFRAME = 0x00040000;
inline constexpr intptr_t HWND_TOPMOST = -1;
inline constexpr uint32_t SWP_NOSIZE = 0x0001;
inline constexpr uint32_t SWP_NOMOVE = 0x0002;
inline constexpr uint32_t SWP_SHOWWINDOW = 0x0040;
inline constexpr uint32_t WM_CLOSE = 16;

// The browser control's events; each handler only logs.
struct BrowserHandlers {
  std::function<void(const std::string& url)> navigating;
  std::function<void(const std::string& url)> navigated;
  std::function<void(const std::string& url, int32_t status)> navigationError;
  // The control's page process ended under it (crashed, killed); the page is loaded again.
  std::function<void(const std::string& url, const std::string& reason)> processFailed;
  std::function<void()> windowClosing;
  std::function<void()> quitting;
};

// The main window: a vertical layout without margins holding one browser
// control that fills it.
struct MainWindowSpec {
  std::string title;
  int minWidth = 0, minHeight = 0;  // 96-DPI units
  std::string url;
  BrowserHandlers handlers;
};

class Icon {
 public:
  virtual ~Icon() = default;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual WindowHandle Handle() = 0;
  virtual kit::Error SetIcon(const Icon& icon) = 0;
  // The outer width or height in 96-DPI units, keeping the position.
  virtual kit::Error SetWidth(int width) = 0;
  virtual kit::Error SetHeight(int height) = 0;
  // Runs the window's message loop until the window is closed.
  virtual void Run() = 0;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  virtual kit::Result<std::unique_ptr<MainWindow>> CreateMainWindow(const MainWindowSpec& spec) = 0;
  virtual int DefaultIconSize() = 0;
  virtual kit::Result<std::shared_ptr<Icon>> LoadIcon(const std::string& path, int size) = 0;
  // The window functions, on a handle as Windows takes them.
  virtual int32_t GetWindowLongW(WindowHandle window, int index) = 0;
  virtual int32_t SetWindowLongW(WindowHandle window, int index, int32_t value) = 0;
  virtual bool SetWindowPos(WindowHandle window, intptr_t insertAfter, int x, int y, int cx, int cy,
                            uint32_t flags) = 0;
  virtual intptr_t SendMessageW(WindowHandle window, uint32_t msg, uintptr_t wparam, intptr_t lparam) = 0;
};

}  // namespace authprompt
