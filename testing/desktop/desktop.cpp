#include "testing/desktop/desktop.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "testing/process/process.hpp"

// Last: Xlib defines macros (Bool, Status, None) that clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testing::desktop {
namespace {

struct Running {
  Desktop desktop;
  std::vector<testing::process::Daemon> daemons;
  ~Running() {
    for (const auto& d : daemons) testing::process::Stop(d);
    std::error_code ec;
    if (!desktop.runtimeDir.empty()) std::filesystem::remove_all(desktop.runtimeDir, ec);
  }
};

Running& State() {
  static Running running;
  return running;
}

void StartOnce(Running& r) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbra-desktop-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    r.desktop.err = kit::Errorf("mkdtemp: %s", std::strerror(errno));
    return;
  }
  r.desktop.runtimeDir = tmpl;
  for (const char* sub : {"cache", "config", "data", "share"}) {
    std::filesystem::create_directories(r.desktop.runtimeDir + "/" + sub);
  }
  // Clients reach the server by its abstract socket alone: a socket file
  // would need /tmp/.X11-unix, which the server makes and nobody removes.
  std::vector<std::string> xvfb = {"Xvfb", "-displayfd", "3",       "-nolisten", "tcp",         "-nolisten",
                                   "unix", "-noreset",   "-screen", "0",         "1280x1024x24"};
  // In a process namespace of its own with a private socket folder, where
  // the locks of other servers cannot be judged.
  if (const char* nolock = std::getenv("NIMBRA_TEST_X_NOLOCK"); nolock && std::string(nolock) == "1") {
    xvfb.push_back("-nolock");
  }
  auto x = testing::process::SpawnAnnouncing(xvfb);
  if (x.err) {
    r.desktop.err = x.err;
    return;
  }
  r.daemons.push_back(x.value);
  r.desktop.display = ":" + x.value.announced;

  setenv("DISPLAY", r.desktop.display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("XDG_RUNTIME_DIR", r.desktop.runtimeDir.c_str(), 1);
  setenv("XDG_CACHE_HOME", (r.desktop.runtimeDir + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (r.desktop.runtimeDir + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (r.desktop.runtimeDir + "/data").c_str(), 1);
  // The system's folders come after one of the desktop's own, where what a
  // program registers for every user (the link handler) lands.
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::string systemDirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
  setenv("XDG_DATA_DIRS", (r.desktop.runtimeDir + "/share:" + systemDirs).c_str(), 1);
  ::chmod(r.desktop.runtimeDir.c_str(), 0700);

  // A session bus that starts none of the machine's services on demand: a
  // test meets only the services it runs itself, not the machine's
  // notification daemon where it wants none, nor the accessibility bus,
  // whose start WebKit waits for on its window's thread (seconds on a busy
  // machine) and whose socket went in $HOME/.cache, one path that the buses
  // of all the tests sharing the home took over from each other.
  std::string busConfig = r.desktop.runtimeDir + "/bus.conf";
  std::filesystem::create_directories(r.desktop.runtimeDir + "/no-services");
  std::ofstream(busConfig) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig>\n"
                              "  <type>session</type>\n"
                              "  <listen>unix:tmpdir=/tmp</listen>\n"
                              "  <auth>EXTERNAL</auth>\n"
                              "  <servicedir>"
                           << r.desktop.runtimeDir
                           << "/no-services</servicedir>\n"
                              "  <policy context=\"default\">\n"
                              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "    <allow eavesdrop=\"true\"/>\n"
                              "    <allow own=\"*\"/>\n"
                              "  </policy>\n"
                              "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
                              "  <limit name=\"max_match_rules_per_connection\">50000</limit>\n"
                              "  <limit name=\"max_names_per_connection\">50000</limit>\n"
                              "</busconfig>\n";
  auto bus = testing::process::SpawnAnnouncing(
      {"dbus-daemon", "--config-file=" + busConfig, "--nofork", "--nopidfile", "--print-address=3"});
  if (bus.err) {
    r.desktop.err = bus.err;
    return;
  }
  r.daemons.push_back(bus.value);
  r.desktop.busAddress = bus.value.announced;
  setenv("DBUS_SESSION_BUS_ADDRESS", r.desktop.busAddress.c_str(), 1);
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Windows come and go while they are looked at: a request about one that has
// just gone fails, and is skipped instead of ending the process (Xlib's default).
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

DisplayPtr OpenPrivate() {
  const Desktop& d = Start();
  if (d.err) return nullptr;
  static std::once_flag handler;
  std::call_once(handler, [] { XSetErrorHandler(IgnoreXError); });
  return DisplayPtr(XOpenDisplay(d.display.c_str()));
}

// The 32-bit items of a property (cardinals, atoms, windows).
std::vector<unsigned long> Property(Display* dpy, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(dpy, name, False);
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, type, &actual, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + count);
    }
    XFree(data);
  }
  return out;
}

std::string Title(Display* dpy, Window w) {
  Atom prop = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, utf8, &actual, &format, &count, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

}  // namespace

const Desktop& Start() {
  static std::once_flag once;
  std::call_once(once, [] { StartOnce(State()); });
  return State().desktop;
}

bool WindowFacts::HasState(const std::string& name) const {
  return std::find(states.begin(), states.end(), name) != states.end();
}

std::vector<WindowFacts> TopLevelWindows() {
  std::vector<WindowFacts> out;
  DisplayPtr dpy = OpenPrivate();
  if (!dpy) return out;
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy.get(), DefaultRootWindow(dpy.get()), &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    Window w = children[i];
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy.get(), w, &attrs) || attrs.override_redirect) continue;
    WindowFacts f;
    f.id = w;
    f.mapped = attrs.map_state == IsViewable;
    f.width = attrs.width;
    f.height = attrs.height;
    f.title = Title(dpy.get(), w);
    auto pid = Property(dpy.get(), w, "_NET_WM_PID", XA_CARDINAL);
    if (!pid.empty()) f.pid = static_cast<pid_t>(pid[0]);
    XSizeHints hints;
    long supplied = 0;
    if (XGetWMNormalHints(dpy.get(), w, &hints, &supplied)) {
      if (hints.flags & PMinSize) f.minWidth = hints.min_width, f.minHeight = hints.min_height;
      if (hints.flags & PMaxSize) f.maxWidth = hints.max_width, f.maxHeight = hints.max_height;
    }
    f.hasIcon = Property(dpy.get(), w, "_NET_WM_ICON", XA_CARDINAL).size() > 2;
    for (unsigned long atom : Property(dpy.get(), w, "_NET_WM_STATE", XA_ATOM)) {
      if (char* name = XGetAtomName(dpy.get(), atom)) {
        f.states.emplace_back(name);
        XFree(name);
      }
    }
    out.push_back(std::move(f));
  }
  if (children) XFree(children);
  return out;
}

static std::optional<WindowFacts> WaitFor(const std::function<bool(const WindowFacts&)>& match,
                                          std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto& w : TopLevelWindows()) {
      if (w.mapped && match(w)) return w;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<WindowFacts> WaitForWindow(pid_t pid, std::chrono::milliseconds limit) {
  return WaitFor([pid](const WindowFacts& w) { return w.pid == pid; }, limit);
}

std::optional<WindowFacts> WaitForWindow(const std::string& title, std::chrono::milliseconds limit) {
  return WaitFor([&title](const WindowFacts& w) { return w.title == title; }, limit);
}

kit::Error RequestClose(unsigned long window) {
  DisplayPtr dpy = OpenPrivate();
  if (!dpy) return kit::Error::New("no private display");
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(dpy.get(), window, False, NoEventMask, &ev)) return kit::Error::New("XSendEvent failed");
  XFlush(dpy.get());
  return {};
}

}  // namespace testing::desktop
