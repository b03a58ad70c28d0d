// Whether the remote side's address on the nominated pair still takes
// datagrams: a STUN binding request to it from a connected socket of our
// own, which the remote host answers with "port unreachable" once the
// process that held the port is gone. The stack's own sockets are not
// connected, so the kernel keeps that answer from them; over UDP the stack
// itself notices a killed remote side only when its consent checks run out.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace cloud::peer::internal {

// Where probes go: a direct UDP address of the remote side's socket.
struct ProbeTarget {
  std::string ip;
  unsigned port = 0;
  bool operator==(const ProbeTarget&) const = default;
};

// One probe in flight; its socket closes with it.
class RefusalProbe {
 public:
  // Null when no socket could be made or the request not sent.
  static std::unique_ptr<RefusalProbe> Send(const ProbeTarget& to);
  ~RefusalProbe();
  RefusalProbe(const RefusalProbe&) = delete;
  RefusalProbe& operator=(const RefusalProbe&) = delete;

  enum class Heard { Nothing, Answered, Refused };
  // What has come back so far; does not wait. Refused stays refused.
  Heard Poll();
  std::chrono::steady_clock::time_point SentAt() const { return sentAt_; }

 private:
  explicit RefusalProbe(GSocket* s) : socket_(s), sentAt_(std::chrono::steady_clock::now()) {}
  GSocket* socket_;
  std::chrono::steady_clock::time_point sentAt_;
  Heard heard_ = Heard::Nothing;
};

}  // namespace cloud::peer::internal
