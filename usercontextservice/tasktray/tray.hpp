// What the program needs of the system-tray facility: an icon in the
// notification area with a tooltip and a menu, run on the process's main
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kit/base/chan.hpp"

namespace usercontextservice::tasktray {

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  // The number that the tray's click queue carries for this item.
  virtual int ID() const = 0;
  virtual void Disable() = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Takes the calling thread (the main thread) for the tray's window and
  // message loop until the loop ends. onReady runs on a task of its own as
  // soon as the icon exists; onExit runs when the tray's window is destroyed
  // (Quit) and when the session ends.
  virtual void Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // The icon from bytes in the Windows icon format.
  virtual void SetIcon(std::string_view ico) = 0;
  // A new item at the end of the menu, shown at once.
  virtual std::shared_ptr<MenuItem> AddMenuItem(const std::string& title, const std::string& tooltip) = 0;
  // The IDs of clicked items, in the order of the clicks.
  virtual kit::Chan<int>& Clicks() = 0;
  // Destroys the tray's window, which runs onExit and ends the loop; only the first call counts.
  virtual void Quit() = 0;
};

}  // namespace usercontextservice::tasktray
