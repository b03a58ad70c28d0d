/*
 * Turns the user context service's JSON into ClientInfo and formats it as one line of text. Each
 * FromJSON reads its keys through one ObjectReader chain, and the closing Err() gives the outcome
 * of the whole chain. UserInfo, OSInfo and MachineInfo are read as parts of the outer objects.
 */
#include "client/usercontextservice/clientinfo.hpp"

#include "kit/base/format.hpp"
#include "kit/jsonutil/jsonutil.hpp"

namespace client::usercontextservice {

using kit::jsonutil::Json;
using kit::jsonutil::ObjectReader;

// OS.Version is left out. An answer with just {"username":"ann"} leaves Type empty, so it prints
// DomainJoined: false.
std::string ClientInfo::String() const {
  return kit::Sprintf("LoggedInUser:%s (DomainJoined: %t), Hostname: %s, OS: %s (%s), IPAddresses: %v",
                      LoggedInUser.Username, IsDomainJoined(), Machine.Hostname, Machine.OS.Name, Machine.OS.Arch,
                      Machine.IPAddresses);
}

kit::Error FromJSON(const Json& j, UserInfo& out) {
  return ObjectReader(j, "UserInfo").Read("username", out.Username).Read("type", out.Type).Err();
}

kit::Error FromJSON(const Json& j, OSInfo& out) {
  return ObjectReader(j, "OSInfo").Read("name", out.Name).Read("version", out.Version).Read("arch", out.Arch).Err();
}

kit::Error FromJSON(const Json& j, MachineInfo& out) {
  return ObjectReader(j, "MachineInfo")
      .Read("hostname", out.Hostname)
      .Read("os", out.OS)
      .Read("ipAddresses", out.IPAddresses)
      .Read("activeDirectoryDomainName", out.ActiveDirectoryDomainName)
      .Err();
}

kit::Error FromJSON(const Json& j, ClientInfo& out) {
  return ObjectReader(j, "ClientInfo").Read("loggedInUser", out.LoggedInUser).Read("machine", out.Machine).Err();
}

}  // namespace client::usercontextservice
