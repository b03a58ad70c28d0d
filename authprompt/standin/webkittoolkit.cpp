#include "authprompt/standin/webkittoolkit.hpp"

#include <webkit2/webkit2.h>

#include <unistd.h>

#include <map>

#include "authprompt/dialog.hpp"
#include "kit/base/format.hpp"
#include "kit/gtk/gtk.hpp"
#include "kit/gtk/icon.hpp"

// Last: Xlib defines macros (Bool, Status, None) that clash with names above.
#include <gdk/gdkx.h>

namespace authprompt::standin {
namespace {

// The toolkit's own handler ends the program with the code of a window that
// could not be made; a display lost while the window showed is told apart.
int OnDisplayLost(Display*) {
  static const char line[] = "ERROR Lost the connection to the display\n";
  (void)!::write(1, line, sizeof line - 1);
  ::_exit(ExitDisplayLost);
}

class PixbufIcon final : public Icon {
 public:
  explicit PixbufIcon(kit::gtk::Ref<GdkPixbuf> pixbuf) : pixbuf_(std::move(pixbuf)) {}
  GdkPixbuf* get() const { return pixbuf_.get(); }

 private:
  kit::gtk::Ref<GdkPixbuf> pixbuf_;
};

// The windows by handle, for the window functions; a window leaves when it is destroyed.
std::map<WindowHandle, GtkWindow*>& Windows() {
  static std::map<WindowHandle, GtkWindow*> windows;
  return windows;
}

GtkWindow* Find(WindowHandle h) {
  auto it = Windows().find(h);
  return it == Windows().end() ? nullptr : it->second;
}

const char* Uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<BrowserHandlers*>(data)->navigating(uri ? uri : "");
  }
  return FALSE;  // the view decides as it would without us
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* h = static_cast<BrowserHandlers*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The view shows an error page of the server like any page; the error is
    // its status, as the Windows control reports it.
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    guint status = response ? webkit_uri_response_get_status_code(response) : 0;
    if (status >= 400) h->navigationError(Uri(view), static_cast<int32_t>(status));
  } else if (event == WEBKIT_LOAD_FINISHED) {
    h->navigated(Uri(view));
  }
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  // A load that a newer navigation replaced did not fail.
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    static_cast<BrowserHandlers*>(data)->navigationError(uri ? uri : "", error ? error->code : 0);
  }
  return FALSE;
}

const char* TerminationReason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated";
  }
  return "unknown";
}

void OnClose(WebKitWebView*, gpointer data) { static_cast<BrowserHandlers*>(data)->windowClosing(); }
void OnViewDestroyed(GtkWidget*, gpointer data) { static_cast<BrowserHandlers*>(data)->quitting(); }

class WebKitWindow final : public MainWindow {
 public:
  explicit WebKitWindow(const MainWindowSpec& spec) : handlers_(spec.handlers), url_(spec.url) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, spec.title.c_str());
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_set_border_width(GTK_CONTAINER(box), 0);
    // The window can never be made smaller than what the box asks for.
    gtk_widget_set_size_request(box, spec.minWidth, spec.minHeight);
    GtkWidget* view = webkit_web_view_new();
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), &handlers_);
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), &handlers_);
    g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), &handlers_);
    g_signal_connect(view, "close", G_CALLBACK(OnClose), &handlers_);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer self) {
                       static_cast<WebKitWindow*>(self)->ProcessTerminated(v, reason);
                     }),
                     this);
    g_signal_connect(view, "destroy", G_CALLBACK(OnViewDestroyed), &handlers_);
    g_signal_connect(window_, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<WebKitWindow*>(self)->Destroyed(); }),
                     this);

    gtk_widget_realize(GTK_WIDGET(window_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    handle_ = GDK_IS_X11_WINDOW(gdk) ? static_cast<WindowHandle>(gdk_x11_window_get_xid(gdk))
                                     : reinterpret_cast<WindowHandle>(window_);
    Windows()[handle_] = window_;
    // An empty address leaves the view on its empty page.
    if (!spec.url.empty()) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());
  }
  ~WebKitWindow() override {
    if (reload_) g_source_remove(reload_);
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  WindowHandle Handle() override { return handle_; }

  kit::Error SetIcon(const Icon& icon) override {
    auto* pixbuf = dynamic_cast<const PixbufIcon*>(&icon);
    if (!pixbuf) return kit::Error::New("not an icon of this toolkit");
    if (!window_) return kit::Error::New("the window is gone");
    gtk_window_set_icon(window_, pixbuf->get());
    return {};
  }

  kit::Error SetWidth(int width) override { return Resize(width, -1); }
  kit::Error SetHeight(int height) override { return Resize(-1, height); }

  void Run() override {
    if (!window_) return;
    kit::gtk::RunLoop();
  }

 private:
  kit::Error Resize(int width, int height) {
    if (!window_) return kit::Error::New("the window is gone");
    if (width == 0 || height == 0 || width < -1 || height < -1) return kit::Error::New("the size is not valid");
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    gtk_window_resize(window_, width > 0 ? width : w, height > 0 ? height : h);
    return {};
  }

  // A page process that died leaves the window blank for good, the
  // person's only way out being the close box: the page is loaded again in
  // a new one, a few times, so that a process that dies at once every time
  // does not go round for ever. A process that could not be started (the
  // machine out of processes or memory for a moment) ends the same way at
  // once: each new try waits twice as long as the one before, so that the
  // tries outlast a passing shortage.
  void ProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
    std::string uri = Uri(view);
    if (uri.empty()) uri = url_;
    handlers_.processFailed(uri, TerminationReason(reason));
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || uri.empty() || reloads_ >= kMaxReloads) return;
    reloadUri_ = uri;
    view_ = view;
    if (reload_) g_source_remove(reload_);
    reload_ = g_timeout_add(
        kFirstReloadPauseMs << reloads_++,
        +[](gpointer self) -> gboolean {
          auto* w = static_cast<WebKitWindow*>(self);
          w->reload_ = 0;
          webkit_web_view_load_uri(w->view_, w->reloadUri_.c_str());
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void Destroyed() {
    if (reload_) g_source_remove(reload_);
    reload_ = 0;
    Windows().erase(handle_);
    window_ = nullptr;
    kit::gtk::Quit();
  }

  static constexpr int kMaxReloads = 5;
  static constexpr guint kFirstReloadPauseMs = 250;  // then 0.5 s, 1 s, 2 s, 4 s

  BrowserHandlers handlers_;
  std::string url_;
  int reloads_ = 0;
  guint reload_ = 0;  // the pending reload's source
  std::string reloadUri_;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  WindowHandle handle_ = 0;
};

class WebKitToolkit final : public Toolkit {
 public:
  kit::Result<std::unique_ptr<MainWindow>> CreateMainWindow(const MainWindowSpec& spec) override {
    if (kit::Error err = kit::gtk::Init()) return err;
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(OnDisplayLost);
    return std::unique_ptr<MainWindow>(std::make_unique<WebKitWindow>(spec));
  }

  int DefaultIconSize() override { return kit::gtk::kDefaultIconSize; }

  kit::Result<std::shared_ptr<Icon>> LoadIcon(const std::string& path, int size) override {
    auto pixbuf = kit::gtk::LoadIconFile(path, size);
    if (pixbuf.err) return pixbuf.err;
    return std::shared_ptr<Icon>(std::make_shared<PixbufIcon>(std::move(pixbuf.value)));
  }

  int32_t GetWindowLongW(WindowHandle hwnd, int index) override {
    GtkWindow* w = Find(hwnd);
    if (!w || index != GWL_STYLE) return 0;
    return static_cast<int32_t>(Style(w));
  }

  int32_t SetWindowLongW(WindowHandle hwnd, int index, int32_t value) override {
    GtkWindow* w = Find(hwnd);
    if (!w || index != GWL_STYLE) return 0;
    uint32_t previous = Style(w);
    gtk_window_set_resizable(w, (static_cast<uint32_t>(value) & WS_THICKFRAME) != 0);
    return static_cast<int32_t>(previous);
  }

  bool SetWindowPos(WindowHandle hwnd, intptr_t insertAfter, int x, int y, int cx, int cy, uint32_t flags) override {
    GtkWindow* w = Find(hwnd);
    if (!w) return false;
    if (insertAfter == HWND_TOPMOST) gtk_window_set_keep_above(w, TRUE);
    if (!(flags & SWP_NOMOVE)) gtk_window_move(w, x, y);
    if (!(flags & SWP_NOSIZE) && cx > 0 && cy > 0) gtk_window_resize(w, cx, cy);
    if (flags & SWP_SHOWWINDOW) gtk_widget_show_all(GTK_WIDGET(w));
    return true;
  }

  intptr_t SendMessageW(WindowHandle hwnd, uint32_t msg, uintptr_t, intptr_t) override {
    GtkWindow* w = Find(hwnd);
    if (w && msg == WM_CLOSE) gtk_window_close(w);
    return 0;
  }

 private:
  static uint32_t Style(GtkWindow* w) {
    uint32_t style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    if (gtk_window_get_resizable(w)) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    if (gtk_widget_get_visible(GTK_WIDGET(w))) style |= WS_VISIBLE;
    return style;
  }
};

}  // namespace

std::shared_ptr<Toolkit> NewWebKitToolkit() { return std::make_shared<WebKitToolkit>(); }

}  // namespace authprompt::standin
