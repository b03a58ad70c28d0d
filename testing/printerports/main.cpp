// zt-printer-ports for tests: keeps printer ports in the stand-in spooler's
// port table and answers the updater's three commands:
//   get -n NAME -j -d -f FILE    writes the port as JSON into FILE; exit 1 when there is none
//   add -n NAME -d -t PROTOCOL [-a HOST -p NUMBER] [-q QUEUE] [-c COMMUNITY -i INDEX]
//   del -n NAME -d
// -d prints what is done, -j asks for JSON (always written). A command named
// in PRINTER_PORTS_FAIL (comma-separated) fails without doing anything, so
// tests can make the tool refuse.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kit/base/flag.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/print/winprint/standin/state.hpp"

namespace {

namespace ws = kit::print::winprint::standin;

// Compares whole items without trimming: "add,del" matches del, but "add, del" does not, because
// the second item starts with a space. An unset variable injects nothing.
bool Injected(const std::string& command) {
  const char* fail = std::getenv("PRINTER_PORTS_FAIL");
  if (!fail) return false;
  std::stringstream list(fail);
  std::string item;
  while (std::getline(list, item, ','))
    if (item == command) return true;
  return false;
}

// Prints to stdout and returns the exit code 1, so that main can report and leave in one return
// statement.
int Fail(const std::string& message) {
  std::printf("zt-printer-ports: %s\n", message.c_str());
  return 1;
}

// Accepts what strtoll takes in base 10 as long as nothing follows the number: "9100" and "-1"
// pass, while "91x" and an empty text fail. On failure out keeps its old value.
bool ParseNumber(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not reset it on success, so a value left from an
  // earlier call would look like a failure.
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

// Checks run from general to specific: flags, name, injected failure, then the command itself.
// Exit code 2 means that the flags did not parse, 1 is any refusal through Fail, and 0 is success.
int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: zt-printer-ports get|add|del -n NAME ...");
  const std::string command = argv[1];
  kit::flag::FlagSet flags(command, kit::flag::ErrorHandling::ContinueOnError);
  std::string* name = flags.String("n", "", "port name");
  std::string* file = flags.String("f", "", "file for the port's JSON (get)");
  std::string* protocol = flags.String("t", "", "protocol: raw, lpr, ztraw, local (add)");
  std::string* host = flags.String("a", "", "host (add)");
  std::string* number = flags.String("p", "", "port number (add)");
  std::string* queue = flags.String("q", "", "lpr queue (add)");
  std::string* community = flags.String("c", "", "SNMP community (add)");
  std::string* index = flags.String("i", "", "SNMP device index (add)");
  bool* describe = flags.Bool("d", false, "print what is done");
  (void)flags.Bool("j", false, "JSON output (get)");
  // Skips the program name and the command, which has to come before the flags.
  if (flags.Parse(std::vector<std::string>(argv + 2, argv + argc))) return 2;
  if (name->empty()) return Fail("-n is required");
  // Stands before the first use of the spooler's folder, so an injected refusal leaves the port
  // table as it was.
  if (Injected(command)) return Fail(command + " refused");
  const std::string dir = ws::SpoolerDir();

  if (command == "get") {
    if (file->empty()) return Fail("-f is required");
    auto port = ws::FindPort(dir, *name);
    // A failed lookup and a missing port are separate outcomes with separate messages, though both
    // exit with 1.
    if (port.err) return Fail(port.err.Text());
    if (!port.value) return Fail("no port " + *name);
    const ws::PortRecord& p = *port.value;
    nlohmann::json j{{"name", p.name},
                     {"host", p.host},
                     {"protocol", p.protocol},
                     {"number", p.number},
                     {"queue", p.queue},
                     {"snmpCommunity", p.snmpCommunity},
                     {"snmpDeviceIndex", p.snmpDeviceIndex}};
    std::ofstream out(*file, std::ios::trunc);
    out << kit::jsonutil::Text(j) << "\n";
    // Also catches a file that could not be opened, since the stream is then already in a failed
    // state.
    if (!out) return Fail("cannot write " + *file);
    if (*describe) std::printf("port %s written to %s\n", p.name.c_str(), file->c_str());
    return 0;
  }
  if (command == "add") {
    ws::PortRecord p{.name = *name, .protocol = *protocol};
    if (p.protocol.empty()) return Fail("-t is required");
    // A local port has no network address, so -a and -p are ignored for it and the record keeps
    // its defaults.
    if (p.protocol != "local") {
      p.host = *host;
      if (p.host.empty() || !ParseNumber(*number, p.number)) return Fail("-a and a numeric -p are required");
    }
    if (p.protocol == "lpr") p.queue = *queue;
    // Either SNMP flag makes a numeric index mandatory: -c alone fails, because the empty index is
    // not a number.
    if (!community->empty() || !index->empty()) {
      p.snmpCommunity = *community;
      if (!ParseNumber(*index, p.snmpDeviceIndex)) return Fail("-i must be a number");
    }
    // Built-in ports are not in the table that UpdatePorts edits. Adding one again with its own
    // protocol counts as done, and with another protocol it is refused.
    for (const auto& b : ws::BuiltinPorts())
      if (ws::SamePortName(b.name, p.name)) return b.protocol == p.protocol ? 0 : Fail("built-in port " + b.name);
    // Adding is repeatable: an equal record ends the callback without an error and without a
    // second entry, while the same name with different settings is refused and the existing record
    // stays.
    kit::Error err = ws::UpdatePorts(dir, [&](std::vector<ws::PortRecord>& ports) -> kit::Error {
      for (const auto& existing : ports) {
        if (!ws::SamePortName(existing.name, p.name)) continue;
        if (existing == p) return {};
        return kit::Error::New("port " + existing.name + " exists with other settings");
      }
      // Reached after the whole list was searched, so a name stays unique under SamePortName.
      ports.push_back(p);
      return {};
    });
    if (err) return Fail(err.Text());
    if (*describe) std::printf("port %s added\n", p.name.c_str());
    return 0;
  }
  if (command == "del") {
    for (const auto& b : ws::BuiltinPorts())
      if (ws::SamePortName(b.name, *name)) return Fail("built-in port " + b.name + " cannot be deleted");
    kit::Error err = ws::UpdatePorts(dir, [&](std::vector<ws::PortRecord>& ports) -> kit::Error {
      // Removes by SamePortName, the comparison that add uses, and the count tells a real deletion
      // from a name that was not there, which exits with 1.
      auto n = std::erase_if(ports, [&](const ws::PortRecord& p) { return ws::SamePortName(p.name, *name); });
      if (n == 0) return kit::Error::New("no port " + *name);
      return {};
    });
    if (err) return Fail(err.Text());
    if (*describe) std::printf("port %s deleted\n", name->c_str());
    return 0;
  }
  // A misspelt command gets this far only with valid flags and a name; otherwise the earlier
  // checks answer first.
  return Fail("unknown command " + command);
}
