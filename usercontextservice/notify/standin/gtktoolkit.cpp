/*
 * Implements the toolkit with GTK for windows, boxes and icons, and with libnotify for balloons.
 * GTK work is passed to the loop thread through Invoke, and its results come back in variables
 * captured by reference, so the code relies on Invoke having finished when it returns. A
 * notification icon only holds its owner window and a removed flag; ShowBalloon does the real work
 * by cleaning, shortening and, if needed, escaping the text before it is sent. MessageBox keeps
 * its caller waiting until the box is answered, with a separate path for callers already on the
 * loop thread.
 */
#include "usercontextservice/notify/standin/gtktoolkit.hpp"

#include <libnotify/notify.h>

#include <future>
#include <string>

#include "kit/base/format.hpp"
#include "kit/gtk/gtk.hpp"
#include "kit/gtk/icon.hpp"

namespace usercontextservice::notify::standin {
namespace {

using kit::gtk::Invoke;
using kit::gtk::Ref;

class PixbufIcon final : public Icon {
 public:
  explicit PixbufIcon(Ref<GdkPixbuf> pixbuf) : pixbuf_(std::move(pixbuf)) {}
  GdkPixbuf* get() const { return pixbuf_.get(); }

 private:
  Ref<GdkPixbuf> pixbuf_;
};

// A top-level window that is never shown; destroyed with its last reference.
class HiddenWindow final : public Window {
 public:
  HiddenWindow() {
    Invoke([this] { widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL); });
  }
  ~HiddenWindow() override {
    // Windows belong to the loop thread, while the last reference may be dropped on another one.
    Invoke([this] { gtk_widget_destroy(widget_); });
  }

 private:
  GtkWidget* widget_ = nullptr;
};

// The first limit characters (not bytes) of a UTF-8 text.
std::string CutCharacters(const std::string& s, size_t limit) {
  // Characters cannot be counted in invalid text, so it is cut by bytes. ShowBalloon repairs its
  // texts first and so does not depend on this branch.
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s.substr(0, limit);
  if (g_utf8_strlen(s.data(), static_cast<gssize>(s.size())) <= static_cast<glong>(limit)) return s;
  // Cuts at a character boundary: with 250 letters "m", six two-byte characters and a limit of
  // 255, the end lies at byte 260, after the fifth of the six.
  const char* end = g_utf8_offset_to_pointer(s.data(), static_cast<glong>(limit));
  return std::string(s.data(), end);
}

// Text that D-Bus carries: invalid UTF-8 becomes the replacement character.
std::string ValidUTF8(const std::string& s) {
  // With a length given, GLib also counts a NUL inside the text as invalid.
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Whether the service reads a body as markup; it says so among its capabilities.
bool ServiceReadsBodyMarkup() {
  // Asked anew for each body, so the answer fits the service running at that moment. An empty list
  // means no markup. The caller owns both the list and its strings, so both are freed.
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* l = caps; l; l = l->next)
    markup = markup || g_strcmp0(static_cast<const char*>(l->data), "body-markup") == 0;
  g_list_free_full(caps, g_free);
  return markup;
}

// The body as the service shows it literally: file names such as
// "R&D <final>.pdf" are text, never markup.
std::string LiteralBody(const std::string& text) {
  if (!ServiceReadsBodyMarkup()) return text;
  // For example, "R&D <final>" is sent as "R&amp;D &lt;final&gt;", which the service turns back
  // into the original text.
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// The desktop notification service keeps a balloon on its own, so the icon
// that hands it over is a record of what the shell was told.
class ServiceNotifyIcon final : public NotifyIcon {
 public:
  explicit ServiceNotifyIcon(std::shared_ptr<Window> owner) : owner_(std::move(owner)) {}

  kit::Error SetIcon(const Icon& icon) override {
    // Another toolkit's icon has no pixbuf that could be used here, so it is refused by its type.
    if (!dynamic_cast<const PixbufIcon*>(&icon)) return kit::Error::New("set icon: not an icon of this toolkit");
    return {};
  }
  // Accepted without effect, as is the visibility below: nothing is drawn for the icon itself.
  kit::Error SetToolTip(const std::string&) override { return {}; }
  kit::Error SetVisible(bool) override { return {}; }

  kit::Error ShowBalloon(const std::string& title, const std::string& text, uint32_t,
                         const Icon* balloonIcon) override {
    if (removed_) return kit::Error::New("show balloon: the icon was removed");
    // Null for a missing or foreign icon; the balloon then goes out without an image.
    auto* pixbuf = dynamic_cast<const PixbufIcon*>(balloonIcon);
    kit::Error err;
    Invoke([&] {
      // libnotify is set up by the first balloon of the process, and a failed attempt is repeated
      // with the next balloon.
      if (!notify_is_initted() && !notify_init(AppName)) {
        err = kit::Error::New("show balloon: the notification service cannot be reached");
        return;
      }
      std::string summary = CutCharacters(ValidUTF8(title), BalloonTitleLimit);
      // The order matters. Repair comes first so that characters can be counted, and escaping last
      // so that entities neither use up the limit nor get cut in half: 255 ampersands pass the
      // limit and then grow to 1275 bytes.
      std::string body = LiteralBody(CutCharacters(ValidUTF8(text), BalloonTextLimit));
      Ref<NotifyNotification> n(notify_notification_new(summary.c_str(), body.c_str(), nullptr));
      notify_notification_set_app_name(n.get(), AppName);
      if (pixbuf) notify_notification_set_image_from_pixbuf(n.get(), pixbuf->get());
      GError* gerr = nullptr;
      if (!notify_notification_show(n.get(), &gerr)) err = kit::Errorf("show balloon: %s", kit::gtk::TakeError(gerr));
    });
    return err;
  }

  kit::Error Remove() override {
    // The flag stays set, so a later ShowBalloon on this icon fails.
    removed_ = true;
    // The hidden window is destroyed here unless someone else still holds a reference to it.
    owner_.reset();
    return {};
  }

 private:
  std::shared_ptr<Window> owner_;
  bool removed_ = false;
};

class GtkToolkit final : public Toolkit {
 public:
  kit::Error MessageBox(const std::string& caption, const std::string& text, Buttons buttons) override {
    if (kit::Error err = kit::gtk::Started()) return kit::Errorf("show message box: %w", err);
    std::promise<void> closed;
    auto done = closed.get_future();
    // Must be asked before Invoke, because the code inside always runs on the loop thread.
    bool onLoop = kit::gtk::OnLoopThread();
    Invoke([&] {
      // The text is passed as an argument to "%s", so a percent sign in a message is not read as a
      // format.
      GtkWidget* box =
          gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                 buttons == Buttons::OK ? GTK_BUTTONS_OK : GTK_BUTTONS_YES_NO, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
      if (onLoop) {
        // Called from the loop itself: a nested loop runs until the box is closed.
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        // Fulfilled before the wait below, which then returns at once. Waiting there unfulfilled
        // would block the very loop that has to close the box.
        closed.set_value();
        return;
      }
      // From another thread, Invoke only puts the box on the screen. The response handler later
      // destroys it and wakes the caller, whose stack holds the promise until then.
      g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer p) {
                         gtk_widget_destroy(GTK_WIDGET(d));
                         static_cast<std::promise<void>*>(p)->set_value();
                       }),
                       &closed);
      gtk_widget_show_all(box);
    });
    done.wait();
    return {};
  }

  int DefaultIconSize() override { return kit::gtk::kDefaultIconSize; }

  kit::Result<std::shared_ptr<Icon>> LoadIcon(const std::string& path, int size) override {
    auto pixbuf = kit::gtk::LoadIconFile(path, size);
    if (pixbuf.err) return pixbuf.err;
    return std::shared_ptr<Icon>(std::make_shared<PixbufIcon>(std::move(pixbuf.value)));
  }

  kit::Result<std::shared_ptr<Icon>> StockInfoIcon(int size) override {
    if (kit::Error err = kit::gtk::Started()) return kit::Errorf("load information icon: %w", err);
    kit::Result<std::shared_ptr<Icon>> out;
    Invoke([&] {
      GError* gerr = nullptr;
      // A size of 0 or less takes the default, and the flag scales the theme's image to exactly
      // that size.
      GdkPixbuf* p = gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), "dialog-information",
                                              size > 0 ? size : DefaultIconSize(), GTK_ICON_LOOKUP_FORCE_SIZE, &gerr);
      if (!p) {
        out.err = kit::Errorf("load information icon: %s", kit::gtk::TakeError(gerr));
        return;
      }
      out.value = std::make_shared<PixbufIcon>(Ref<GdkPixbuf>(p));
    });
    return out;
  }

  kit::Result<std::shared_ptr<Window>> NewHiddenWindow() override {
    if (kit::Error err = kit::gtk::Started()) return kit::Errorf("create window: %w", err);
    return std::shared_ptr<Window>(std::make_shared<HiddenWindow>());
  }

  kit::Result<std::shared_ptr<NotifyIcon>> NewNotifyIcon(const std::shared_ptr<Window>& owner) override {
    // ServiceNotifyIcon takes its owner unchecked, so a null one is turned away here.
    if (!owner) return kit::Error::New("create notification icon: no owner window");
    return std::shared_ptr<NotifyIcon>(std::make_shared<ServiceNotifyIcon>(owner));
  }
};

}  // namespace

std::shared_ptr<Toolkit> NewGtkToolkit() { return std::make_shared<GtkToolkit>(); }

}  // namespace usercontextservice::notify::standin
