#include "printerupdater/utils/standin/launcher.hpp"

#include <cups/cups.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <re2/re2.h>

#include "kit/osutils/process.hpp"
#include "kit/print/winprint/standin/cups_spooler.hpp"
#include "kit/print/winprint/standin/state.hpp"
#include "printerupdater/utils/standin/schedulerqueue.hpp"

extern char** environ;

namespace printerupdater::utils::standin {
namespace {

namespace fs = std::filesystem;
namespace ws = kit::print::winprint::standin;
using kit::Errorf;
using kit::Result;
using kit::Sprintf;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The tool a program name stands for: the base name in lower case without ".exe".
std::string ToolName(const std::string& program) {
  auto slash = program.find_last_of("/\\");
  std::string base = Lower(slash == std::string::npos ? program : program.substr(slash + 1));
  if (EndsWith(base, ".exe")) base.resize(base.size() - 4);
  return base;
}

// One launch: where output goes, the time left and the output captured.
class Session {
 public:
  explicit Session(const Invocation& inv) : inv_(inv), deadline_(std::chrono::steady_clock::now() + inv.limit) {}

  // A message of the stand-in tool itself, as the Windows tool would print it.
  void Say(const std::string& line) {
    if (inv_.output == Output::Show) {
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    } else if (inv_.output == Output::Capture) {
      output_ += line + "\n";
    }
  }

  // Runs one program to its end; its exit code.
  Result<int64_t> Exec(const std::string& program, const std::vector<std::string>& args) {
    // What the spooler learnt of the queues may be about to change.
    ws::ForgetQueueLookups();
    std::string path = program;
    if (program.find('/') == std::string::npos) {
      auto found = kit::osutils::LookPath(program);
      if (found.err) return ErrCommandNotFound;
      path = found.value;
    } else if (::access(program.c_str(), X_OK) != 0) {
      return ErrCommandNotFound;
    }
    kit::osutils::ProcessSpec spec;
    spec.program = path;
    spec.args = args;
    if (inv_.resetLocale) {
      std::vector<std::string> env;
      for (char** e = environ; *e; ++e) env.emplace_back(*e);
      env.emplace_back("LC_ALL=C");
      spec.env = env;
    }
    spec.output = inv_.output == Output::Show      ? kit::osutils::ProcessSpec::Output::Inherit
                  : inv_.output == Output::Discard ? kit::osutils::ProcessSpec::Output::Discard
                                                   : kit::osutils::ProcessSpec::Output::Capture;
    auto left = std::chrono::duration_cast<kit::Duration>(deadline_ - std::chrono::steady_clock::now());
    auto r = kit::osutils::RunProcess(kit::Context::Background(), spec, left);
    output_ += r.value.output;
    if (r.err) return Errorf("%s: %w", program, r.err);
    return r.value.exitCode;
  }

  // The time left to the launch, in milliseconds, at most limit.
  int LeftMs(int limit) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, limit));
  }

  Result<Outcome> Done(int64_t code) { return Outcome{code, output_}; }
  Result<Outcome> Done(const Result<int64_t>& r) {
    if (r.err) return {Outcome{-1, output_}, r.err};
    return Done(r.value);
  }
  // A refusal of the stand-in tool: its message and exit code 1.
  Result<Outcome> Refuse(const std::string& message) {
    Say(message);
    return Done(1);
  }

 private:
  const Invocation& inv_;
  std::chrono::steady_clock::time_point deadline_;
  std::string output_;
};

// PrintUIEntry's arguments: switches, switches with a value, and free words.
struct PrintUIArgs {
  std::set<std::string> switches;
  std::map<std::string, std::string> values;
  std::vector<std::string> words;

  bool Has(const std::string& s) const { return switches.count(s) > 0; }
  std::optional<std::string> Value(const std::string& s) const {
    auto it = values.find(s);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

std::optional<PrintUIArgs> ParsePrintUI(const std::vector<std::string>& args) {
  static const std::set<std::string> withValue{"/b", "/n", "/m", "/r", "/f", "/a"};
  PrintUIArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (withValue.count(a)) {
      if (i + 1 >= args.size()) return std::nullopt;
      out.values[a] = args[++i];
    } else if (!a.empty() && a[0] == '/') {
      out.switches.insert(a);
    } else {
      out.words.push_back(a);
    }
  }
  return out;
}

// An option value as lpadmin -o parses it: quoted, so blanks stay inside.
std::string OptionValue(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool IsURI(const std::string& s) {
  auto colon = s.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  return std::all_of(s.begin(), s.begin() + static_cast<long>(colon),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

Result<std::string> QueueOf(const std::string& windowsName);

// Whether an http:// port is the client's own IPP listener: a loopback
// address and the listener's port path, "/ipp/<server>/<install name>/printers/<name>".
bool IsListenerPort(const std::string& port) {
  static const RE2 pattern(R"(^(?i:http)://(?:localhost|127\.0\.0\.1|\[::1\])(?::[0-9]+)?/ipp/[^/?#]+/[^/?#]+/printers/[^/?#]+$)");
  return RE2::FullMatch(port, pattern);
}

// The device URI without the options CUPS's ipp back end reads from its query.
std::string WithoutOptions(const std::string& uri) { return uri.substr(0, uri.find('?')); }

constexpr int kPrinterTimeoutMs = 30000;

// lpadmin's model arguments for a driver that names a model CUPS knows.
// "everywhere" of an IPP printer goes as the PPD made here: for that model
// the scheduler makes the PPD on a thread of its own that outlives the
// request's answer and changes the queue without a guard, so a queue deleted
// before that thread ends is written after it was freed (CUPS 2.4). A PPD
// sent with the request is in place when the answer comes.
Result<std::vector<std::string>> ModelArgs(Session& s, const std::string& driver, const std::string& deviceURI,
                                           TempFile& made) {
  const std::string lower = Lower(deviceURI);
  if (driver != "everywhere" || (lower.rfind("ipp://", 0) != 0 && lower.rfind("ipps://", 0) != 0))
    return std::vector<std::string>{"-m", driver};
  auto ppd = MakeEverywherePPD(WithoutOptions(deviceURI), s.LeftMs(kPrinterTimeoutMs));
  if (ppd.err) return ppd.err;
  made.path = ppd.value;
  return std::vector<std::string>{"-P", made.path};
}

class PrintUI {
 public:
  PrintUI(Session& s, const std::string& stateDir) : s_(s), stateDir_(stateDir) {}

  Result<Outcome> Run(const std::vector<std::string>& args) {
    if (args.empty() || Lower(args[0]) != "printui.dll,printuientry")
      return s_.Refuse("rundll32: only printui.dll,PrintUIEntry is available");
    auto parsed = ParsePrintUI({args.begin() + 1, args.end()});
    if (!parsed) return s_.Refuse("PrintUIEntry: an option lacks its value");
    const PrintUIArgs& a = *parsed;
    auto name = a.Value("/n");
    if (a.Has("/if")) {
      auto base = a.Value("/b"), driver = a.Value("/m"), port = a.Value("/r");
      if (!base || !driver || !port) return s_.Refuse("PrintUIEntry /if needs /b, /m and /r");
      return InstallQueue(*base, *driver, *port);
    }
    if (a.Has("/ia")) {
      auto driver = a.Value("/m"), file = a.Value("/f");
      if (!driver || !file) return s_.Refuse("PrintUIEntry /ia needs /m and /f");
      return InstallDriver(*driver, *file);
    }
    if (!name) return s_.Refuse("PrintUIEntry needs /n");
    if (a.Has("/in")) return Connect(*name);
    auto held = QueueOf(*name);
    if (held.err) return s_.Refuse(Sprintf("PrintUIEntry: %v", held.err));
    const std::string& queue = held.value;
    if (a.Has("/dl") || a.Has("/dn")) return s_.Done(s_.Exec("lpadmin", {"-x", queue}));
    if (a.Has("/Xs")) {
      if (a.words == std::vector<std::string>{"status", "purge"}) return s_.Done(s_.Exec("cancel", {"-a", queue}));
      std::map<std::string, std::string> set;
      for (size_t i = 0; i + 1 < a.words.size(); i += 2) set[a.words[i]] = a.words[i + 1];
      if (a.words.size() % 2 != 0 || set.size() != 2 || !set.count("PortName") || !set.count("DriverName"))
        return s_.Refuse("PrintUIEntry /Xs: only status purge, or PortName and DriverName together");
      return ChangeQueue(queue, set["DriverName"], set["PortName"]);
    }
    if (a.Has("/Sr")) {
      auto file = a.Value("/a");
      if (!file) return s_.Refuse("PrintUIEntry /Sr needs /a");
      return Restore(queue, *file);
    }
    if (a.Has("/y")) return SetUserDefault(queue);
    return s_.Refuse("PrintUIEntry: these options are not available here");
  }

 private:
  // Where CUPS delivers for a Windows port, and whether it is an IPP printer;
  // a refusal's message in place of the URI when there is none.
  struct Device {
    std::string uri;
    bool ipp = false;
    std::string refusal;
  };
  Device DeviceFor(const std::string& port) {
    if (IsURI(port)) {
      // CUPS names IPP over HTTP "ipp"; its "everywhere" model insists on it.
      const std::string lower = Lower(port);
      // The listener is sent IPP/1.0: CUPS's ipp back end then sends one
      // Print-Job with a Content-Length, which the listener streams to the
      // print server as it arrives, where Create-Job and a chunked
      // Send-Document of unknown length are spooled whole first.
      if (IsListenerPort(port)) return {"ipp://" + port.substr(7) + "?version=1.0", true, ""};
      if (lower.rfind("http://", 0) == 0) return {"ipp://" + port.substr(7), true, ""};
      if (lower.rfind("https://", 0) == 0) return {"ipps://" + port.substr(8), true, ""};
      return {port, false, ""};
    }
    if (auto sq = ws::SplitConnectionName(port)) return {"smb://" + sq->first + "/" + sq->second, false, ""};
    auto found = ws::FindPort(stateDir_, port);
    if (found.err) return {"", false, Sprintf("PrintUIEntry: the port table cannot be read: %v", found.err)};
    if (!found.value) return {"", false, Sprintf("PrintUIEntry: the port table has no port %s", port)};
    auto device = ws::DeviceURI(*found.value, stateDir_);
    if (device.err) return {"", false, Sprintf("PrintUIEntry: %v", device.err)};
    return {device.value, false, ""};
  }

  Result<Outcome> InstallQueue(const std::string& name, const std::string& driver, const std::string& port) {
    Device device = DeviceFor(port);
    if (!device.refusal.empty()) return s_.Refuse(device.refusal);
    auto queue = ws::QueueForPrinter(name);
    if (queue.err) return s_.Refuse(Sprintf("PrintUIEntry: no queue can be made for %q: %v", name, queue.err));
    std::vector<std::string> args{"-p", queue.value, "-D", name, "-v", device.uri};
    auto drivers = ws::ReadDrivers(stateDir_);
    if (drivers.err) return s_.Refuse(Sprintf("PrintUIEntry: the driver table cannot be read: %v", drivers.err));
    auto rec = std::find_if(drivers.value.begin(), drivers.value.end(),
                            [&](const ws::DriverRecord& d) { return d.name == driver; });
    TempFile made;
    if (rec == drivers.value.end()) {
      auto model = ModelArgs(s_, driver, device.uri, made);
      if (model.err) return s_.Refuse(Sprintf("PrintUIEntry: %v", model.err));
      args.insert(args.end(), model.value.begin(), model.value.end());
    } else if (!rec->ppd.empty()) {
      args.insert(args.end(), {"-P", rec->ppd});
    }
    args.insert(args.end(), {"-o", std::string(ws::kPortAttribute) + "-default=" + OptionValue(port), "-o",
                             std::string(ws::kDriverAttribute) + "-default=" + OptionValue(driver)});
    // A job the IPP printer refuses ends aborted, and the queue goes on with
    // the next one, where CUPS's default would stop the queue.
    if (device.ipp) args.insert(args.end(), {"-o", "printer-error-policy=abort-job"});
    args.push_back("-E");
    return s_.Done(s_.Exec("lpadmin", args));
  }

  // Sets what differs of an existing queue's device, model, recorded port and
  // driver, and the error policy of an IPP printer, with one
  // CUPS-Add-Modify-Printer on the queue, which keeps its jobs; a queue set
  // so already is left alone, so that a job it prints goes on undisturbed.
  Result<Outcome> ChangeQueue(const std::string& queue, const std::string& driver, const std::string& port) {
    Device device = DeviceFor(port);
    if (!device.refusal.empty()) return s_.Refuse(device.refusal);
    auto now = QueryQueue(queue);
    if (now.err) return s_.Refuse(Sprintf("PrintUIEntry: %v", now.err));
    auto drivers = ws::ReadDrivers(stateDir_);
    if (drivers.err) return s_.Refuse(Sprintf("PrintUIEntry: the driver table cannot be read: %v", drivers.err));
    auto rec = std::find_if(drivers.value.begin(), drivers.value.end(),
                            [&](const ws::DriverRecord& d) { return d.name == driver; });
    std::vector<std::string> args{"-p", queue};
    if (device.uri != now.value.deviceURI) args.insert(args.end(), {"-v", device.uri});
    TempFile made;
    if (rec == drivers.value.end()) {
      if (now.value.driver != driver) {
        auto model = ModelArgs(s_, driver, device.uri, made);
        if (model.err) return s_.Refuse(Sprintf("PrintUIEntry: %v", model.err));
        args.insert(args.end(), model.value.begin(), model.value.end());
      }
    } else if (!rec->ppd.empty()) {
      auto wanted = ReadPPD(rec->ppd);
      if (wanted.err) return s_.Refuse(Sprintf("PrintUIEntry: %v", wanted.err));
      if (!now.value.ppd || *now.value.ppd != wanted.value) args.insert(args.end(), {"-P", rec->ppd});
    } else if (now.value.ppd) {
      args.insert(args.end(), {"-m", "raw"});
    }
    if (now.value.port != port)
      args.insert(args.end(), {"-o", std::string(ws::kPortAttribute) + "-default=" + OptionValue(port)});
    if (now.value.driver != driver)
      args.insert(args.end(), {"-o", std::string(ws::kDriverAttribute) + "-default=" + OptionValue(driver)});
    if (device.ipp && now.value.errorPolicy != "abort-job")
      args.insert(args.end(), {"-o", "printer-error-policy=abort-job"});
    if (args.size() == 2) {
      s_.Say(Sprintf("PrintUIEntry: %s is set so already", queue));
      return s_.Done(0);
    }
    return s_.Done(s_.Exec("lpadmin", args));
  }

  Result<Outcome> Connect(const std::string& name) {
    auto sq = ws::SplitConnectionName(name);
    if (!sq) return s_.Refuse(Sprintf("PrintUIEntry: %q names no \\\\server\\queue", name));
    const std::string uri = "ipp://" + sq->first + "/printers/" + sq->second;
    auto queue = ws::QueueForPrinter(name);
    if (queue.err) return s_.Refuse(Sprintf("PrintUIEntry: no queue can be made for %q: %v", name, queue.err));
    return s_.Done(s_.Exec("lpadmin", {"-p", queue.value, "-D", name, "-v", uri, "-E"}));
  }

  // The user's own default destination, as lpoptions -d keeps it: in
  // $HOME/.cups/lpoptions. The scheduler's default, which needs an
  // administrator, stays as it is.
  Result<Outcome> SetUserDefault(const std::string& queue) {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    cups_dest_t* chosen = cupsGetDest(queue.c_str(), nullptr, count, dests);
    if (!chosen) {
      cupsFreeDests(count, dests);
      return s_.Refuse(Sprintf("PrintUIEntry: CUPS has no destination %s", queue));
    }
    for (int i = 0; i < count; ++i) dests[i].is_default = 0;
    chosen->is_default = 1;
    const int rc = cupsSetDests2(CUPS_HTTP_DEFAULT, count, dests);
    cupsFreeDests(count, dests);
    if (rc != 0) return s_.Refuse(Sprintf("The default printer cannot be saved: %s", std::strerror(errno)));
    return s_.Done(0);
  }

  Result<Outcome> InstallDriver(const std::string& driver, const std::string& file) {
    // The spooler is CUPS: its tools must be here before drivers count as installed.
    if (kit::osutils::LookPath("lpadmin").err) return s_.Done(Result<int64_t>(ErrCommandNotFound));
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return s_.Refuse(Sprintf("PrintUIEntry: no driver file %s", file));
    const std::string abs = fs::absolute(file, ec).lexically_normal().string();
    const std::string lower = Lower(abs);
    const std::string ppd = EndsWith(lower, ".ppd") || EndsWith(lower, ".ppd.gz") ? abs : "";
    kit::Error err = ws::UpdateDrivers(stateDir_, [&](std::vector<ws::DriverRecord>& table) {
      std::erase_if(table, [&](const ws::DriverRecord& d) { return d.name == driver; });
      table.push_back(ws::DriverRecord{driver, abs, ppd});
      return kit::Error();
    });
    if (err) return s_.Refuse(Sprintf("PrintUIEntry: %v", err));
    return s_.Done(0);
  }

  Result<Outcome> Restore(const std::string& queue, const std::string& file) {
    std::ifstream in(file);
    if (!in) return s_.Refuse(Sprintf("PrintUIEntry: cannot read %s: %s", file, std::strerror(errno)));
    std::vector<std::string> args{"-p", queue};
    std::string line;
    while (std::getline(in, line)) {
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#') continue;
      line = line.substr(start);
      if (line.find('=') == std::string::npos || line[0] == '=')
        return s_.Refuse("The settings file is not valid: " + line);
      args.insert(args.end(), {"-o", line});
    }
    if (args.size() == 2) return s_.Refuse("The settings file holds no settings.");
    return s_.Done(s_.Exec("lpadmin", args));
  }

  Session& s_;
  const std::string& stateDir_;
};

// The CUPS queue that holds a Windows name; the name's own queue name when
// none does, so that the CUPS tool reports it. An error when the scheduler
// cannot be asked.
Result<std::string> QueueOf(const std::string& windowsName) {
  auto held = ws::FindLocalQueue(windowsName);
  if (held.err) return held.err;
  if (!held.value.empty()) return held.value;
  return ws::QueueName(windowsName);
}

Result<Outcome> Script(Session& s, const std::vector<std::string>& args) {
  if (args.empty()) return s.Refuse("cscript: no script given");
  std::error_code ec;
  if (!fs::is_regular_file(args[0], ec))
    return s.Refuse(Sprintf("Input Error: Can not find script file \"%s\".", args[0]));
  if (ToolName(args[0]) != "prncnfg.vbs") return s.Refuse("cscript: only prncnfg.vbs is available");
  if (args.size() != 5 || args[1] != "-t" || args[2] != "-p" || args[4] != "+rawonly")
    return s.Refuse("prncnfg.vbs: only -t -p <printer> +rawonly is available");
  auto queue = QueueOf(args[3]);
  if (queue.err) return s.Refuse(Sprintf("prncnfg.vbs: %v", queue.err));
  return s.Done(s.Exec("lpadmin", {"-p", queue.value, "-o", std::string(ws::kRawOnlyAttribute) + "-default=true"}));
}

}  // namespace

CupsToolLauncher::CupsToolLauncher(std::string stateDir)
    : isAdmin([] { return ::geteuid() == 0; }), stateDir_(std::move(stateDir)) {}

kit::Result<Outcome> CupsToolLauncher::Launch(const Invocation& inv) {
  Session s(inv);
  const std::string tool = ToolName(inv.program);
  if (tool == "rundll32") {
    // rundll32 itself is always there; PrintUIEntry needs CUPS's tools.
    if (kit::osutils::LookPath("lpadmin").err) return s.Done(Result<int64_t>(ErrCommandNotFound));
    return PrintUI(s, stateDir_).Run(inv.args);
  }
  if (tool == "cscript") {
    if (kit::osutils::LookPath("lpadmin").err) return s.Done(Result<int64_t>(ErrCommandNotFound));
    return Script(s, inv.args);
  }
  if (tool == "net") {
    if (inv.args != std::vector<std::string>{"session"}) return s.Refuse("net: only \"net session\" is available");
    if (isAdmin && isAdmin()) {
      s.Say("There are no entries in the list.");
      return s.Done(0);
    }
    s.Say("System error 5 has occurred.\n\nAccess is denied.");
    return s.Done(2);
  }
  return s.Done(s.Exec(inv.program, inv.args));
}

}  // namespace printerupdater::utils::standin

namespace printerupdater::utils {

Launcher& DefaultLauncher() {
  static standin::CupsToolLauncher launcher(kit::print::winprint::standin::SpoolerDir());
  return launcher;
}

}  // namespace printerupdater::utils
