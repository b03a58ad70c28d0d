// A program under test as a child process whose output can be waited for
// while it runs: standard output and standard error are read into one text.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/error.hpp"

namespace testing::desktop {

class Child {
 public:
  // Starts program with args and the whole environment env ("NAME=value").
  Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env);
  // Kills the child when it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const kit::Error& StartError() const { return err_; }
  pid_t Pid() const { return pid_; }
  // Waits up to limit until the output holds text. The limits only bound a hang:
  // WebKitGTK takes tens of seconds to show a page on a loaded machine.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(90));
  // Waits up to limit for the end: the exit code, or 128 + the signal; nullopt when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(90));
  std::string Output() const;

  // This process's environment with the given entries replaced or added
  // ("NAME=value") and the named ones ("NAME") removed.
  static std::vector<std::string> Environment(const std::vector<std::string>& changes);

 private:
  kit::Error err_;
  pid_t pid_ = -1;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool ended_ = false;
  int status_ = 0;
  std::jthread reader_;
};

}  // namespace testing::desktop
