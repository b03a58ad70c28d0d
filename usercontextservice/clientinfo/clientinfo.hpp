// Who is logged on and what machine this is, as the user context service reports it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/osutils/registry.hpp"
#include "kit/osutils/sysinfo.hpp"

namespace usercontextservice::clientinfo {

struct UserInfo {
  std::string Username;  // account name after its last backslash, lower case
  bool operator==(const UserInfo&) const = default;
};

struct OSInfo {
  std::string Name;     // "windows" when the system's name cannot be found
  std::string Version;  // always empty
  std::string Arch = "amd64";
  bool operator==(const OSInfo&) const = default;
};

struct MachineInfo {
  std::string Hostname;  // lower case
  OSInfo OS;
  // IPv4 addresses in dotted decimal; absent (JSON null) when none could be listed.
  std::optional<std::vector<std::string>> IPAddresses;
  bool operator==(const MachineInfo&) const = default;
};

struct ClientInfo {
  UserInfo LoggedInUser;
  MachineInfo Machine;

  // %v "{{alice} {host {name  amd64} [10.0.0.5]}}", %+v with the field names.
  std::string GoFormat(const kit::FmtSpec& spec) const;
  bool operator==(const ClientInfo&) const = default;
};

// The wire form: "loggedInUser" {"username"}, "machine" {"hostname", "os"
// {"name", "version", "arch"}, "ipAddresses"}, in this order.
nlohmann::ordered_json ToJSON(const ClientInfo& info);

// Where Get takes its facts from; empty members take the defaults below.
struct Sources {
  std::function<kit::Result<std::string>()> hostname;
  // The account running this process, as "DOMAIN\user".
  std::function<kit::Result<std::string>()> currentUser;
  kit::osutils::SystemAPI* system = nullptr;   // null: kit::osutils::DefaultSystemAPI()
  kit::osutils::Registry* registry = nullptr;  // null: kit::osutils::DefaultRegistry()
};

// The record, asked anew of the system on every call: fails when the host
// name or the current user cannot be had.
kit::Result<ClientInfo> Get(const Sources& sources);
// Get with the package's host-name and current-user functions.
kit::Result<ClientInfo> Get();

// Replace the package's functions; start-up sets them before anything calls Get.
void SetHostnameFunc(std::function<kit::Result<std::string>()> hostname);
void SetCurrentUserFunc(std::function<kit::Result<std::string>()> currentUser);

// The operating system's answers, the package's functions until replaced.
kit::Result<std::string> OSHostname();
// "<host>\<login name>" of the process's user.
kit::Result<std::string> OSCurrentUser();

// The system's name from the kit, "windows" when it has none.
std::string GetOSName(kit::osutils::SystemAPI& sys = kit::osutils::DefaultSystemAPI(),
                      kit::osutils::Registry& registry = kit::osutils::DefaultRegistry());

// The non-loopback IPv4 addresses of the interfaces that are up, sorted as
// texts; when there are none, getAnyIpAddresses.
std::optional<std::vector<std::string>> tryGetIPAddresses(kit::osutils::SystemAPI& sys);
// Every IPv4 address of every interface except 0.0.0.0, loopback included, in
// the system's order; absent when the interfaces cannot be listed.
std::optional<std::vector<std::string>> getAnyIpAddresses(kit::osutils::SystemAPI& sys);

}  // namespace usercontextservice::clientinfo
