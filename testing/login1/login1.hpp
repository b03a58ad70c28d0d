// A fake systemd-logind for tests: a private system bus (a dbus-daemon of its
// own on a socket in a temporary folder) on which org.freedesktop.login1
// answers ListSessions and the properties of its session and user objects
// from a table the test sets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/result.hpp"

namespace testing::login1 {

struct Session {
  std::string id;  // "2", "c1"
  uint32_t uid = 0;
  std::string user;
  std::string seat;  // "" for none
  std::string type = "x11";
  std::string klass = "user";
  std::string state = "active";  // "online", "active", "closing"
  bool active = true;
  bool remote = false;
  std::string remoteHost;
  std::string display;
  std::string tty;
  std::string service = "login";
  uint32_t leader = 0;
};

struct User {
  uint32_t uid = 0;
  std::string name;
  std::string runtimePath;
};

class FakeLogind {
 public:
  // Starts the bus; with serve false no logind takes its name (a bus without logind).
  static kit::Result<std::unique_ptr<FakeLogind>> Start(bool serve = true);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // The bus's address, for DBUS_SYSTEM_BUS_ADDRESS or an option.
  const std::string& BusAddress() const;
  // Replaces what logind knows.
  void Set(std::vector<Session> sessions, std::vector<User> users);

  struct Impl;

 private:
  explicit FakeLogind(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing::login1
