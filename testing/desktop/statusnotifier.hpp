// A status-notifier watcher for tests: the host side of tray indicators on
// the private bus. It records the items that register, whose properties and
// menus the test then reads over the bus.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/result.hpp"
#include "testing/desktop/busservice.hpp"

namespace testing::desktop {

// One registered item: its bus name and object path.
struct StatusItem {
  std::string service;
  std::string path;
};

// One entry of an item's menu, in menu order.
struct MenuEntry {
  int id = 0;
  std::string label;
  bool visible = true;
  bool enabled = true;
};

class StatusNotifierWatcher {
 public:
  StatusNotifierWatcher();
  const kit::Error& Error() const { return service_->Error(); }
  // The first item to register, waited for up to limit.
  std::optional<StatusItem> WaitForItem(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StatusItem> items_;
  std::unique_ptr<BusService> service_;  // last: it calls into the members above
};

// A text property of the item's org.kde.StatusNotifierItem interface.
kit::Result<std::string> ItemText(const StatusItem& item, const std::string& property);
// The item's menu (its top level), as the menu protocol reports it.
kit::Result<std::vector<MenuEntry>> ItemMenu(const StatusItem& item);
// Clicks a menu entry as the tray host does.
kit::Error ClickMenuEntry(const StatusItem& item, int id);

}  // namespace testing::desktop
