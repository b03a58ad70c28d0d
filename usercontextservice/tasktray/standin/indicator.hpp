// The system-tray facility on this platform: an application indicator
// (StatusNotifierItem, with a fallback to the older tray protocol) whose menu
// is a GTK menu. The icon is handed over as a PNG file in the user's cache
// folder, since indicators take icons by name or path. Without a display the
// loop still runs, so that the program serves its API, but there is no icon.
// The session's end arrives as a termination or hang-up signal: the exit
// callback runs and the loop ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "usercontextservice/tasktray/tray.hpp"

namespace usercontextservice::tasktray::standin {

// The indicator's ID on the bus.
inline constexpr const char* IndicatorID = "nimbra-print-user-context-service";

class Indicator final : public Tray {
 public:
  Indicator();
  ~Indicator() override;

  void Run(std::function<void()> onReady, std::function<void()> onExit) override;
  void SetTooltip(const std::string& text) override;
  void SetIcon(std::string_view ico) override;
  std::shared_ptr<MenuItem> AddMenuItem(const std::string& title, const std::string& tooltip) override;
  kit::Chan<int>& Clicks() override { return clicks_; }
  void Quit() override;

  // Where the icon was written ("" before SetIcon).
  std::string IconPath() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  kit::Chan<int> clicks_{64};
};

// The process-wide indicator.
Indicator& DefaultIndicator();

}  // namespace usercontextservice::tasktray::standin
