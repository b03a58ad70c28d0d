/*
 * Answers the commands "tasklist" and "taskkill" from /proc and with signals, in the text form of
 * the Windows tools, and passes other names on to command::RunCommand. Both tools start from
 * ListProcesses, which takes a fresh snapshot on each call. They report trouble through the exit
 * code and output of the result, not as an error.
 */
#include "usercontextservice/webview/standin/tasktools.hpp"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace usercontextservice::webview::standin {
namespace {

std::string Lower(std::string s) {
  // Takes unsigned char because std::tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string AccountName(uint32_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  // Without a matching account, or when the lookup fails, the number itself serves as the name.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::to_string(uid);
  return found->pw_name;
}

// Returns false when the process is gone or its stat line cannot be used; a process may end
// between the directory listing and this read. The owner is taken from the process's folder.
bool ReadEntry(const std::string& dir, ProcessEntry& e) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  e.uid = st.st_uid;
  std::ifstream in(dir + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
  size_t close = line.rfind(')');
  // In "7 (a) S 1" the last parenthesis is at 4, the state at 6 and the parent's ID at 8. Lines
  // too short for that are refused before they are indexed.
  if (close == std::string::npos || close + 4 > line.size()) return false;
  e.state = line[close + 2];
  e.ppid = static_cast<uint32_t>(std::strtoul(line.c_str() + close + 4, nullptr, 10));
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
  // The link cannot be read for kernel threads or, without the rights, for other users' processes.
  // The name in parentheses then stands in, which Linux cuts to 15 characters for ordinary
  // processes.
  if (!ec) {
    e.image = exe.filename().string();
    const std::string deleted = " (deleted)";
    // Linux adds this ending to the link once the program file has been removed, as in an update;
    // without the cut such a process would not match its name.
    if (e.image.ends_with(deleted)) e.image.resize(e.image.size() - deleted.size());
  } else {
    size_t open = line.find('(');
    e.image = open == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
  }
  return true;
}

command::CmdResult Result(const std::string& name, const std::vector<std::string>& args, std::string output,
                          int64_t code) {
  command::CmdResult r;
  r.Path = name;
  r.Args.push_back(name);
  r.Args.insert(r.Args.end(), args.begin(), args.end());
  r.Output = std::move(output);
  r.ExitCode = code;
  return r;
}

struct Filter {
  std::string key;
  std::string value;
};

// A process must pass every "/fi" filter to be listed; with no filters all are.
command::CmdResult TaskList(const std::vector<std::string>& args) {
  std::vector<Filter> filters;
  for (size_t i = 0; i < args.size(); ++i) {
    if (Lower(args[i]) != "/fi" || i + 1 >= args.size()) {
      return Result("tasklist", args, "ERROR: Invalid argument/option - '" + args[i] + "'.\r\n", 1);
    }
    const std::string& f = args[++i];
    size_t sp1 = f.find(' ');
    // For "USERNAME eq DOM\\bob" the blanks are at 8 and 11, which gives the key "username", the
    // operator "eq" and the value "dom\\bob". Later blanks stay in the value.
    size_t sp2 = sp1 == std::string::npos ? sp1 : f.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || Lower(f.substr(sp1 + 1, sp2 - sp1 - 1)) != "eq") {
      return Result("tasklist", args, "ERROR: The search filter cannot be recognized.\r\n", 1);
    }
    filters.push_back({Lower(f.substr(0, sp1)), Lower(f.substr(sp2 + 1))});
  }
  std::string rows;
  for (const auto& p : ListProcesses()) {
    bool pass = true;
    for (const auto& f : filters) {
      if (f.key == "username") {
        std::string user = Lower(AccountName(p.uid));
        // Drops a domain before the last backslash: "dom\\bob" is compared as "bob".
        std::string want = f.value.substr(f.value.rfind('\\') == std::string::npos ? 0 : f.value.rfind('\\') + 1);
        pass = pass && user == want;
      } else if (f.key == "status") {
        // Zombie, dead, stopped and traced processes do not count as running; sleeping ones do. A
        // status value other than "running" selects those that are not.
        bool running = p.state != 'Z' && p.state != 'X' && p.state != 'T' && p.state != 't';
        pass = pass && (f.value == "running") == running;
      } else if (f.key == "imagename") {
        pass = pass && Lower(p.image) == f.value;
      } else {
        return Result("tasklist", args, "ERROR: The search filter cannot be recognized.\r\n", 1);
      }
    }
    if (!pass) continue;
    char row[128];
    // The name is cut or padded to 25 characters and the ID set to the right in 8, in line with
    // the heading. Even a ten-digit ID fits the buffer.
    std::snprintf(row, sizeof row, "%-25.25s %8u\r\n", p.image.c_str(), p.pid);
    rows += row;
  }
  // No match is still exit code 0, so a caller has to tell it from the text.
  if (rows.empty()) return Result("tasklist", args, std::string(NoTasksNotice) + "\r\n", 0);
  return Result("tasklist", args,
                "\r\nImage Name                     PID\r\n========================= ========\r\n" + rows, 0);
}

command::CmdResult TaskKill(const std::vector<std::string>& args) {
  std::string image;
  bool tree = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = Lower(args[i]);
    if (a == "/im" && i + 1 < args.size()) {
      image = Lower(args[++i]);
    } else if (a == "/t") {
      tree = true;
    } else if (a != "/f") {
      return Result("taskkill", args, "ERROR: Invalid argument/option - '" + args[i] + "'.\r\n", 1);
    }
  }
  auto procs = ListProcesses();
  uint32_t self = static_cast<uint32_t>(::getuid());
  std::set<uint32_t> targets;
  for (const auto& p : procs) {
    // Only processes of the calling user are matched by name, and the calling process is left out
    // of the match.
    if (p.uid == self && Lower(p.image) == image && p.pid != static_cast<uint32_t>(::getpid())) targets.insert(p.pid);
  }
  if (targets.empty()) return Result("taskkill", args, "ERROR: The process \"" + image + "\" not found.\r\n", 128);
  std::set<uint32_t> victims = targets;
  if (tree) {
    // Maps a parent's ID to its children, from the same snapshot as the targets.
    std::multimap<uint32_t, uint32_t> children;
    for (const auto& p : procs) children.emplace(p.ppid, p.pid);
    std::vector<uint32_t> todo(targets.begin(), targets.end());
    while (!todo.empty()) {
      uint32_t pid = todo.back();
      todo.pop_back();
      auto [b, e] = children.equal_range(pid);
      for (auto it = b; it != e; ++it) {
        // insert reports true only for an ID not seen before, so each process is followed once,
        // even when a target is also the child of another target.
        if (victims.insert(it->second).second) todo.push_back(it->second);
      }
    }
  }
  std::string out;
  for (uint32_t pid : victims) {
    // A process that has ended meanwhile, or that may not be signalled, just gets no line; the
    // exit code stays 0.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
      out += "SUCCESS: The process with PID " + std::to_string(pid) + " has been terminated.\r\n";
    }
  }
  return Result("taskkill", args, out, 0);
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* proc = ::opendir("/proc");
  // An unreadable /proc looks the same as having no processes.
  if (!proc) return out;
  while (dirent* d = ::readdir(proc)) {
    // Only names made of digits are processes; entries such as "self" are passed over.
    if (!std::all_of(d->d_name, d->d_name + std::strlen(d->d_name), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    ProcessEntry e;
    e.pid = static_cast<uint32_t>(std::strtoul(d->d_name, nullptr, 10));
    if (ReadEntry(std::string("/proc/") + d->d_name, e)) out.push_back(std::move(e));
  }
  ::closedir(proc);
  // readdir promises no order, so sorting makes the listing repeatable.
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

// The names are compared exactly, case included. The time limit applies only to commands that are
// really run.
kit::Result<command::CmdResult> RunTaskTool(const std::string& name, const std::vector<std::string>& args,
                                            std::optional<kit::Duration> limit) {
  if (name == "tasklist") return TaskList(args);
  if (name == "taskkill") return TaskKill(args);
  return command::RunCommand(name, args, limit);
}

}  // namespace usercontextservice::webview::standin
