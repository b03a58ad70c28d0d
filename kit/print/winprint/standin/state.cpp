/*
 * Translates Windows printer and port names into what CUPS takes, and keeps two JSON tables, ports
 * and drivers, in one folder. Every change of a table goes through UpdateRecords, which locks the
 * folder, reads the file, lets the caller's function edit the records in memory and replaces the
 * file whole. Plain reads take no lock: they rely on the rename in WriteTable, so they see the old
 * table or the new one. The name functions keep no state; QueueName and LegacyQueueName give the
 * two spellings that the lookups compare.
 */
#include "kit/print/winprint/standin/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kit/base/format.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/osutils/standin/standin.hpp"

namespace kit::print::winprint::standin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bytes that cannot stand in a CUPS queue name as they are.
bool Unfit(unsigned char c) {
  return c <= ' ' || c == 127 || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#' || c == '@';
}

// "%" is escaped too, so that an escape cannot be confused with a name that held "%20" from the
// start.
bool NeedsLegacyEscape(unsigned char c) { return Unfit(c) || c >= 127 || c == '%'; }

// Decodes each sequence to its code point, since the byte pattern alone would let overlong forms
// and surrogates through.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 0xC3 is 110xxxxx, so 2. A stray continuation byte or 0xFF
    // gives 0 and is refused.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the payload bits of the first byte: for length 2 it is 0x1F, so C3 A9 starts
    // as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach, and ED A0 80 to 0xD800, a
    // surrogate.
    if (cp < minimum[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// An exclusive lock on <dir>/.lock for one read-modify-write of a table.
class DirLock {
 public:
  // The lock is on a file of its own because WriteTable replaces the table by a rename: a lock
  // held on the table would stay with the file that was replaced. The result of create_directories
  // is not looked at, as the open fails when the folder is not there. Check Err() before relying
  // on the lock.
  explicit DirLock(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    fd_ = ::open((fs::path(dir) / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      err_ = Errorf("failed to open the lock of %s: %s", dir, std::strerror(errno));
      return;
    }
    // A signal can interrupt the wait, so only EINTR tries again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = Errorf("failed to lock %s: %s", dir, std::strerror(errno));
        return;
      }
    }
  }
  ~DirLock() {
    // Closing the descriptor releases the lock, so the object has to live until the table is
    // written.
    if (fd_ >= 0) ::close(fd_);
  }
  const Error& Err() const { return err_; }

 private:
  int fd_ = -1;
  Error err_;
};

// A table that does not exist yet reads as an empty list. A file that exists but cannot be opened
// or parsed is an error, which keeps UpdateRecords from writing an empty table over it.
Result<json> ReadTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return json::array();
    return Errorf("failed to read %s", path);
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    json j = kit::jsonutil::ParseOrThrow(text.str());
    if (!j.is_array()) return Errorf("%s does not hold a list", path);
    return j;
  } catch (const std::exception& e) {
    return Errorf("failed to decode %s: %s", path, e.what());
  }
}

// Writes beside the table and renames over it. The temporary name is fixed, so two writers would
// collide without the caller's DirLock.
Error WriteTable(const std::string& path, const json& table) {
  const std::string tmp = path + ".tmp";
  {
    // The block closes the stream, and so flushes it, before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << kit::jsonutil::Text(table, 2) << "\n";
    if (!out) return Errorf("failed to write %s", tmp);
  }
  std::error_code ec;
  fs::permissions(tmp, fs::perms(0644), ec);
  fs::rename(tmp, path, ec);
  if (ec) return Errorf("failed to replace %s: %s", path, ec.message());
  return {};
}

// A missing key takes its default; a value of the wrong type throws, which ReadRecords turns into
// an error. A new field belongs here and in PortToJSON, else the next update drops it from the
// file.
PortRecord PortFromJSON(const json& j) {
  PortRecord p;
  p.name = j.value("name", "");
  p.protocol = j.value("protocol", "");
  p.host = j.value("host", "");
  p.number = j.value("number", int64_t{0});
  p.queue = j.value("queue", "");
  p.snmpCommunity = j.value("snmpCommunity", "");
  p.snmpDeviceIndex = j.value("snmpDeviceIndex", int64_t{0});
  return p;
}

json PortToJSON(const PortRecord& p) {
  return json{{"name", p.name},
              {"protocol", p.protocol},
              {"host", p.host},
              {"number", p.number},
              {"queue", p.queue},
              {"snmpCommunity", p.snmpCommunity},
              {"snmpDeviceIndex", p.snmpDeviceIndex}};
}

DriverRecord DriverFromJSON(const json& j) {
  return DriverRecord{j.value("name", ""), j.value("file", ""), j.value("ppd", "")};
}

json DriverToJSON(const DriverRecord& d) { return json{{"name", d.name}, {"file", d.file}, {"ppd", d.ppd}}; }

// One entry that does not decode fails the whole table rather than being skipped, since an update
// would then delete it.
template <class Record>
Result<std::vector<Record>> ReadRecords(const std::string& path, Record (*from)(const json&)) {
  auto table = ReadTable(path);
  if (table.err) return table.err;
  std::vector<Record> out;
  try {
    for (const auto& j : table.value) out.push_back(from(j));
  } catch (const std::exception& e) {
    return Errorf("failed to decode %s: %s", path, e.what());
  }
  return out;
}

// Both tables of a folder share one lock. The change function must not update either table of the
// same folder itself: it would wait for the lock that this call holds.
template <class Record>
Error UpdateRecords(const std::string& dir, const std::string& file, Record (*from)(const json&),
                    json (*to)(const Record&), const std::function<Error(std::vector<Record>&)>& change) {
  DirLock lock(dir);
  if (lock.Err()) return lock.Err();
  const std::string path = (fs::path(dir) / file).string();
  auto records = ReadRecords(path, from);
  if (records.err) return records.err;
  // Returning before the write leaves the file untouched, whatever the function did to the
  // records.
  if (Error err = change(records.value)) return err;
  json table = json::array();
  for (const auto& r : records.value) table.push_back(to(r));
  return WriteTable(path, table);
}

}  // namespace

// Replaces byte for byte, so the length stays the same, and bytes of multi-byte UTF-8 characters
// are never touched. Different names can meet: "A B" and "A_B" both give "A_B".
std::string QueueName(std::string_view windowsName) {
  std::string out(windowsName);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (Unfit(c) || (i == 0 && c == '-')) out[i] = '_';
  }
  return out;
}

std::string LegacyQueueName(std::string_view windowsName) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : windowsName) {
    auto c = static_cast<unsigned char>(ch);
    // An empty output means the first byte, the one place where "-" is escaped.
    if (NeedsLegacyEscape(c) || (out.empty() && c == '-')) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::string> CheckedQueueName(std::string_view windowsName) {
  if (windowsName.empty()) return Error::New("the printer name is empty");
  if (!ValidUTF8(windowsName)) return Error::New("the printer name is not valid UTF-8");
  // Measuring the Windows name is enough, because QueueName keeps the length.
  if (windowsName.size() > kMaxQueueNameBytes)
    return Errorf("the printer name is %d bytes long; a CUPS queue name takes at most %d bytes", windowsName.size(),
                  kMaxQueueNameBytes);
  return QueueName(windowsName);
}

bool SameQueueName(std::string_view a, std::string_view b) { return SamePortName(a, b); }

// The info counts as a Windows name only if it maps back to this queue: "office 1" gives
// "office_1", which matches OFFICE_1, while a free description does not match.
std::string WindowsNameOf(std::string_view queue, std::string_view info) {
  if (!info.empty() && (SameQueueName(QueueName(info), queue) || SameQueueName(LegacyQueueName(info), queue)))
    return std::string(info);
  return std::string(queue);
}

std::vector<std::string> QueueCandidates(std::string_view windowsName) {
  std::vector<std::string> out{QueueName(windowsName)};
  std::string legacy = LegacyQueueName(windowsName);
  if (legacy != out.front()) out.push_back(std::move(legacy));
  return out;
}

// Only the first backslash after the server splits: "\\srv\a\b" gives "srv" and "a\b". An empty
// server or an empty queue gives nullopt.
std::optional<std::pair<std::string, std::string>> SplitConnectionName(std::string_view name) {
  if (name.substr(0, 2) != "\\\\") return std::nullopt;
  auto sep = name.find('\\', 2);
  if (sep == std::string_view::npos || sep == 2 || sep + 1 >= name.size()) return std::nullopt;
  return std::make_pair(std::string(name.substr(2, sep - 2)), std::string(name.substr(sep + 1)));
}

bool SamePortName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The cast matters: tolower is undefined for the negative values a plain char can hold.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string SpoolerDir() { return (fs::path(kit::osutils::standin::Dir()) / "spooler").string(); }

const std::vector<PortRecord>& BuiltinPorts() {
  static const std::vector<PortRecord> ports{PortRecord{.name = "nul:", .protocol = "local"}};
  return ports;
}

Result<std::vector<PortRecord>> ReadPorts(const std::string& dir) {
  return ReadRecords<PortRecord>((fs::path(dir) / "ports.json").string(), PortFromJSON);
}

Error UpdatePorts(const std::string& dir, const std::function<Error(std::vector<PortRecord>&)>& change) {
  return UpdateRecords<PortRecord>(dir, "ports.json", PortFromJSON, PortToJSON, change);
}

// Built-in ports come first, so they hide a table entry of the same name and are found even when
// the table cannot be read. An unknown name is no error but an empty optional.
Result<std::optional<PortRecord>> FindPort(const std::string& dir, std::string_view name) {
  for (const auto& p : BuiltinPorts())
    if (SamePortName(p.name, name)) return std::optional<PortRecord>(p);
  auto ports = ReadPorts(dir);
  if (ports.err) return ports.err;
  for (const auto& p : ports.value)
    if (SamePortName(p.name, name)) return std::optional<PortRecord>(p);
  return std::optional<PortRecord>();
}

Result<std::string> DeviceURI(const PortRecord& port, const std::string& dir) {
  // Local ports are settled before the host check, as they have no host.
  if (port.protocol == "local") {
    if (SamePortName(port.name, "nul") || SamePortName(port.name, "nul:")) return std::string("file:///dev/null");
    if (!port.name.empty() && port.name[0] == '/') return "file://" + port.name;
    if (port.name.empty()) return Error::New("a local port needs a name");
    // The escaped form keeps one file per port name.
    return "file://" + (fs::absolute(dir) / "ports" / LegacyQueueName(port.name)).lexically_normal().string();
  }
  if (port.host.empty()) return Errorf("port %s has no host", port.name);
  if (port.protocol == "lpr") return Sprintf("lpd://%s:%d/%s", port.host, port.number, port.queue);
  // Every protocol other than "local" and "lpr" ends here, "ztraw" and unknown ones included.
  return Sprintf("socket://%s:%d", port.host, port.number);
}

Result<std::vector<DriverRecord>> ReadDrivers(const std::string& dir) {
  return ReadRecords<DriverRecord>((fs::path(dir) / "drivers.json").string(), DriverFromJSON);
}

Error UpdateDrivers(const std::string& dir, const std::function<Error(std::vector<DriverRecord>&)>& change) {
  return UpdateRecords<DriverRecord>(dir, "drivers.json", DriverFromJSON, DriverToJSON, change);
}

}  // namespace kit::print::winprint::standin
