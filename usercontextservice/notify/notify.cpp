/*
 * Shows messages to the user as balloons or message boxes through a Toolkit. The default
 * notification finds the icon file beside the executable and goes through osShow, which makes NULs
 * visible and picks the path by kind. A balloon needs a notification-area icon first:
 * showNotificationIcon builds one step by step, the balloon is handed over from it, and a guard
 * then removes it. The first failing step of a balloon ends the work and its error goes back to
 * the caller. The free functions at the end forward to one shared Notifier.
 */
#include "usercontextservice/notify/notify.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/log/log.hpp"
#include "kit/osutils/executable.hpp"
#include "usercontextservice/notify/standin/gtktoolkit.hpp"

namespace usercontextservice::notify {
namespace {

// A NUL would end the text early on its way to the toolkit; the user sees
// the symbol for it instead.
std::string VisibleNul(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\0') {
      // The symbol takes three bytes in UTF-8, so the result can outgrow the reserved size: the 3
      // bytes of "a\0b" become 5.
      out += "\u2400";
    } else {
      out += c;
    }
  }
  return out;
}

// Removes the notification-area icon when the balloon has been handed over or has failed.
struct RemoveOnExit {
  // Only a reference, so the guard must be declared after the pointer that keeps the icon alive.
  NotifyIcon& icon;
  ~RemoveOnExit() { icon.Remove(); }
};

}  // namespace

Notifier::Notifier(std::shared_ptr<Toolkit> toolkit, std::function<kit::Result<std::string>()> executablePath)
    : toolkit_(std::move(toolkit)), executablePath_(std::move(executablePath)) {
  // Calling an empty std::function would throw, so the default is put in place here and later
  // calls need no check.
  if (!executablePath_) executablePath_ = [] { return kit::osutils::Executable(); };
}

kit::Error Notifier::ShowSystemDefaultNotification(const std::string& title, const std::string& message) {
  auto exe = executablePath_();
  if (exe.err) {
    kit::log::WithFields("title", title, "message", message)
        .WithError(exe.err)
        .Error("Notify: failed to get executable path.");
    return exe.err;
  }
  // Only the folder of the executable counts: "/opt/app/service" gives "/opt/app/desktop.ico".
  std::string iconPath = (std::filesystem::path(exe.value).parent_path() / IconFileName).string();
  kit::log::WithFields("title", title, "message", message, "exe", exe.value).Debug("Showing system notification...");
  return osShow(KindBalloon, title, message, iconPath, Size{}, boost::urls::url{});
}

kit::Error Notifier::osShow(int kind, const std::string& title, const std::string& message, const std::string& iconPath,
                            Size size, const boost::urls::url& address) {
  // Done before the kind is looked at, so balloons and message boxes get the same treatment.
  std::string caption = VisibleNul(title);
  std::string text = VisibleNul(message);
  switch (kind) {
    case KindNone:
      return {};
    case KindBalloon:
      return showTaskTrayNotification(caption, text, iconPath, size, address);
    case KindMessageBox:
      toolkit_->MessageBox(caption, text, Buttons::OK);
      return {};
    case KindYesNo:
      toolkit_->MessageBox(caption, text, Buttons::YesNo);
      return {};
    default:
      return kit::Error::New("unknown message type");
  }
}

kit::Error Notifier::showTaskTrayNotification(const std::string& title, const std::string& message,
                                              const std::string& iconPath, Size, const boost::urls::url&) {
  auto icon = showNotificationIcon(iconPath);
  if (icon.err) return icon.err;
  // Set up only once there is an icon to remove. The return value below is computed before the
  // guard runs, so Remove comes after ShowBalloon, and also when loading the balloon's image
  // fails.
  RemoveOnExit remove{*icon.value};
  auto balloonIcon = toolkit_->LoadIcon(iconPath, toolkit_->DefaultIconSize());
  if (balloonIcon.err) return balloonIcon.err;
  return icon.value->ShowBalloon(title, message, NIIF_USER, balloonIcon.value.get());
}

kit::Result<std::shared_ptr<NotifyIcon>> Notifier::showNotificationIcon(const std::string& iconPath) {
  std::shared_ptr<Icon> image;
  if (!iconPath.empty()) {
    struct stat info {};
    // Checked before the toolkit is asked for anything, so a missing file is reported with the
    // system's reason and no window has been created yet.
    if (::stat(iconPath.c_str(), &info) != 0) {
      return kit::Errorf("icon file %s does not exist or is not accessible: %w", iconPath,
                         kit::PathError("stat", iconPath, errno));
    }
    auto loaded = toolkit_->LoadIcon(iconPath, toolkit_->DefaultIconSize());
    if (loaded.err) return loaded.err;
    image = loaded.value;
  } else {
    auto stock = toolkit_->StockInfoIcon(toolkit_->DefaultIconSize());
    if (stock.err) return stock.err;
    image = stock.value;
  }
  auto owner = toolkit_->NewHiddenWindow();
  if (owner.err) return owner.err;
  auto icon = toolkit_->NewNotifyIcon(owner.value);
  if (icon.err) return icon.err;
  // Visibility comes last, when the image and tooltip are already set.
  if (kit::Error err = icon.value->SetIcon(*image)) return err;
  if (kit::Error err = icon.value->SetToolTip(NotifyIconToolTip)) return err;
  if (kit::Error err = icon.value->SetVisible(true)) return err;
  return icon.value;
}

Notifier& Default() {
  // Built on the first call, and only once even if several threads make that call together.
  static Notifier notifier(standin::NewGtkToolkit());
  return notifier;
}

kit::Error ShowSystemDefaultNotification(const std::string& title, const std::string& message) {
  return Default().ShowSystemDefaultNotification(title, message);
}

kit::Error osShow(int kind, const std::string& title, const std::string& message, const std::string& iconPath,
                  Size size, const boost::urls::url& address) {
  return Default().osShow(kind, title, message, iconPath, size, address);
}

}  // namespace usercontextservice::notify
