// Ports of "directprint" queues through the port tool.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "kit/base/format.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/print/winprint/winprint.hpp"
#include "printerupdater/updater/foldcase.hpp"
#include "printerupdater/updater/updater.hpp"

namespace printerupdater::updater {
namespace {

using kit::Error;
using kit::Errorf;
using kit::Result;
using kit::Sprintf;

constexpr int kPortDeleteAttempts = 3;

// An exclusive lock beside the information file; without a writable folder
// the run goes on unlocked, as before there was a lock.
class InfoFileLock {
 public:
  // Waits until another holder lets go, and starts the wait again when a signal interrupts it.
  // O_CLOEXEC keeps the descriptor out of started programs; an inherited copy would hold the lock
  // after this object has closed its own.
  explicit InfoFileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  // A copy would close the same descriptor a second time.
  InfoFileLock(const InfoFileLock&) = delete;
  InfoFileLock& operator=(const InfoFileLock&) = delete;
  ~InfoFileLock() {
    // Closing the descriptor releases the lock; the lock file itself stays on disk.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Decodes the information file: keys without regard to case, later keys
// over earlier ones, unknown keys ignored, a value of the wrong kind an error.
Result<Port> DecodePort(const std::string& text) {
  // The ordered type keeps the keys in document order, which decides between spellings of one key:
  // {"name":"a","NAME":"b"} gives "b", while sorted keys would put "NAME" first and give "a".
  nlohmann::ordered_json j;
  try {
    j = kit::jsonutil::ParseOrderedOrThrow(text);
  } catch (const std::exception& e) {
    return Errorf("%s", e.what());
  }
  Port port;
  // A document that is just null counts as a port with nothing filled in, not as an error.
  if (j.is_null()) return port;
  if (!j.is_object()) return Errorf("json: cannot unmarshal %s into a port", j.type_name());
  auto text_ = [](const nlohmann::ordered_json& v, const std::string& key, std::string& field) -> Error {
    // A null leaves the field alone, so it doesn't clear a value that an earlier spelling of the
    // key has set.
    if (v.is_null()) return {};
    if (!v.is_string()) return Errorf("json: cannot unmarshal %s into the port's %s", v.type_name(), key);
    field = v.get<std::string>();
    return {};
  };
  auto number = [](const nlohmann::ordered_json& v, const std::string& key, int64_t& field) -> Error {
    if (v.is_null()) return {};
    // The parser holds non-negative integers as unsigned, so a value above INT64_MAX would change
    // when read as int64_t and is refused: 9223372036854775807 passes, 9223372036854775808
    // doesn't. A fraction such as 9100.0 isn't an integer here either.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      field = v.get<int64_t>();
      return {};
    }
    return Errorf("json: cannot unmarshal %s into the port's %s", kit::jsonutil::Text(v), key);
  };
  for (const auto& [key, value] : j.items()) {
    Error err;
    if (EqualFold(key, "name"))
      err = text_(value, key, port.Name);
    else if (EqualFold(key, "host"))
      err = text_(value, key, port.Host);
    else if (EqualFold(key, "protocol"))
      err = text_(value, key, port.Protocol);
    else if (EqualFold(key, "number"))
      err = number(value, key, port.PortNumber);
    else if (EqualFold(key, "queue"))
      err = text_(value, key, port.QueueName);
    else if (EqualFold(key, "snmpCommunity"))
      err = text_(value, key, port.SNMPCommunity);
    else if (EqualFold(key, "snmpDeviceIndex"))
      err = number(value, key, port.SNMPDevIndex);
    // The first value of a wrong kind ends the decoding, and the partly filled port is dropped.
    if (err) return err;
  }
  return port;
}

}  // namespace

std::string constructDPPortName(const std::string& printerName, const std::string& connection) {
  // The connection counts only when it is a null name, and then keeps its letter case: "NUL:"
  // stays "NUL:", while "anything" for printer P gives "pd_P".
  if (isPortNameNul(connection)) return connection;
  return "pd_" + printerName;
}

bool isPortNameNul(const std::string& portName) { return EqualFold(portName, "nul") || EqualFold(portName, "nul:"); }

Result<bool> Updater::isNullLocalPort(const std::string& portName) {
  // Other names are answered without running the port tool. A null name alone isn't enough: the
  // installed port must also report the protocol "local".
  if (!isPortNameNul(portName)) return false;
  auto port = getPortDetails(portName);
  if (port.err) return {false, port.err};
  return port.value.Protocol == "local";
}

// Asks the port tool to write its answer to the information file, then reads, removes and decodes
// that file. The lock lies in a separate ".lock" file, so removing the information file leaves it
// in place, and it is held until the function returns.
Result<Port> Updater::getPortDetails(const std::string& portName) {
  auto tool = getZTPrinterPortsExPath();
  if (tool.err) return tool.err;
  auto file = getZTPrinterPortsOutputFileName();
  if (file.err) return file.err;
  // Every run shares the one information file: one run at a time between get and read.
  InfoFileLock lock(file.value + ".lock");
  std::error_code ec;
  if (Error err = Run(tool.value, {"get", "-n", portName, "-j", "-d", "-f", file.value})) {
    // Removes whatever is at the path, whether the failed run wrote it or an earlier one left it.
    // The result in ec is ignored, so the tool's error is the one returned.
    std::filesystem::remove(file.value, ec);
    return err;
  }
  std::ifstream in(file.value, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Tests the file stream, which is in a failed state when the file couldn't be opened. An empty
  // file gets past this and reaches the decoder as empty text.
  if (!in) {
    out() << "Error reading the port info JSON file.\n";
    return Errorf("failed to read %s", file.value);
  }
  in.close();
  // Removed before decoding, so that text which can't be decoded leaves no file behind either.
  std::filesystem::remove(file.value, ec);
  auto port = DecodePort(text.str());
  if (port.err) {
    out() << "Error interpreting the port info JSON file.\n";
    return port.err;
  }
  return port.value;
}

// Decides whether an installed port can stay as it is. Texts are compared with regard to case, and
// the installed numbers are turned into text first, so a requested "09100" differs from 9100 and
// leads to a new installation.
bool Updater::deepComparePort(const InstallPrnParams& r, const Port& p) {
  out() << "Deep compare ports information:\n"
        << Sprintf("Requested: %s, %s, %s, %s, %s, %s, %s\n", r.Connection, r.Host, r.HostProtocol, r.HostPort,
                   r.QueueName, r.SNMPCommunity, r.SNMPDevIdx)
        << Sprintf("Installed: %s, %s, %s, %d, %s, %s, %d\n", p.Name, p.Host, p.Protocol, p.PortNumber, p.QueueName,
                   p.SNMPCommunity, p.SNMPDevIndex);
  if (p.Protocol != r.HostProtocol) return false;
  if (p.Name != r.Connection) return false;
  // For a local port the host, number, queue and SNMP settings play no part.
  if (r.HostProtocol == "local") return true;
  if (r.HostProtocol == "lpr" && p.QueueName != r.QueueName) return false;
  if (r.HostProtocol == "raw" || r.HostProtocol == "lpr") {
    // SNMP counts as requested when there is a community and the index isn't "0"; then both must
    // match. Otherwise the installed port must have neither, so leftover SNMP settings make the
    // ports differ. Protocols other than raw and lpr skip this.
    if (!r.SNMPCommunity.empty() && r.SNMPDevIdx != "0") {
      if (std::to_string(p.SNMPDevIndex) != r.SNMPDevIdx || p.SNMPCommunity != r.SNMPCommunity) return false;
    } else if (p.SNMPDevIndex > 0 || !p.SNMPCommunity.empty()) {
      return false;
    }
  }
  if (p.Host != r.Host) return false;
  return std::to_string(p.PortNumber) == r.HostPort;
}

Error Updater::installPrinterPort(const InstallPrnParams& p) {
  auto existing = getPortDetails(p.Connection);
  // An error from the query is taken to mean that there is no such port, and the installation goes
  // on to add it.
  if (!existing.err) {
    if (deepComparePort(p, existing.value)) {
      out() << "Found existing port with exact same settings. No need to install.\n";
      return {};
    }
    out() << "A port already exists with the same name with different settings. Trying to delete it.\n";
    // The empty second argument limits the deletion to this port, with its retries. A failure is
    // only printed, and the add below still runs and decides the result.
    if (deletePrinterPort(existing.value.Name, "")) {
      out() << Sprintf("Couldn't delete port %s\n", existing.value.Name)
            << "Keeping with the best effort policy, continuing to install the port.\n";
    }
  }
  auto tool = getZTPrinterPortsExPath();
  if (tool.err) return tool.err;
  std::vector<std::string> args{"add", "-n", p.Connection, "-d", "-t", p.HostProtocol};
  // A local port is added with just its name and protocol; address, number and queue belong to the
  // network protocols.
  if (p.HostProtocol != "local") args.insert(args.end(), {"-a", p.Host, "-p", p.HostPort});
  if (p.HostProtocol == "lpr") args.insert(args.end(), {"-q", p.QueueName});
  // Both values are needed: an index of "0" with an empty community passes no SNMP arguments.
  if (!p.SNMPCommunity.empty() && !p.SNMPDevIdx.empty())
    args.insert(args.end(), {"-c", p.SNMPCommunity, "-i", p.SNMPDevIdx});
  return Run(tool.value, args);
}

Result<std::string> Updater::getPortNameFromPrinter(const std::string& printerName) {
  auto printer = kit::print::winprint::NiceOpenPrinter(tools.Spooler(), printerName);
  if (printer.err) {
    out() << Sprintf("failed to open printer %s: %v\n", printerName, printer.err);
    return printer.err;
  }
  // The printer is closed before the result is looked at, so the handle is released on the failure
  // path too.
  auto info = printer.value.GetInfo();
  (void)printer.value.Close();
  if (info.err) {
    out() << Sprintf("failed to get printer info %s: %v\n", printerName, info.err);
    return info.err;
  }
  return info.value.PortName;
}

// The name goes in as an inferred port, which means one attempt without retries, and the result is
// dropped.
void Updater::tryDeletePort(const std::string& printerName) {
  (void)deletePrinterPort("", constructDPPortName(printerName, ""));
}

// Works in two stages. The inferred port gets one attempt whose failure is only printed; the own
// port gets several, and its outcome is the result. When the tool can't be found, the function
// returns before printing anything.
Error Updater::deletePrinterPort(const std::string& ownPort, const std::string& inferredPort) {
  auto tool = getZTPrinterPortsExPath();
  if (tool.err) return tool.err;
  // An inferred name equal to the own port is left to the second stage, which has the retries.
  if (!inferredPort.empty() && inferredPort != ownPort) {
    auto null = isNullLocalPort(inferredPort);
    // If the check itself fails, the port isn't taken for a null port and the deletion is still
    // attempted.
    if (!null.err && null.value) {
      out() << "Inferred port is a null local port. Not deleting.\n";
    } else {
      out() << Sprintf("As a safe gaurd, attempt to delete a possible inferred port %s.\n", inferredPort);
      // Flushed so that the message is out before the tool runs.
      out().flush();
      if (tools.RunWithOutput(false, tool.value, {"del", "-n", inferredPort, "-d"}).err)
        out() << "Inferred port not present or couldn't delete.\n";
      else
        out() << Sprintf("Deleted inferred port %s.\n", inferredPort);
    }
  }
  if (!ownPort.empty()) {
    auto null = isNullLocalPort(ownPort);
    if (!null.err && null.value) {
      out() << "Port is a null local port. Not deleting.\n";
      return {};
    }
    Error err;
    // With three attempts there are pauses after the first and second, announcing 2 and 1 attempts
    // left; the error of the third is returned without another pause.
    for (int attempt = 1; attempt <= kPortDeleteAttempts; ++attempt) {
      err = Run(tool.value, {"del", "-n", ownPort, "-d"});
      if (!err) return {};
      if (attempt < kPortDeleteAttempts) {
        out() << Sprintf("Port deletion failed. Retry after 10 seconds. Atttempts left %d\n",
                         kPortDeleteAttempts - attempt);
        out().flush();
        std::this_thread::sleep_for(portDeleteRetryPause);
      }
    }
    return err;
  }
  // Without an own port the result is success, even when the inferred port couldn't be deleted.
  return {};
}

}  // namespace printerupdater::updater
