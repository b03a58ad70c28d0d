// Messages on the user's desktop: balloon messages from a notification-area
// icon and message boxes.
#pragma once

#include <boost/url/url.hpp>
#include <functional>
#include <memory>
#include <string>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"
#include "usercontextservice/notify/toolkit.hpp"

namespace usercontextservice::notify {

// The kinds of osShow.
inline constexpr int KindNone = 0;
inline constexpr int KindBalloon = 1;
inline constexpr int KindMessageBox = 2;
inline constexpr int KindYesNo = 3;

// Beside our own executable, supplied by the installation.
inline constexpr const char* IconFileName = "desktop.ico";
inline constexpr const char* NotifyIconToolTip = "Click for info";

struct Size {
  int Width = 0;
  int Height = 0;
};

class Notifier {
 public:
  // executablePath: our own program's path; empty takes the running program's.
  explicit Notifier(std::shared_ptr<Toolkit> toolkit, std::function<kit::Result<std::string>()> executablePath = {});

  // A balloon with desktop.ico beside the executable as its icon.
  kit::Error ShowSystemDefaultNotification(const std::string& title, const std::string& message);
  // Shows a message of the given kind; size and address are carried, unused.
  kit::Error osShow(int kind, const std::string& title, const std::string& message, const std::string& iconPath,
                    Size size, const boost::urls::url& address);

 private:
  kit::Error showTaskTrayNotification(const std::string& title, const std::string& message, const std::string& iconPath,
                                      Size size, const boost::urls::url& address);
  kit::Result<std::shared_ptr<NotifyIcon>> showNotificationIcon(const std::string& iconPath);

  std::shared_ptr<Toolkit> toolkit_;
  std::function<kit::Result<std::string>()> executablePath_;
};

// The process-wide notifier on this platform's toolkit.
Notifier& Default();

kit::Error ShowSystemDefaultNotification(const std::string& title, const std::string& message);
kit::Error osShow(int kind, const std::string& title, const std::string& message, const std::string& iconPath = {},
                  Size size = {}, const boost::urls::url& address = {});

}  // namespace usercontextservice::notify
