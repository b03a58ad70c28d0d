/*
 * Answers the calls a desktop application makes to a notification service and keeps a record of
 * each Notify. BusService hands the calls to OnCall, which unpacks a Notify into a Notification,
 * appends it to received_ under mu_ and wakes waiting tests. Received copies that record out and
 * WaitFor blocks on its size, so OnCall has to run on a different thread from the one that waits.
 */
#include "testing/desktop/notifications.hpp"

#include <algorithm>

namespace testing::desktop {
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

}  // namespace

NotificationServer::NotificationServer(std::vector<std::string> capabilities)
    : capabilities_(std::move(capabilities)),
      service_(std::make_unique<BusService>("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            kIntrospection,
                                            [this](const std::string&, const std::string& method, GVariant* params,
                                                   std::string*) { return OnCall(method, params); })) {}

// Only Notify changes any state. CloseNotification, like an unknown method, ends in the null
// return and leaves the record as it was, so received_ only grows.
GVariant* NotificationServer::OnCall(const std::string& method, GVariant* params) {
  if (method == "GetCapabilities") {
    std::vector<const gchar*> caps;
    for (const auto& c : capabilities_) caps.push_back(c.c_str());
    // The ^as format reads the array up to a null pointer, so the terminator is needed even when
    // there are no capabilities. It copies the strings into the variant.
    caps.push_back(nullptr);
    return g_variant_new("(^as)", caps.data());
  }
  if (method == "GetServerInformation") return g_variant_new("(ssss)", "test", "nimbra", "1", "1.2");
  if (method != "Notify") return nullptr;
  const gchar *app, *icon, *summary, *body;
  guint32 replaces;
  GVariantIter* actions;
  GVariant* hints;
  gint32 timeout;
  // The &s strings point into params and must be copied before it goes away. The actions iterator
  // and the hints variant are owned here and are released below.
  g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
  Notification n{app, icon, summary, body, {}, 0, 0};
  GVariantIter it;
  g_variant_iter_init(&it, hints);
  const gchar* key;
  GVariant* value;
  // The key is borrowed from hints, but value is a new reference on each round. Leaving the loop
  // body early would need its own unref.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    std::string k = key;
    n.hints.push_back(k);
    // The hint has had three names over the versions of the protocol.
    if (k == "image-data" || k == "image_data" || k == "icon_data") {
      // The hint's value is a structure that begins with width and height, so children 0 and 1 are
      // enough and the pixel data is not read.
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
    std::lock_guard lock(mu_);
    received_.push_back(std::move(n));
    // Ids run 1, 2, 3 and so on. The replaces argument is not used, so an update of a shown
    // notification is recorded as a further entry with a new id.
    id = nextID_++;
  }
  cv_.notify_all();
  return g_variant_new("(u)", id);
}

std::vector<Notification> NotificationServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool NotificationServer::WaitFor(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts everything received since construction, so notifications that came before the call
  // satisfy it at once.
  return cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

}  // namespace testing::desktop
