// ClientInfo: who is logged on and on which machine, as the user context service reports it.
#pragma once

#include <string>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/jsonutil/jsonfwd.hpp"

namespace client::usercontextservice {

// "LocalDomain" for an account of the machine's directory domain.
using UserType = std::string;
inline constexpr const char* UserTypeLocalDomain = "LocalDomain";

struct UserInfo {
  std::string Username;
  UserType Type;
  bool operator==(const UserInfo&) const = default;
};

struct OSInfo {
  std::string Name;
  std::string Version;
  std::string Arch;
  bool operator==(const OSInfo&) const = default;
};

struct MachineInfo {
  std::string Hostname;
  OSInfo OS;
  std::vector<std::string> IPAddresses;
  std::string ActiveDirectoryDomainName;
  bool operator==(const MachineInfo&) const = default;
};

// The user context service sends neither the user type nor the domain name.
struct ClientInfo {
  UserInfo LoggedInUser;
  MachineInfo Machine;

  bool IsDomainJoined() const { return LoggedInUser.Type == UserTypeLocalDomain; }
  // "LoggedInUser:%s (DomainJoined: %t), Hostname: %s, OS: %s (%s), IPAddresses: %v"
  std::string String() const;
  bool operator==(const ClientInfo&) const = default;
};

// Keys are matched without regard to case; absent keys leave fields empty.
kit::Error FromJSON(const kit::jsonutil::Json& j, UserInfo& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, OSInfo& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, MachineInfo& out);
kit::Error FromJSON(const kit::jsonutil::Json& j, ClientInfo& out);

}  // namespace client::usercontextservice
