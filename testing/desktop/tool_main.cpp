// Desktop facts for test scripts, on the display and session bus of the
// environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS):
//   nimbra-test-desktop-tool tray-watcher
//     owns the status-notifier watcher name and prints "ready", then
//     "item <sender> <argument>" for each item that registers.
//   nimbra-test-desktop-tool count-colour <window id> <rrggbb> <tolerance>
//   nimbra-test-desktop-tool close <window id>   what the close box sends (WM_DELETE_WINDOW)
//     prints how many of the window's pixels are within tolerance (per
//     channel) of the colour.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/desktop/statusnotifier_xml.hpp"

namespace {

// Holds sender plus path, such as ":1.7/org/x/Item", or the bus name as given. It needs no lock,
// because OnCall and OnGet both run in the main loop of the one thread that registered the object.
std::vector<std::string> items;

void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    std::string a = arg ? arg : "";
    // Items name themselves by object path on their own connection, or by bus name.
    items.push_back(a.starts_with("/") ? std::string(sender) + a : a);
    std::printf("item %s %s\n", sender, a.c_str());
    // Output to a pipe is buffered in blocks, so without the flush a script reading it would not
    // see the line in time.
    std::fflush(stdout);
  }
  // Every method is answered, RegisterStatusNotifierHost included, with an empty reply. A call
  // left unanswered would keep its sender waiting until it times out.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                gpointer) {
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // GDBus asks only for properties declared in the interface, so the one that remains here is
  // RegisteredStatusNotifierItems.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

int TrayWatcher() {
  static const GDBusInterfaceVTable vtable = {OnCall, OnGet, nullptr, {}};
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  GDBusNodeInfo* node = conn ? g_dbus_node_info_new_for_xml(testing::desktop::kStatusNotifierWatcherXML, &err) : nullptr;
  // The object is registered before the name is requested, so that whoever sees the name appear
  // finds the object there. The checks stop at the first failure, which leaves err describing that
  // one.
  if (!node || !g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                  nullptr, nullptr, &err)) {
    std::fprintf(stderr, "tray-watcher: %s\n", err ? err->message : "no bus");
    return 1;
  }
  // 4: fail at once when another watcher owns the name.
  GVariant* owned = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  guint32 reply = 0;
  if (owned) g_variant_get(owned, "(u)", &reply);
  // The bus answers 1 when this connection became the owner. A name already taken gives another
  // number and leaves err null, and a failed call leaves reply at 0.
  if (reply != 1) {
    std::fprintf(stderr, "tray-watcher: the watcher name is not ours (%s)\n", err ? err->message : "taken");
    return 1;
  }
  // Printed only once the name is owned, so a script that waits for this line can start the
  // application under test.
  std::printf("ready\n");
  std::fflush(stdout);
  // Nothing here quits the loop. The process serves until it is ended from outside or the shared
  // bus connection closes, which by GDBus's default ends the process.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

// Prints 0 and succeeds for a window that is not viewable or cannot be read, so a script can poll
// until the count rises. Only a display that cannot be opened gives a failing status.
int CountColour(unsigned long window, unsigned long rgb, int tolerance) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "count-colour: cannot open display\n");
    return 1;
  }
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, window, &attrs) || attrs.map_state != IsViewable) {
    std::printf("0\n");
    return 0;
  }
  XImage* image = XGetImage(dpy, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) {
    std::printf("0\n");
    return 0;
  }
  // The parameters are signed so that a difference below zero stays small: 0x10 against 0x12 gives
  // 2, where unsigned arithmetic would wrap to a huge number.
  auto near = [tolerance](long a, long b) { return std::labs(a - b) <= tolerance; };
  long count = 0;
  for (int y = 0; y < attrs.height; y++) {
    for (int x = 0; x < attrs.width; x++) {
      // The channels are taken at fixed positions, so the visual must store pixels as 0xRRGGBB; a
      // byte above them is ignored.
      unsigned long p = XGetPixel(image, x, y);
      if (near((p >> 16) & 0xff, (rgb >> 16) & 0xff) && near((p >> 8) & 0xff, (rgb >> 8) & 0xff) &&
          near(p & 0xff, rgb & 0xff)) {
        count++;
      }
    }
  }
  XDestroyImage(image);
  XCloseDisplay(dpy);
  std::printf("%ld\n", count);
  return 0;
}

// Asks the window's program to close and does not wait for it. Status 0 means that the event was
// sent, not that the window has gone.
int Close(unsigned long window) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "close: cannot open display\n");
    return 1;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  // Format 32 makes Xlib read the data as longs, which is why the l array is filled.
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events it selected.
  int sent = XSendEvent(dpy, window, False, NoEventMask, &ev);
  XCloseDisplay(dpy);  // flushes
  return sent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "tray-watcher" && argc == 2) return TrayWatcher();
  if (command == "count-colour" && argc == 5) {
    // Base 0 takes the window id as decimal or with a 0x prefix, while the colour is read as
    // hexadecimal without one, such as ff8800.
    return CountColour(std::strtoul(argv[2], nullptr, 0), std::strtoul(argv[3], nullptr, 16), std::atoi(argv[4]));
  }
  if (command == "close" && argc == 3) return Close(std::strtoul(argv[2], nullptr, 0));
  std::fprintf(stderr, "usage: %s tray-watcher | count-colour <window id> <rrggbb> <tolerance> | close <window id>\n",
               argv[0]);
  // Status 2 marks wrong usage, apart from the 1 of a command that failed. The argument counts
  // must match exactly, so an extra argument also ends here.
  return 2;
}
