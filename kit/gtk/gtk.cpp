#include "kit/gtk/gtk.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

namespace kit::gtk {
namespace {

std::once_flag initOnce;
std::atomic<bool> initDone{false};
Error initErr;  // written once, before initDone

std::mutex loopMu;
GMainLoop* loop = nullptr;   // guarded by loopMu
bool quitRequested = false;  // guarded by loopMu
std::atomic<std::thread::id> loopThread{};

gboolean RunPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void DeletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// The toolkit libraries keep process-lifetime allocations (type registries,
// caches, the display connection) that LeakSanitizer reports at exit. These
// entries cover only frames inside those libraries; the hook is in this
// file so that every program and test that starts the toolkit carries it.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libcairo.so\n"
         "leak:libatk-1.0.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libatspi.so\n"
         "leak:libX11.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libnotify.so\n"
         "leak:libayatana-appindicator3.so\n"
         "leak:libayatana-indicator3.so\n"
         "leak:libdbusmenu-glib.so\n"
         "leak:libdbusmenu-gtk3.so\n";
}
#endif

Error Init() {
  std::call_once(initOnce, [] {
    if (!gtk_init_check(nullptr, nullptr)) initErr = Error::New("cannot open display");
    initDone = true;
  });
  return initErr;
}

Error Started() {
  if (!initDone) return Error::New("the desktop toolkit has not been started");
  return initErr;
}

bool OnLoopThread() { return loopThread.load() == std::this_thread::get_id(); }

void Post(std::function<void()> fn) {
  // An idle source always runs on the thread that runs the loop; invoking
  // the context directly would run fn here while no loop owns it.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, new std::function<void()>(std::move(fn)), DeletePosted);
}

void Invoke(std::function<void()> fn) {
  if (OnLoopThread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  Post([&] {
    fn();
    done.set_value();
  });
  finished.wait();
}

void RunLoop() {
  {
    std::lock_guard lock(loopMu);
    if (quitRequested) return;
    loop = g_main_loop_new(nullptr, FALSE);
  }
  loopThread = std::this_thread::get_id();
  g_main_loop_run(loop);
  loopThread = std::thread::id{};
  std::lock_guard lock(loopMu);
  g_main_loop_unref(loop);
  loop = nullptr;
}

void Quit() {
  std::lock_guard lock(loopMu);
  quitRequested = true;
  if (loop) g_main_loop_quit(loop);
}

LoopThread::LoopThread() {
  std::promise<Error> started;
  auto result = started.get_future();
  thread_ = std::jthread([&started] {
    Error err = Init();
    started.set_value(err);
    if (!err) RunLoop();
  });
  initErr_ = result.get();
}

LoopThread::~LoopThread() {
  if (!initErr_) Quit();
}

std::string TakeError(GError* err) {
  if (!err) return "unknown error";
  std::string text = err->message ? err->message : "unknown error";
  g_error_free(err);
  return text;
}

}  // namespace kit::gtk
