/*
 * Builds the record of the logged-on user and the machine from the host name, the account name,
 * the network interfaces and the registry. Get without arguments copies the replaceable functions
 * under their lock and passes them to the Get that does the work. That one fails only when the
 * host name or user cannot be had; a missing OS name or address list falls back to a weaker
 * answer. ToJSON and GoFormat turn the finished record into the wire form and the printed form.
 */
#include "usercontextservice/clientinfo/clientinfo.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kit/base/io.hpp"
#include "kit/osutils/standin/standin.hpp"

namespace usercontextservice::clientinfo {

namespace {

// mu guards both functions. Hold it to replace or copy them, but not while calling them.
struct Functions {
  std::mutex mu;
  std::function<kit::Result<std::string>()> hostname = OSHostname;
  std::function<kit::Result<std::string>()> currentUser = OSCurrentUser;
};

// Built on first use, so the setters also work when called from another file's static
// initialisation.
Functions& TheFunctions() {
  static Functions f;
  return f;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is required: tolower is undefined for negative values, which a plain
  // char above 0x7F can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsIPv4(const std::vector<uint8_t>& ip) {
  // An IPv4 address may also arrive as 16 bytes: ten zeros, two 0xFF, then its four bytes. Both
  // forms count as IPv4.
  static constexpr uint8_t v4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return ip.size() == 4 || (ip.size() == 16 && std::equal(v4Mapped, v4Mapped + 12, ip.begin()));
}

bool IsUnspecified(const std::vector<uint8_t>& ip) {
  // Looks at the last four bytes only, which covers the 4-byte and the 16-byte form alike. The
  // caller must check IsIPv4 first: fewer than four bytes would read out of bounds, and ::1:0:0
  // would pass for 0.0.0.0.
  return std::all_of(ip.end() - 4, ip.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

std::string ClientInfo::GoFormat(const kit::FmtSpec& spec) const {
  // Nested records print in the same form as the outer one.
  std::string os =
      kit::FormatStruct(spec, "clientinfo.OSInfo",
                        {{"Name", Machine.OS.Name}, {"Version", Machine.OS.Version}, {"Arch", Machine.OS.Arch}});
  // An absent list is passed as an empty Arg, which keeps it apart from a list with no entries.
  kit::Arg ips = Machine.IPAddresses ? kit::Arg(*Machine.IPAddresses) : kit::Arg();
  std::string machine = kit::FormatStruct(spec, "clientinfo.MachineInfo",
                                          {{"Hostname", Machine.Hostname}, {"OS", os}, {"IPAddresses", ips}});
  std::string user = kit::FormatStruct(spec, "clientinfo.UserInfo", {{"Username", LoggedInUser.Username}});
  return kit::FormatStruct(spec, "clientinfo.ClientInfo", {{"LoggedInUser", user}, {"Machine", machine}});
}

nlohmann::ordered_json ToJSON(const ClientInfo& info) {
  // Stays null when the list is absent; a present but empty list becomes [].
  nlohmann::ordered_json ips = nullptr;
  if (info.Machine.IPAddresses) ips = *info.Machine.IPAddresses;
  return {
      {"loggedInUser", {{"username", info.LoggedInUser.Username}}},
      {"machine",
       {{"hostname", info.Machine.Hostname},
        {"os", {{"name", info.Machine.OS.Name}, {"version", info.Machine.OS.Version}, {"arch", info.Machine.OS.Arch}}},
        {"ipAddresses", ips}}}};
}

kit::Result<std::string> OSHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is withheld from gethostname, so the name ends in a
  // zero byte even if the call fills the rest.
  if (::gethostname(buf, sizeof buf - 1) != 0) return kit::ErrnoError(errno);
  return std::string(buf);
}

kit::Result<std::string> OSCurrentUser() {
  auto host = OSHostname();
  if (host.err) return host.err;
  // Only the first label serves as the domain: "desk-1.corp" gives "desk-1". Without a dot find
  // returns npos and the whole name is kept.
  std::string domain = host.value.substr(0, host.value.find('.'));
  return domain + "\\" + kit::osutils::standin::CurrentUserName();
}

void SetHostnameFunc(std::function<kit::Result<std::string>()> hostname) {
  std::lock_guard lock(TheFunctions().mu);
  TheFunctions().hostname = std::move(hostname);
}

void SetCurrentUserFunc(std::function<kit::Result<std::string>()> currentUser) {
  std::lock_guard lock(TheFunctions().mu);
  TheFunctions().currentUser = std::move(currentUser);
}

std::string GetOSName(kit::osutils::SystemAPI& sys, kit::osutils::Registry& registry) {
  auto info = kit::osutils::GetOSVersionInfo(sys, registry);
  if (info.err || info.value.OSName.empty()) return "windows";
  return info.value.OSName;
}

std::optional<std::vector<std::string>> getAnyIpAddresses(kit::osutils::SystemAPI& sys) {
  auto interfaces = sys.Interfaces();
  if (interfaces.err) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& iface : interfaces.value) {
    auto addrs = sys.InterfaceAddrs(iface);
    // One interface that cannot be queried does not cost the addresses of the others.
    if (addrs.err) continue;
    for (const auto& a : addrs.value) {
      if (!IsIPv4(a.IP) || IsUnspecified(a.IP)) continue;
      out.push_back(a.IPString());
    }
  }
  // May be empty, which differs from nullopt: the interfaces were listed but had no usable IPv4
  // address.
  return out;
}

std::optional<std::vector<std::string>> tryGetIPAddresses(kit::osutils::SystemAPI& sys) {
  auto nets = kit::osutils::GetExternalInterfaceIPNet(sys);
  // An error and an empty result are treated alike. The fallback keeps the system's order and is
  // not sorted.
  if (nets.err || nets.value.empty()) return getAnyIpAddresses(sys);
  std::vector<std::string> out;
  out.reserve(nets.value.size());
  for (const auto& n : nets.value) out.push_back(n.IPString());
  std::sort(out.begin(), out.end());
  return out;
}

kit::Result<ClientInfo> Get(const Sources& sources) {
  auto hostname = sources.hostname ? sources.hostname() : OSHostname();
  if (hostname.err) return kit::Errorf("failed to get hostname of current machine: %w", hostname.err);
  kit::osutils::SystemAPI& sys = sources.system ? *sources.system : kit::osutils::DefaultSystemAPI();
  kit::osutils::Registry& registry = sources.registry ? *sources.registry : kit::osutils::DefaultRegistry();

  ClientInfo info;
  info.Machine.Hostname = Lower(hostname.value);
  info.Machine.IPAddresses = tryGetIPAddresses(sys);
  info.Machine.OS.Name = GetOSName(sys, registry);

  auto user = sources.currentUser ? sources.currentUser() : OSCurrentUser();
  if (user.err) return kit::Errorf("failed to get current user: %w", user.err);
  size_t slash = user.value.rfind('\\');
  // Without a backslash the whole account name is used. With one at the very end, slash + 1 equals
  // the length, and substr gives "" rather than throwing.
  info.LoggedInUser.Username = Lower(slash == std::string::npos ? user.value : user.value.substr(slash + 1));
  return info;
}

kit::Result<ClientInfo> Get() {
  Sources sources;
  {
    // The lock covers only the copying. The functions run after it is released, so a slow one does
    // not block the setters, and one that calls a setter does not deadlock.
    std::lock_guard lock(TheFunctions().mu);
    sources.hostname = TheFunctions().hostname;
    sources.currentUser = TheFunctions().currentUser;
  }
  return Get(sources);
}

}  // namespace usercontextservice::clientinfo
