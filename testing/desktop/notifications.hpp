// A notification server for tests: owns the desktop notification service's
// name on the private bus (desktop.hpp) and records what it is asked to show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/error.hpp"

namespace testing::desktop {

struct Notification {
  std::string appName;
  std::string appIcon;
  std::string summary;
  std::string body;
  std::vector<std::string> hints;       // hint names, sorted
  int imageWidth = 0, imageHeight = 0;  // of the "image-data" hint, 0 when absent
};

class NotificationServer {
 public:
  // Starts the private desktop when needed; Error() tells whether the name was taken.
  NotificationServer();
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  const kit::Error& Error() const { return err_; }
  std::vector<Notification> Received() const;
  // Waits until at least n notifications have arrived; false after limit.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  kit::Error err_;
  std::jthread thread_;
};

}  // namespace testing::desktop
