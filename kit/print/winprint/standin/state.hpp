// The stand-in spooler's own state beside CUPS: how Windows queue names map to
// CUPS queue names, the ports table that the port tool keeps and the table of
// installed drivers. Both tables live in the folder "spooler" of the stand-in
// folder (kit/osutils/standin: $NIMBRA_STANDIN_DIR or "standin" beside the
// executable):
//   ports.json    [{"name", "protocol", "host", "number", "queue",
//                   "snmpCommunity", "snmpDeviceIndex"}, ...]
//   drivers.json  [{"name", "file", "ppd"}, ...]
// A queue's Windows-only facts are recorded on the CUPS queue itself, as
// printer defaults (lpadmin -o <attribute>-default=<value>), so that they go
// when the queue goes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/base/result.hpp"

namespace kit::print::winprint::standin {

// CUPS printer attributes (without "-default") that hold a queue's Windows
// port name, its driver name and its raw-spooling switch.
inline constexpr const char* kPortAttribute = "windows-port";
inline constexpr const char* kDriverAttribute = "windows-driver";
inline constexpr const char* kRawOnlyAttribute = "windows-rawonly";

// CUPS refuses blanks, controls, "/", "\", "?", "'", "\"", "#" and "@" in queue
// names: those, "%", every byte from 127 up and a leading "-" (which CUPS's
// tools would take for an option) are written as "%XX".
std::string QueueName(std::string_view windowsName);
// The inverse; "%" not followed by two hex digits stays as it is.
std::string WindowsName(std::string_view queueName);

// "\\server\queue" as its server and queue; nullopt for any other name.
std::optional<std::pair<std::string, std::string>> SplitConnectionName(std::string_view name);

// Windows port names ignore ASCII letter case.
bool SamePortName(std::string_view a, std::string_view b);

// The folder of the tables: <stand-in folder>/spooler.
std::string SpoolerDir();

struct PortRecord {
  std::string name;
  std::string protocol;  // "raw", "lpr", "ztraw", "local", ...
  std::string host;
  int64_t number = 0;
  std::string queue;
  std::string snmpCommunity;
  int64_t snmpDeviceIndex = 0;
  bool operator==(const PortRecord&) const = default;
};

// The ports every machine has without the port tool: the null local port.
const std::vector<PortRecord>& BuiltinPorts();
// The port tool's ports of dir (empty when the table does not exist).
Result<std::vector<PortRecord>> ReadPorts(const std::string& dir);
// Runs change on the ports table under a lock and writes the result back
// atomically when change returns no error.
Error UpdatePorts(const std::string& dir, const std::function<Error(std::vector<PortRecord>&)>& change);
// The port of that name (Windows port names ignore ASCII case) among the
// built-in ports and the table of dir.
Result<std::optional<PortRecord>> FindPort(const std::string& dir, std::string_view name);
// Where CUPS delivers for a port: socket://host:number for raw-style ports,
// lpd://host:number/queue for lpr, file:///dev/null for a null port, and for
// any other local port a file: as a Windows local port names the file it
// writes, an absolute path as it is and any other name the file
// <dir>/ports/<QueueName(name)>. A port without a host is an error.
Result<std::string> DeviceURI(const PortRecord& port, const std::string& dir);

struct DriverRecord {
  std::string name;
  std::string file;  // the installed file, absolute
  std::string ppd;   // the PPD that queues of this driver get; "" for a raw queue
  bool operator==(const DriverRecord&) const = default;
};

Result<std::vector<DriverRecord>> ReadDrivers(const std::string& dir);
Error UpdateDrivers(const std::string& dir, const std::function<Error(std::vector<DriverRecord>&)>& change);

}  // namespace kit::print::winprint::standin
