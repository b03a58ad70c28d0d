#include "testing/desktop/notifications.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <future>

#include "kit/base/format.hpp"
#include "testing/desktop/desktop.hpp"

namespace testing::desktop {

struct NotificationServer::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Notification> received;
  uint32_t nextID = 1;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<NotificationServer::Impl*>(data);
  std::string name = method;
  if (name == "GetCapabilities") {
    const gchar* caps[] = {"body", "icon-static", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "nimbra", "1", "1.2"));
  } else if (name == "CloseNotification") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    Notification n{app, icon, summary, body, {}, 0, 0};
    GVariantIter it;
    g_variant_iter_init(&it, hints);
    const gchar* key;
    GVariant* value;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      n.hints.emplace_back(key);
      // The hint has had three names over the versions of the protocol.
      if (std::string(key) == "image-data" || std::string(key) == "image_data" || std::string(key) == "icon_data") {
        gint w = 0, h = 0;
        g_variant_get_child(value, 0, "i", &w);
        g_variant_get_child(value, 1, "i", &h);
        n.imageWidth = w;
        n.imageHeight = h;
      }
      g_variant_unref(value);
    }
    std::sort(n.hints.begin(), n.hints.end());
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    uint32_t id;
    {
      std::lock_guard lock(impl->mu);
      impl->received.push_back(std::move(n));
      id = impl->nextID++;
    }
    impl->cv.notify_all();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

const GDBusInterfaceVTable kVTable = {OnCall, nullptr, nullptr, {}};

}  // namespace

NotificationServer::NotificationServer() : impl_(std::make_shared<Impl>()) {
  const Desktop& desktop = Start();
  if (desktop.err) {
    err_ = desktop.err;
    return;
  }
  std::promise<kit::Error> started;
  auto result = started.get_future();
  thread_ = std::jthread([impl = impl_, address = desktop.busAddress, &started] {
    impl->context = g_main_context_new();
    g_main_context_push_thread_default(impl->context);
    GError* gerr = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &gerr);
    GDBusNodeInfo* node = conn ? g_dbus_node_info_new_for_xml(kIntrospection, &gerr) : nullptr;
    guint reg = node ? g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0],
                                                         &kVTable, impl.get(), nullptr, &gerr)
                     : 0;
    GVariant* owned = nullptr;
    if (reg) {
      owned = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &gerr);
    }
    if (!owned) {
      started.set_value(kit::Errorf("notification server: %s", gerr ? gerr->message : "unknown error"));
      if (gerr) g_error_free(gerr);
    } else {
      g_variant_unref(owned);
      impl->loop = g_main_loop_new(impl->context, FALSE);
      started.set_value({});
      g_main_loop_run(impl->loop);
      g_main_loop_unref(impl->loop);
    }
    if (reg) g_dbus_connection_unregister_object(conn, reg);
    if (node) g_dbus_node_info_unref(node);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(impl->context);
    g_main_context_unref(impl->context);
  });
  err_ = result.get();
}

NotificationServer::~NotificationServer() {
  if (!err_ && impl_->loop) {
    // The loop is quit from its own context, so the quit can never come before the run.
    g_main_context_invoke(
        impl_->context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        impl_->loop);
  }
}

std::vector<Notification> NotificationServer::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool NotificationServer::WaitFor(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->received.size() >= n; });
}

}  // namespace testing::desktop
