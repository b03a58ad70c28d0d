/*
 * Runs a private D-Bus daemon and, on a thread of its own, a GLib main loop that plays logind on
 * it. A test's Set replaces two tables; bus calls reach the callbacks on the loop thread, which
 * read the tables under the same mutex and build the replies. Start returns once the name request
 * has been answered or a step has failed. Shutting down goes the other way: the loop is told to
 * quit, the thread takes down its registrations and connection, then the daemon is stopped and its
 * folder removed.
 */
#include "testing/login1/login1.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "kit/base/format.hpp"
#include "testing/process/process.hpp"

namespace testing::login1 {
namespace {

constexpr const char* kRoot = "/org/freedesktop/login1";

// GDBus uses this description to check calls, so the signature must agree with the tuple
// ManagerCall builds.
constexpr const char* kManagerXML = R"xml(<node><interface name="org.freedesktop.login1.Manager">
  <method name="ListSessions"><arg type="a(susso)" direction="out"/></method>
</interface></node>)xml";

// A property must be listed here and handled in SessionProperty with the same type. GDBus rejects
// a request for an unlisted one before the callback is reached.
constexpr const char* kSessionXML = R"xml(<node><interface name="org.freedesktop.login1.Session">
  <property name="Id" type="s" access="read"/>
  <property name="Name" type="s" access="read"/>
  <property name="User" type="(uo)" access="read"/>
  <property name="Seat" type="(so)" access="read"/>
  <property name="Display" type="s" access="read"/>
  <property name="Type" type="s" access="read"/>
  <property name="Class" type="s" access="read"/>
  <property name="State" type="s" access="read"/>
  <property name="Active" type="b" access="read"/>
  <property name="Remote" type="b" access="read"/>
  <property name="RemoteHost" type="s" access="read"/>
  <property name="TTY" type="s" access="read"/>
  <property name="Service" type="s" access="read"/>
  <property name="Leader" type="u" access="read"/>
</interface></node>)xml";

constexpr const char* kUserXML = R"xml(<node><interface name="org.freedesktop.login1.User">
  <property name="UID" type="u" access="read"/>
  <property name="Name" type="s" access="read"/>
  <property name="RuntimePath" type="s" access="read"/>
</interface></node>)xml";

// Used both to announce a session and to find it again, so the two cannot drift apart. Id "2"
// becomes /org/freedesktop/login1/session/s2. An id may hold only letters, digits and underscores,
// as D-Bus allows no others in a path element.
std::string SessionPath(const std::string& id) { return std::string(kRoot) + "/session/s" + id; }
std::string UserPath(uint32_t uid) { return std::string(kRoot) + "/user/u" + std::to_string(uid); }

// Takes over the error and frees it, so the caller must not use the pointer again. Null gives
// "unknown error".
std::string TakeGError(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

struct FakeLogind::Impl {
  std::string dir, address;
  testing::process::Daemon bus;

  // Guards sessions and users: Set writes them on the test's thread while the callbacks read them
  // on the loop's thread.
  std::mutex mu;
  std::vector<Session> sessions;
  std::vector<User> users;

  GMainContext* context = nullptr;
  // Stays null until the service thread has registered everything, so it also tells the destructor
  // whether there is a loop to stop.
  GMainLoop* loop = nullptr;
  std::jthread thread;

  ~Impl() {
    if (loop) {
      // The quit is queued on the loop's own context instead of being called from here. Were it
      // called directly before g_main_loop_run had begun, the run would set the loop going again
      // and the join below would wait forever.
      g_main_context_invoke(
          context,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
    }
    // Assigning an empty jthread joins the old one. This must come before the context is released
    // and the bus stopped, since the thread uses both while it cleans up.
    thread = {};
    if (context) g_main_context_unref(context);
    testing::process::Stop(bus);
    std::error_code ec;
    // dir is empty when no folder was made. The error code form is used so that a failed removal
    // does not throw out of the destructor.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  kit::Error StartBus() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbra-login1-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl then holds the real path. It is stored
    // in dir at once so that the destructor removes the folder even if a later step fails.
    if (!mkdtemp(tmpl.data())) return kit::Errorf("mkdtemp: %s", std::strerror(errno));
    dir = tmpl;
    // mkdtemp gives access to the owner alone; processes of other users need to pass through the
    // folder to reach the socket.
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    const std::string conf = dir + "/system.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>system</type><listen>unix:path="
                        << dir
                        << "/system_bus_socket</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "</policy></busconfig>\n";
    // With --nofork the daemon stays in the spawned process, which is the one Stop has to end. The
    // address is taken from what the daemon announces, as it adds an id to the configured path.
    auto started = testing::process::SpawnAnnouncing(
        {"dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile", "--print-address=3"});
    if (started.err) return started.err;
    bus = started.value;
    address = bus.announced;
    return {};
  }

  // Returns null for an unknown method, which OnMethod turns into a D-Bus error. No sessions give
  // an empty array, not an error.
  GVariant* ManagerCall(const std::string& method) {
    if (method != "ListSessions") return nullptr;
    std::lock_guard lock(mu);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(susso)"));
    for (const auto& s : sessions) {
      g_variant_builder_add(&b, "(susso)", s.id.c_str(), s.uid, s.user.c_str(), s.seat.c_str(),
                            SessionPath(s.id).c_str());
    }
    // The outer parentheses are needed because a reply body is a tuple of the output arguments,
    // here a single array. The call also uses up the builder, so it needs no clearing.
    return g_variant_new("(a(susso))", &b);
  }

  // Finds the session by building each one's path and comparing, so a change made by Set shows at
  // the next request. An unknown path and an unhandled name both end in null.
  GVariant* SessionProperty(const std::string& path, const std::string& name) {
    std::lock_guard lock(mu);
    for (const auto& s : sessions) {
      if (SessionPath(s.id) != path) continue;
      if (name == "Id") return g_variant_new_string(s.id.c_str());
      if (name == "Name") return g_variant_new_string(s.user.c_str());
      if (name == "User") return g_variant_new("(uo)", s.uid, UserPath(s.uid).c_str());
      if (name == "Seat") {
        // A session without a seat answers ("", "/"), because an object path cannot be empty. With
        // "seat0" the path ends in /seat/seat0.
        return g_variant_new("(so)", s.seat.c_str(),
                             s.seat.empty() ? "/" : (std::string(kRoot) + "/seat/" + s.seat).c_str());
      }
      if (name == "Display") return g_variant_new_string(s.display.c_str());
      if (name == "Type") return g_variant_new_string(s.type.c_str());
      if (name == "Class") return g_variant_new_string(s.klass.c_str());
      if (name == "State") return g_variant_new_string(s.state.c_str());
      if (name == "Active") return g_variant_new_boolean(s.active);
      if (name == "Remote") return g_variant_new_boolean(s.remote);
      if (name == "RemoteHost") return g_variant_new_string(s.remoteHost.c_str());
      if (name == "TTY") return g_variant_new_string(s.tty.c_str());
      if (name == "Service") return g_variant_new_string(s.service.c_str());
      if (name == "Leader") return g_variant_new_uint32(s.leader);
    }
    return nullptr;
  }

  GVariant* UserProperty(const std::string& path, const std::string& name) {
    std::lock_guard lock(mu);
    for (const auto& u : users) {
      if (UserPath(u.uid) != path) continue;
      if (name == "UID") return g_variant_new_uint32(u.uid);
      if (name == "Name") return g_variant_new_string(u.name.c_str());
      if (name == "RuntimePath") return g_variant_new_string(u.runtimePath.c_str());
    }
    return nullptr;
  }
};

namespace {

// Owns the parsed descriptions for the life of the service thread. The two subtree records point
// into them, so they must outlast the registrations.
struct Interfaces {
  GDBusNodeInfo* manager = nullptr;
  GDBusNodeInfo* session = nullptr;
  GDBusNodeInfo* user = nullptr;
  ~Interfaces() {
    for (auto* n : {manager, session, user}) {
      if (n) g_dbus_node_info_unref(n);
    }
  }
};

void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
              GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<FakeLogind::Impl*>(data);
  GVariant* reply = impl->ManagerCall(method);
  // An error is sent back at once; without a reply the caller would wait until its timeout.
  if (!reply) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  // The reply is still floating, and this call takes it over, so it is not released here.
  g_dbus_method_invocation_return_value(invocation, reply);
}

GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                        const gchar* property, GError** error, gpointer data) {
  auto* impl = static_cast<FakeLogind::Impl*>(data);
  // The interface name picks the table. The manager declares no properties, so what is not a user
  // request is for a session.
  GVariant* v = std::string(interface) == "org.freedesktop.login1.User" ? impl->UserProperty(path, property)
                                                                        : impl->SessionProperty(path, property);
  // GDBus expects either a value or a set error from this callback, so null must never be returned
  // alone.
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "no object %s", path);
  return v;
}

// The null entry is the property setter, which is not needed as the descriptions make every
// property read-only.
const GDBusInterfaceVTable kVTable = {OnMethod, OnGetProperty, nullptr, {}};

// Every node below a subtree answers with the subtree's one interface.
struct Subtree {
  GDBusInterfaceInfo* interface;
};

// What is put in outData becomes the data argument of OnMethod and OnGetProperty, which cast it to
// Impl.
const GDBusInterfaceVTable* Dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                     gpointer* outData, gpointer data) {
  *outData = data;
  return &kVTable;
}

GDBusInterfaceInfo** Introspect(GDBusConnection*, const gchar*, const gchar*, const gchar*, gpointer data) {
  auto* st = static_cast<std::pair<Subtree, FakeLogind::Impl*>*>(data);
  // The array must end in null: two zeroed slots are made and one is filled. GDBus frees the array
  // and drops a reference to each entry, hence the extra reference taken below.
  auto** out = g_new0(GDBusInterfaceInfo*, 2);
  out[0] = g_dbus_interface_info_ref(st->first.interface);
  return out;
}

const GDBusInterfaceVTable* DispatchSubtree(GDBusConnection* c, const gchar* sender, const gchar* path,
                                            const gchar* interface, const gchar* node, gpointer* outData,
                                            gpointer data) {
  auto* st = static_cast<std::pair<Subtree, FakeLogind::Impl*>*>(data);
  // Passes on the Impl and not the pair, so the callbacks get the same data as on the manager
  // object.
  return Dispatch(c, sender, path, interface, node, outData, st->second);
}

// Has no function to list child nodes. The registrations therefore ask for dispatch to unlisted
// nodes, and whether an object exists is settled by the table lookup.
const GDBusSubtreeVTable kSubtreeVTable = {nullptr, Introspect, DispatchSubtree, {}};

}  // namespace

FakeLogind::FakeLogind(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeLogind::~FakeLogind() = default;

const std::string& FakeLogind::BusAddress() const { return impl_->address; }

// Both tables change under one lock. No signal is sent, so clients see the new state when they
// next ask.
void FakeLogind::Set(std::vector<Session> sessions, std::vector<User> users) {
  std::lock_guard lock(impl_->mu);
  impl_->sessions = std::move(sessions);
  impl_->users = std::move(users);
}

kit::Result<std::unique_ptr<FakeLogind>> FakeLogind::Start(bool serve) {
  auto impl = std::make_unique<Impl>();
  // On failure impl goes out of scope, and its destructor removes what was already made.
  if (kit::Error err = impl->StartBus()) return err;
  // The constructor is private, so make_unique cannot be used here.
  if (!serve) return std::unique_ptr<FakeLogind>(new FakeLogind(std::move(impl)));

  // Carries one result from the service thread: an error, or an empty one when the fake is ready
  // to answer.
  std::promise<kit::Error> started;
  auto result = started.get_future();
  // The thread may keep this pointer because moving the unique_ptr into FakeLogind leaves the Impl
  // where it is.
  Impl* self = impl.get();
  impl->context = g_main_context_new();
  impl->thread = std::jthread([self, &started] {
    // GDBus delivers callbacks to the context that is the thread's default at registration, so
    // this must come first. Otherwise they would go to the global context, which nobody runs here.
    g_main_context_push_thread_default(self->context);
    GError* gerr = nullptr;
    Interfaces ifs;
    ifs.manager = g_dbus_node_info_new_for_xml(kManagerXML, nullptr);
    ifs.session = g_dbus_node_info_new_for_xml(kSessionXML, nullptr);
    ifs.user = g_dbus_node_info_new_for_xml(kUserXML, nullptr);
    // These live on the thread's stack and are registered by address, so the subtrees have to be
    // unregistered before the lambda returns.
    std::pair<Subtree, Impl*> sessionTree{{ifs.session->interfaces[0]}, self};
    std::pair<Subtree, Impl*> userTree{{ifs.user->interfaces[0]}, self};
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* conn =
        g_dbus_connection_new_for_address_sync(self->address.c_str(), flags, nullptr, nullptr, &gerr);
    // Zero means not registered. Each step runs only if the one before it succeeded, so gerr is
    // still null at every call and keeps the first failure.
    guint regs[3] = {0, 0, 0};
    GVariant* owned = nullptr;
    if (conn) {
      regs[0] =
          g_dbus_connection_register_object(conn, kRoot, ifs.manager->interfaces[0], &kVTable, self, nullptr, &gerr);
      if (regs[0]) {
        regs[1] = g_dbus_connection_register_subtree(conn, (std::string(kRoot) + "/session").c_str(), &kSubtreeVTable,
                                                     G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, &sessionTree,
                                                     nullptr, &gerr);
      }
      if (regs[1]) {
        regs[2] = g_dbus_connection_register_subtree(conn, (std::string(kRoot) + "/user").c_str(), &kSubtreeVTable,
                                                     G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, &userTree,
                                                     nullptr, &gerr);
      }
      if (regs[2]) {
        // The name is requested last, so a client that sees it on the bus finds the objects
        // already in place.
        owned =
            g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &gerr);
      }
    }
    if (!owned) {
      started.set_value(kit::Errorf("fake logind: %s", TakeGError(gerr)));
    } else {
      g_variant_unref(owned);
      // The loop is stored before the promise is fulfilled, so a destructor run right after Start
      // returns already sees it.
      self->loop = g_main_loop_new(self->context, FALSE);
      started.set_value({});
      g_main_loop_run(self->loop);
      g_main_loop_unref(self->loop);
    }
    // Reached after a quit and after a failed start alike; the ids tell how far registration got.
    if (conn) {
      if (regs[2]) g_dbus_connection_unregister_subtree(conn, regs[2]);
      if (regs[1]) g_dbus_connection_unregister_subtree(conn, regs[1]);
      if (regs[0]) g_dbus_connection_unregister_object(conn, regs[0]);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(self->context);
  });
  if (kit::Error err = result.get()) {
    // Joins the thread, which still uses the context, before the context is released. The pointer
    // is then cleared so that the destructor does not release it a second time; loop is still
    // null, so no quit is queued either.
    impl->thread = {};
    g_main_context_unref(impl->context);
    impl->context = nullptr;
    return err;
  }
  return std::unique_ptr<FakeLogind>(new FakeLogind(std::move(impl)));
}

}  // namespace testing::login1
