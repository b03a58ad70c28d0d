// A notification server for tests: owns the desktop notification service's
// name on the private bus (desktop.hpp) and records what it is asked to show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/base/error.hpp"
#include "testing/desktop/busservice.hpp"

namespace testing::desktop {

struct Notification {
  std::string appName;
  std::string appIcon;
  std::string summary;
  std::string body;
  std::vector<std::string> hints;       // hint names, sorted
  int imageWidth = 0, imageHeight = 0;  // of the image hint, 0 when absent
};

class NotificationServer {
 public:
  // capabilities: what GetCapabilities answers ("body-markup" for a service
  // that reads bodies as markup).
  explicit NotificationServer(std::vector<std::string> capabilities = {"body", "icon-static"});
  const kit::Error& Error() const { return service_->Error(); }
  std::vector<Notification> Received() const;
  // Waits until at least n notifications have arrived; false after limit.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  GVariant* OnCall(const std::string& method, GVariant* params);

  const std::vector<std::string> capabilities_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Notification> received_;
  uint32_t nextID_ = 1;
  std::unique_ptr<BusService> service_;  // last: it calls into the members above
};

}  // namespace testing::desktop
