#include "usercontextservice/tasktray/standin/indicator.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "kit/gtk/gtk.hpp"
#include "kit/gtk/icon.hpp"
#include "kit/log/log.hpp"
#include "kit/osutils/signals.hpp"

namespace usercontextservice::tasktray::standin {

struct Indicator::Impl {
  AppIndicator* indicator = nullptr;  // null without a display
  GtkWidget* menu = nullptr;
  std::function<void()> onExit;
  std::once_flag exitOnce, quitOnce;
  std::mutex mu;
  std::string iconPath;  // guarded by mu
  int nextID = 1;        // loop thread only

  // The exit callback, at most once, then the end of the loop.
  void Exit() {
    std::call_once(exitOnce, [this] {
      if (onExit) onExit();
    });
    kit::gtk::Quit();
  }
};

namespace {

class IndicatorItem final : public MenuItem {
 public:
  IndicatorItem(int id, GtkWidget* widget) : id_(id), widget_(widget) {}
  int ID() const override { return id_; }
  void Disable() override {
    Apply([](GtkWidget* w) { gtk_widget_set_sensitive(w, FALSE); });
  }
  void Show() override { Apply(gtk_widget_show); }
  void Hide() override { Apply(gtk_widget_hide); }

 private:
  void Apply(void (*fn)(GtkWidget*)) {
    if (!widget_) return;
    kit::gtk::Invoke([&] { fn(widget_); });
  }
  int id_;
  GtkWidget* widget_;  // owned by the menu, which lives as long as the process
};

struct ClickTarget {
  kit::Chan<int>* clicks;
  int id;
};

// The session bus connection the process shares, made before the indicator
// asks for it: the indicator connects on its own and, when that fails, never
// registers and says nothing. The reference is kept for the process's life.
void ConnectSessionBus() {
  GError* err = nullptr;
  if (g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)) return;
  kit::log::WithFields("err", kit::gtk::TakeError(err)).Warn("TaskTray: no session bus, the tray icon is not shown");
}

}  // namespace

Indicator::Indicator() : impl_(std::make_shared<Impl>()) {}
Indicator::~Indicator() = default;

void Indicator::Run(std::function<void()> onReady, std::function<void()> onExit) {
  impl_->onExit = std::move(onExit);
  if (!kit::gtk::Init()) {
    ConnectSessionBus();
    impl_->indicator = app_indicator_new(IndicatorID, "printer", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    impl_->menu = gtk_menu_new();
    // Either mouse button opens the menu; the indicator needs one, even when empty.
    app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  kit::Chan<int> sessionEnd(1);
  kit::osutils::SignalNotifier notifier(sessionEnd, {SIGTERM, SIGHUP});
  std::jthread watcher([impl = impl_, &sessionEnd] {
    if (sessionEnd.Recv()) kit::gtk::Post([impl] { impl->Exit(); });
  });
  std::jthread ready([onReady = std::move(onReady)] {
    if (onReady) onReady();
  });
  kit::gtk::RunLoop();
  sessionEnd.Close();
}

void Indicator::SetTooltip(const std::string& text) {
  if (!impl_->indicator) return;
  kit::gtk::Invoke([&] { app_indicator_set_title(impl_->indicator, text.c_str()); });
}

void Indicator::SetIcon(std::string_view ico) {
  if (!impl_->indicator) return;
  kit::gtk::Invoke([&] {
    auto image = kit::gtk::LoadIconBytes(ico, 64);
    if (image.err) return;
    std::filesystem::path dir = std::filesystem::path(g_get_user_cache_dir()) / "nimbra-print";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    std::string path = (dir / "tray-icon.png").string();
    if (!gdk_pixbuf_save(image.value.get(), path.c_str(), "png", nullptr, nullptr)) return;
    app_indicator_set_icon_full(impl_->indicator, path.c_str(), "Zentrel Nimbra Print Client");
    std::lock_guard lock(impl_->mu);
    impl_->iconPath = path;
  });
}

std::string Indicator::IconPath() const {
  std::lock_guard lock(impl_->mu);
  return impl_->iconPath;
}

std::shared_ptr<MenuItem> Indicator::AddMenuItem(const std::string& title, const std::string& tooltip) {
  int id = 0;
  GtkWidget* widget = nullptr;
  kit::gtk::Invoke([&] {
    id = impl_->nextID++;
    if (!impl_->menu) return;
    widget = gtk_menu_item_new_with_label(title.c_str());
    if (!tooltip.empty()) gtk_widget_set_tooltip_text(widget, tooltip.c_str());
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* target = static_cast<ClickTarget*>(data);
          // The loop thread never waits for the menu's task.
          target->clicks->TrySend(target->id);
        }),
        new ClickTarget{&clicks_, id}, [](gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), widget);
    gtk_widget_show(widget);
  });
  return std::make_shared<IndicatorItem>(id, widget);
}

void Indicator::Quit() {
  std::call_once(impl_->quitOnce, [impl = impl_] { kit::gtk::Post([impl] { impl->Exit(); }); });
}

Indicator& DefaultIndicator() {
  static Indicator* indicator = new Indicator();  // lives as long as the process
  return *indicator;
}

}  // namespace usercontextservice::tasktray::standin
