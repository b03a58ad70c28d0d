/*
 * Asks logind over the system bus for the login sessions and turns each into a SessionEntry, on
 * request with its desktop environment variables. LogindSessions connects, lists the sessions and
 * reads the properties of each in turn. The environment is put together from those properties, the
 * user's runtime folder and the environ files of the session's processes under /proc. Method calls
 * block, each up to the time limit in the options; a failure to connect or list ends the query,
 * while a session whose properties cannot be read is skipped.
 */
#include "kit/osutils/standin/logind.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "kit/base/format.hpp"

extern char** environ;

namespace kit::osutils::standin {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr uint32_t kStateActive = 0, kStateDisconnected = 4, kStateReset = 7;

// Takes over the error and frees it, so the caller must not use it afterwards. Null is accepted
// and gives "unknown error".
std::string TakeGError(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

struct Unref {
  void operator()(GDBusConnection* c) const {
    // The connection was opened for this query alone and is not GLib's shared bus object, so
    // closing it disturbs no other user of the bus.
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;
using Variant = std::unique_ptr<GVariant, Unref>;

Result<Connection> Connect(const LogindOptions& options) {
  GError* gerr = nullptr;
  std::string address = options.busAddress;
  // An address in the options takes precedence over the one GLib finds. The found string belongs
  // to us and is copied before it is freed.
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &gerr);
    if (!found) return Errorf("find the system bus: %s", TakeGError(gerr));
    address = found;
    g_free(found);
  }
  // A message bus expects a Hello call first; the second flag has GLib send it while connecting.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &gerr);
  if (!conn) return Errorf("connect to the bus at %s: %s", address, TakeGError(gerr));
  return Connection(conn);
}

Result<Variant> Call(GDBusConnection* conn, const LogindOptions& options, const char* path, const char* interface,
                     const char* method, GVariant* params, const char* replyType) {
  GError* gerr = nullptr;
  // NO_AUTO_START makes a logind that is not running an error instead of launching it. The call
  // consumes a freshly built params, so callers do not release it, and a reply of another type
  // than replyType also counts as a failure.
  GVariant* reply = g_dbus_connection_call_sync(conn, kLogind, path, interface, method, params,
                                                G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                static_cast<int>(options.timeout.count()), nullptr, &gerr);
  if (!reply) return Errorf("%s.%s on %s: %s", interface, method, path, TakeGError(gerr));
  return Variant(reply);
}

// Every property of one interface of an object.
Result<Variant> Properties(GDBusConnection* conn, const LogindOptions& options, const std::string& path,
                           const char* interface) {
  auto reply = Call(conn, options, path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", interface), "(a{sv})");
  if (reply.err) return reply.err;
  // The child value carries a reference of its own, so it stays valid after the reply around it is
  // released on return.
  return Variant(g_variant_get_child_value(reply.value.get(), 0));
}

std::string Text(GVariant* dict, const char* key) {
  // "&s" lends a pointer into the dictionary, hence the copy on return. A missing key or a value
  // of another type gives "".
  const gchar* s = nullptr;
  return g_variant_lookup(dict, key, "&s", &s) && s ? std::string(s) : std::string();
}

bool Flag(GVariant* dict, const char* key) {
  gboolean b = FALSE;
  return g_variant_lookup(dict, key, "b", &b) && b;
}

uint32_t Number(GVariant* dict, const char* key) {
  guint32 u = 0;
  return g_variant_lookup(dict, key, "u", &u) ? u : 0;
}

// The text and the object path of a "(so)" or "(uo)" property.
std::string PairPath(GVariant* dict, const char* key, const char* type, std::string* first) {
  // type must be one of the two forms, as its second character decides how the first member is
  // read. When the property is missing, first keeps its value, so a caller can preset a fallback.
  GVariant* v = g_variant_lookup_value(dict, key, G_VARIANT_TYPE(type));
  if (!v) return "";
  const gchar* path = nullptr;
  if (type[1] == 's') {
    const gchar* s = nullptr;
    g_variant_get(v, "(&s&o)", &s, &path);
    if (first && s) *first = s;
  } else {
    guint32 u = 0;
    g_variant_get(v, "(u&o)", &u, &path);
    if (first) *first = std::to_string(u);
  }
  std::string out = path ? path : "";
  g_variant_unref(v);
  return out;
}

std::string ShortHostName() {
  char buf[256] = {};
  // The last byte is held back so that the text ends in a zero even if the name is cut off.
  // "host.example" becomes "host"; a name without a dot stays whole.
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string name(buf);
  return name.substr(0, name.find('.'));
}

bool IsAddress(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsSocket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::map<std::string, std::string> ReadEnviron(pid_t pid) {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  // Entries end in a zero byte, so a value may contain line breaks. A process that has gone or may
  // not be read gives an empty map.
  while (std::getline(in, entry, '\0')) {
    auto eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

// The processes of user uid whose control group is the session's scope, in pid order.
std::vector<pid_t> SessionProcesses(const std::string& sessionID, uid_t uid) {
  std::vector<pid_t> out;
  // Session "3" gives "/session-3.scope"; the slash and the suffix keep it from matching session
  // 13 or 31. A control group line may end there or go on into a subgroup.
  const std::string scope = "/session-" + sessionID + ".scope";
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (struct dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    // /proc also holds names such as "self"; only a name that is a positive number throughout is a
    // process.
    if (!end || *end != '\0' || pid <= 0) continue;
    std::string dir = std::string("/proc/") + d->d_name;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::ifstream cgroup(dir + "/cgroup");
    std::string line;
    while (std::getline(cgroup, line)) {
      if (line.ends_with(scope) || line.find(scope + "/") != std::string::npos) {
        out.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  ::closedir(proc);
  // The directory order is not fixed, and the order of the processes decides whose variable is
  // taken.
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> SessionEnvironment(GDBusConnection* conn, const LogindOptions& options,
                                                      GVariant* session, const std::string& id, uid_t uid,
                                                      const std::string& userPath, const std::string& seat) {
  std::map<std::string, std::string> env;
  std::string runtime;
  if (!userPath.empty()) {
    if (auto user = Properties(conn, options, userPath, "org.freedesktop.login1.User"); !user.err) {
      runtime = Text(user.value.get(), "RuntimePath");
    }
  }
  if (!runtime.empty()) env["XDG_RUNTIME_DIR"] = runtime;
  env["XDG_SESSION_ID"] = id;
  if (std::string type = Text(session, "Type"); !type.empty()) env["XDG_SESSION_TYPE"] = type;
  if (!seat.empty()) env["XDG_SEAT"] = seat;
  if (std::string display = Text(session, "Display"); !display.empty()) env["DISPLAY"] = display;

  // The rest only the session's programs know: the leader first, then the
  // other processes of the session.
  std::vector<pid_t> pids;
  if (uint32_t leader = Number(session, "Leader"); leader != 0) pids.push_back(static_cast<pid_t>(leader));
  for (pid_t p : SessionProcesses(id, uid)) {
    // The leader usually turns up in the scope as well and is not to be read twice.
    if (pids.empty() || p != pids.front()) pids.push_back(p);
  }
  // try_emplace keeps what is already set, so values from logind win over those found in the
  // processes.
  for (auto& [name, value] : DesktopEnvironmentOf(pids)) env.try_emplace(name, value);

  // Last resort: the usual socket names in the runtime folder, taken only when no process gave the
  // variable and a socket is really there.
  if (!runtime.empty()) {
    if (!env.contains("DBUS_SESSION_BUS_ADDRESS") && IsSocket(runtime + "/bus")) {
      env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
    }
    if (!env.contains("WAYLAND_DISPLAY") && env["XDG_SESSION_TYPE"] == "wayland" && IsSocket(runtime + "/wayland-0")) {
      env["WAYLAND_DISPLAY"] = "wayland-0";
    }
  }
  return env;
}

}  // namespace

uint32_t SessionNumber(std::string_view id) {
  // Nine digits reach at most 999999999, which fits in 32 bits, so "12" becomes 12. Other names,
  // such as "c2", are hashed.
  if (!id.empty() && id.size() <= 9 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return static_cast<uint32_t>(std::stoul(std::string(id)));
  }
  uint32_t h = 2166136261u;  // FNV-1a
  for (char c : id) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  // The top bit puts hashed numbers at 2147483648 or above, clear of the numeric ones. The value
  // with all bits set is never returned.
  h |= 0x80000000u;
  return h == 0xFFFFFFFFu ? 0xFFFFFFFEu : h;
}

std::map<std::string, std::string> DesktopEnvironmentOf(const std::vector<pid_t>& pids) {
  std::map<std::string, std::string> out;
  for (pid_t pid : pids) {
    auto env = ReadEnviron(pid);
    for (const char* name : kDesktopVariables) {
      // The first process with a non-empty value wins; an empty one leaves the variable open for a
      // later process.
      if (auto it = env.find(name); it != env.end() && !it->second.empty()) out.try_emplace(name, it->second);
    }
    if (out.size() == std::size(kDesktopVariables)) break;
  }
  return out;
}

std::map<std::string, std::string> OwnDesktopEnvironment() {
  std::map<std::string, std::string> out;
  for (const char* name : kDesktopVariables) {
    if (const char* v = std::getenv(name); v && *v) out[name] = v;
  }
  return out;
}

Result<std::vector<SessionEntry>> LogindSessions(const LogindOptions& options, bool withEnvironment) {
  auto conn = Connect(options);
  if (conn.err) return conn.err;
  auto listed = Call(conn.value.get(), options, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                     "ListSessions", nullptr, "(a(susso))");
  if (listed.err) return listed.err;

  std::vector<SessionEntry> out;
  GVariantIter* iter = nullptr;
  g_variant_get(listed.value.get(), "(a(susso))", &iter);
  const gchar *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
  guint32 uid = 0;
  const std::string domain = ShortHostName();
  // The texts are borrowed from the reply, which listed keeps alive during the loop; an entry
  // stores copies.
  while (g_variant_iter_loop(iter, "(&su&s&s&o)", &id, &uid, &user, &seat, &path)) {
    // A session that ends while it is being read is left out.
    auto props = Properties(conn.value.get(), options, path, "org.freedesktop.login1.Session");
    if (props.err) continue;
    GVariant* p = props.value.get();
    SessionEntry e;
    e.id = SessionNumber(id);
    std::string seatID = seat ? seat : "";
    // The seat from the list is the fallback, replaced when the Seat property can be read.
    PairPath(p, "Seat", "(so)", &seatID);
    std::string tty = Text(p, "TTY");
    e.name = !seatID.empty() ? seatID : !tty.empty() ? tty : Text(p, "Service");
    // Sessions of another class, such as a login screen's greeter, keep an empty user.
    if (Text(p, "Class") == "user") e.user = user ? user : "";
    e.domain = domain;
    const std::string state = Text(p, "State");
    // A session in state "online", logged in but not in the foreground, counts as disconnected.
    e.state = (Flag(p, "Active") && state == "active") ? kStateActive
              : state == "closing"                     ? kStateReset
                                                       : kStateDisconnected;
    if (Flag(p, "Remote")) {
      e.clientName = Text(p, "RemoteHost");
      if (IsAddress(e.clientName)) e.clientAddress = e.clientName;
    }
    // Skipped sessions are not counted, so this is the entry's index in the result.
    e.execEnvId = static_cast<uint32_t>(out.size());
    if (withEnvironment) {
      std::string userPath = PairPath(p, "User", "(uo)", nullptr);
      e.environment = SessionEnvironment(conn.value.get(), options, p, id, uid, userPath, seatID);
    }
    out.push_back(std::move(e));
  }
  g_variant_iter_free(iter);
  return out;
}

}  // namespace kit::osutils::standin
