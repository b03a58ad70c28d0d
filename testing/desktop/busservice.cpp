/*
 * Serves one D-Bus object from a thread with its own GLib context and loop, and makes blocking
 * calls to services on the same bus. The constructor passes the callbacks to the thread through
 * State and waits on a promise until the name request has been answered or a step has failed. From
 * then on GDBus runs the callbacks on that thread, so data they share with the test needs its own
 * locking. The destructor quits the loop, and destroying thread_ joins the thread.
 */
#include "testing/desktop/busservice.hpp"

#include <future>

#include "kit/base/format.hpp"
#include "testing/desktop/desktop.hpp"

namespace testing::desktop {

// The thread fills in context and loop before it fulfils the promise, so the destructor can read
// them without a lock. loop stays null when the start failed.
struct BusService::State {
  std::string name, path, xml;
  MethodFunc onCall;
  PropertyFunc onGet;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

namespace {

// Takes over err and frees it; a null err gives a general text.
std::string TakeGError(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

void OnMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
              GDBusMethodInvocation* invocation, gpointer data) {
  auto* st = static_cast<BusService::State*>(data);
  std::string error;
  GVariant* reply = st->onCall(sender ? sender : "", method, params, &error);
  if (!error.empty()) {
    // A newly made GVariant is floating: sinking it turns that into a real reference, which the
    // unref then drops.
    if (reply) g_variant_unref(g_variant_ref_sink(reply));
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", error.c_str());
    return;
  }
  // GDBus takes over a floating reply. It must be a tuple, or null for an empty answer.
  g_dbus_method_invocation_return_value(invocation, reply);
}

GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                        GError** error, gpointer data) {
  auto* st = static_cast<BusService::State*>(data);
  GVariant* value = st->onGet ? st->onGet(property) : nullptr;
  // GDBus requires the error to be set whenever a getter returns null.
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

// Without a setter, GDBus hands a write to a writable property to OnMethod as a "Set" call.
const GDBusInterfaceVTable kVTable = {OnMethod, OnGetProperty, nullptr, {}};

kit::Result<GDBusConnection*> Connect(const std::string& address) {
  GError* gerr = nullptr;
  // This opens a connection of its own instead of GIO's shared one, so closing it disturbs no
  // other user. The message bus flag makes GIO send the bus its initial Hello.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &gerr);
  if (!conn) return kit::Errorf("connect to the bus: %s", TakeGError(gerr));
  return conn;
}

}  // namespace

BusService::BusService(std::string name, std::string path, std::string introspectionXML, MethodFunc onCall,
                       PropertyFunc onGet)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->path = std::move(path);
  state_->xml = std::move(introspectionXML);
  state_->onCall = std::move(onCall);
  state_->onGet = std::move(onGet);
  const Desktop& desktop = Start();
  if (desktop.err) {
    err_ = desktop.err;
    return;
  }
  // started lives in the constructor's frame, so the thread must not use it after set_value, which
  // lets the constructor return.
  std::promise<kit::Error> started;
  auto result = started.get_future();
  thread_ = std::jthread([st = state_, address = desktop.busAddress, &started] {
    st->context = g_main_context_new();
    // GDBus delivers an object's calls to the context that was the thread's default at
    // registration, so this must come first.
    g_main_context_push_thread_default(st->context);
    GError* gerr = nullptr;
    auto conn = Connect(address);
    // Each step runs only if the one before succeeded, so gerr holds the first GLib failure. The
    // XML must declare at least one interface.
    GDBusNodeInfo* node = conn.err ? nullptr : g_dbus_node_info_new_for_xml(st->xml.c_str(), &gerr);
    guint reg = node ? g_dbus_connection_register_object(conn.value, st->path.c_str(), node->interfaces[0], &kVTable,
                                                         st.get(), nullptr, &gerr)
                     : 0;
    GVariant* owned = nullptr;
    // The object is registered before the name is requested, so a caller that finds the name also
    // finds the object.
    if (reg) {
      owned = g_dbus_connection_call_sync(conn.value, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "RequestName",
                                          g_variant_new("(su)", st->name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &gerr);
    }
    if (!owned) {
      started.set_value(conn.err ? conn.err : kit::Errorf("bus service %s: %s", st->name, TakeGError(gerr)));
    } else {
      g_variant_unref(owned);
      st->loop = g_main_loop_new(st->context, FALSE);
      started.set_value({});
      g_main_loop_run(st->loop);
      g_main_loop_unref(st->loop);
    }
    // A failed start comes through here too, hence the check before each release.
    if (reg) g_dbus_connection_unregister_object(conn.value, reg);
    if (node) g_dbus_node_info_unref(node);
    if (!conn.err) {
      g_dbus_connection_close_sync(conn.value, nullptr, nullptr);
      g_object_unref(conn.value);
    }
    g_main_context_pop_thread_default(st->context);
    g_main_context_unref(st->context);
  });
  err_ = result.get();
}

BusService::~BusService() {
  // After a failed start the thread ends by itself and there is no loop to quit.
  if (err_ || !state_->loop) return;
  // Quit from the loop's own context, so that the quit can never come before the run.
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
}

// A floating params is used up whether the call succeeds or not. A service's callback must not
// call its own service this way: its thread would be busy waiting and could not answer before the
// timeout.
kit::Result<GVariant*> CallOnBus(const std::string& name, const std::string& path, const std::string& interface,
                                 const std::string& method, GVariant* params) {
  const Desktop& desktop = Start();
  if (desktop.err) return desktop.err;
  auto conn = Connect(desktop.busAddress);
  if (conn.err) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return conn.err;
  }
  GError* gerr = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(conn.value, name.c_str(), path.c_str(), interface.c_str(), method.c_str(), params,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &gerr);
  g_dbus_connection_close_sync(conn.value, nullptr, nullptr);
  g_object_unref(conn.value);
  if (!reply) return kit::Errorf("%s.%s: %s", interface, method, TakeGError(gerr));
  return reply;
}

kit::Result<GVariant*> GetBusProperty(const std::string& name, const std::string& path, const std::string& interface,
                                      const std::string& property) {
  auto reply = CallOnBus(name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface.c_str(), property.c_str()));
  if (reply.err) return reply.err;
  GVariant* value = nullptr;
  // Get answers with a tuple around a variant, so (<'idle'>,) yields 'idle'. The value has its own
  // reference and outlives the reply.
  g_variant_get(reply.value, "(v)", &value);
  g_variant_unref(reply.value);
  return value;
}

}  // namespace testing::desktop
