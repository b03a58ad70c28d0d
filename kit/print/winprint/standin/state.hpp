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

// CUPS refuses blanks, controls, DEL, "/", "\", "?", "'", "\"" and "#" in queue
// names, and its tools read "@" as the start of a server name and a leading
// "-" as an option: each of those bytes becomes "_", so that a person can
// type the queue's name. UTF-8 beyond ASCII stays as it is. The full Windows
// name is kept as the queue's printer-info (see WindowsNameOf).
std::string QueueName(std::string_view windowsName);
// The name queues got before QueueName mapped to "_": those bytes, "%" and
// every byte from 127 up as "%XX". Queues of that form are still found.
std::string LegacyQueueName(std::string_view windowsName);
// QueueName, or an error when no CUPS queue can stand for the name: it is
// empty, not UTF-8, or its queue name is longer than the 127 bytes CUPS takes.
Result<std::string> CheckedQueueName(std::string_view windowsName);
inline constexpr size_t kMaxQueueNameBytes = 127;

// The Windows name of a CUPS queue given its printer-info: the info when the
// queue is the one QueueName (or LegacyQueueName) gives for it, ignoring
// ASCII letter case as CUPS does; else the queue's own name (a queue that was
// not made for a Windows name).
std::string WindowsNameOf(std::string_view queue, std::string_view info);
// The CUPS queues that may hold a Windows name, the current form first.
std::vector<std::string> QueueCandidates(std::string_view windowsName);
// CUPS compares queue names without regard to ASCII letter case.
bool SameQueueName(std::string_view a, std::string_view b);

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
// <dir>/ports/<LegacyQueueName(name)>. A port without a host is an error.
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
