// The test helper program (helper_main.cpp) as the stand-in tests use it:
// its command line, its report, and the FIFO that lets it exit.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.hpp"
#include "kit/osutils/testdir_test.hpp"
#include "kit/osutils/win/cmdline.hpp"

namespace kit::osutils::standin {

// What the helper wrote about itself.
struct Report {
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> env;
  std::vector<std::string> args, fds, groups;
};

inline Report ReadReport(const std::string& path) {
  Report r;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("env:", 0) == 0) {
      auto eq = line.find('=');
      r.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
    } else if (line.rfind("arg=", 0) == 0) {
      r.args.push_back(line.substr(4));
    } else if (line.rfind("fd=", 0) == 0) {
      r.fds.push_back(line.substr(3));
    } else if (line.rfind("group=", 0) == 0) {
      r.groups.push_back(line.substr(6));
    } else if (auto eq = line.find('='); eq != std::string::npos) {
      r.fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return r;
}

// A running helper: its report once written, and the FIFO that lets it exit.
struct Helper {
  std::string report, release;
  explicit Helper(const TestDir& dir) : report(dir / "report.txt"), release(dir / "release") {
    ::mkfifo(release.c_str(), 0666);
    ::chmod(release.c_str(), 0666);
  }
  std::string CommandLine(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{build_paths::kStandinHelper, report, release};
    args.insert(args.end(), extra.begin(), extra.end());
    return win::ComposeCommandLine(args);
  }
  // Waits (bounded) until the helper is parked on the FIFO, having written its report.
  int Parked() const {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end;) {
      int fd = ::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }
};

}  // namespace kit::osutils::standin
