// What desktop notifications need of the GUI toolkit: message boxes, icons,
// hidden owner windows and notification-area icons with balloon messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace usercontextservice::notify {

enum class Buttons { OK, YesNo };

// The balloon's icon flag for an icon that the caller supplies.
inline constexpr uint32_t NIIF_USER = 0x4;

// A loaded icon image.
class Icon {
 public:
  virtual ~Icon() = default;
};

// A top-level window; released when the last reference goes.
class Window {
 public:
  virtual ~Window() = default;
};

// An icon in the notification area, owned by a window.
class NotifyIcon {
 public:
  virtual ~NotifyIcon() = default;
  virtual kit::Error SetIcon(const Icon& icon) = 0;
  virtual kit::Error SetToolTip(const std::string& text) = 0;
  virtual kit::Error SetVisible(bool visible) = 0;
  // Hands a balloon message to the shell; returns without waiting for the user.
  virtual kit::Error ShowBalloon(const std::string& title, const std::string& text, uint32_t flags,
                                 const Icon* balloonIcon) = 0;
  // Takes the icon out of the notification area.
  virtual kit::Error Remove() = 0;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // A modal box without an owner window; returns once the user has closed it.
  virtual kit::Error MessageBox(const std::string& caption, const std::string& text, Buttons buttons) = 0;
  virtual int DefaultIconSize() = 0;
  // The icon of the file at size by size (0: the default size).
  virtual kit::Result<std::shared_ptr<Icon>> LoadIcon(const std::string& path, int size) = 0;
  virtual kit::Result<std::shared_ptr<Icon>> StockInfoIcon(int size) = 0;
  virtual kit::Result<std::shared_ptr<Window>> NewHiddenWindow() = 0;
  virtual kit::Result<std::shared_ptr<NotifyIcon>> NewNotifyIcon(const std::shared_ptr<Window>& owner) = 0;
};

}  // namespace usercontextservice::notify
