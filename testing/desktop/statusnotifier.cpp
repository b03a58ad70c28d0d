/*
 * Plays the tray's side of the status-notifier protocol, so that a test can find an application's
 * indicator, read it and click its menu. Registrations arrive through BusService, are stored in
 * items_ under mu_ and wake WaitForItem. The StatusItem it returns is the address that ItemText,
 * ItemMenu and ClickMenuEntry use to call the application directly over the bus. The two menu
 * functions first ask the item for its menu's object path.
 */
#include "testing/desktop/statusnotifier.hpp"

#include "kit/base/format.hpp"
#include "testing/desktop/statusnotifier_xml.hpp"

namespace testing::desktop {
namespace {

// Gives an empty string for null and for any type but a string, an object path included.
std::string Text(GVariant* v) {
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return "";
  return g_variant_get_string(v, nullptr);
}

// Reads the value with g_variant_get_string directly, because that also accepts an object path,
// which Text would turn into an empty string.
kit::Result<std::string> MenuPath(const StatusItem& item) {
  auto menu = GetBusProperty(item.service, item.path, "org.kde.StatusNotifierItem", "Menu");
  if (menu.err) return menu.err;
  std::string path = g_variant_get_string(menu.value, nullptr);
  g_variant_unref(menu.value);
  return path;
}

}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher()
    : service_(std::make_unique<BusService>(
          "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kStatusNotifierWatcherXML,
          [this](const std::string& sender, const std::string& method, GVariant* params, std::string*) -> GVariant* {
            if (method == "RegisterStatusNotifierItem") {
              const gchar* arg = nullptr;
              g_variant_get(params, "(&s)", &arg);
              std::string a = arg ? arg : "";
              // Items name themselves by object path (on the sender's connection) or by bus name.
              StatusItem item = a.starts_with("/") ? StatusItem{sender, a} : StatusItem{a, "/StatusNotifierItem"};
              {
                std::lock_guard lock(mu_);
                items_.push_back(item);
              }
              cv_.notify_all();
            }
            return nullptr;
          },
          [this](const std::string& property) -> GVariant* {
            // Answered true although no host ever registers, since an application may hide its
            // indicator or fall back to another kind when no host is present.
            if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (property == "ProtocolVersion") return g_variant_new_int32(0);
            if (property == "RegisteredStatusNotifierItems") {
              std::lock_guard lock(mu_);
              GVariantBuilder b;
              g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
              for (const auto& i : items_) g_variant_builder_add(&b, "s", (i.service + i.path).c_str());
              return g_variant_builder_end(&b);
            }
            return nullptr;
          })) {}

// Items are never removed, so repeated calls return the same first item, even when it has since
// left the bus.
std::optional<StatusItem> StatusNotifierWatcher::WaitForItem(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

// A property that is not a string comes back as empty text without an error, so an empty result
// does not prove that the text is empty.
kit::Result<std::string> ItemText(const StatusItem& item, const std::string& property) {
  auto value = GetBusProperty(item.service, item.path, "org.kde.StatusNotifierItem", property);
  if (value.err) return value.err;
  std::string text = Text(value.value);
  g_variant_unref(value.value);
  return text;
}

kit::Result<std::vector<MenuEntry>> ItemMenu(const StatusItem& item) {
  auto path = MenuPath(item);
  if (path.err) return path.err;
  const gchar* none[] = {nullptr};
  auto reply =
      CallOnBus(item.service, path.value, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, 1, none));
  if (reply.err) return reply.err;
  std::vector<MenuEntry> entries;
  // The reply holds a revision and then the layout, which is made of id, properties and children.
  // Hence child 1 here and child 2 below.
  GVariant* layout = g_variant_get_child_value(reply.value, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is wrapped in a variant of its own and must be unwrapped before its fields can be
    // read.
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    GVariant* v;
    // The lookup gives null when a property is absent or of another type, and the field then keeps
    // its default. The menu protocol leaves out properties at their default, so an entry without
    // "visible" is visible.
    if ((v = g_variant_lookup_value(props, "label", G_VARIANT_TYPE_STRING))) {
      e.label = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
    }
    if ((v = g_variant_lookup_value(props, "visible", G_VARIANT_TYPE_BOOLEAN))) {
      e.visible = g_variant_get_boolean(v);
      g_variant_unref(v);
    }
    if ((v = g_variant_lookup_value(props, "enabled", G_VARIANT_TYPE_BOOLEAN))) {
      e.enabled = g_variant_get_boolean(v);
      g_variant_unref(v);
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    entries.push_back(std::move(e));
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply.value);
  return entries;
}

// id is the one ItemMenu reported for the entry. The event carries a dummy value 0 and timestamp
// 0.
kit::Error ClickMenuEntry(const StatusItem& item, int id) {
  auto path = MenuPath(item);
  if (path.err) return path.err;
  auto reply = CallOnBus(item.service, path.value, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply.err) return reply.err;
  g_variant_unref(reply.value);
  return {};
}

}  // namespace testing::desktop
