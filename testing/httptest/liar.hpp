// A lying HTTP peer on loopback: every request gets an answer whose framing
// lies (a huge Content-Length) or whose body never ends, for tests that a
// client reads answers through a cap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/result.hpp"

namespace testing::httptest {

enum class Lie {
  HugeLength,      // Content-Length: 999999999999999999, then body bytes for as long as the client reads
  GiantLength,     // a Content-Length of 30 digits
  LengthOverCap,   // Content-Length: 1000000000 with the bytes behind it
  EndlessClose,    // no length: the body runs until the client closes
  EndlessChunked,  // chunked, with chunks that never end
};

class LyingServer {
 public:
  // status is the answer's status code; body bytes are '[' (never valid JSON).
  static kit::Result<std::unique_ptr<LyingServer>> Start(Lie lie, int status = 200);
  ~LyingServer();
  LyingServer(const LyingServer&) = delete;
  LyingServer& operator=(const LyingServer&) = delete;

  int Port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests answered so far (their request lines, "GET /printers HTTP/1.1").
  std::vector<std::string> Requests() const;
  // Body bytes sent in all so far.
  int64_t BytesSent() const { return sent_.load(); }

 private:
  LyingServer(int fd, int port, Lie lie, int status) : fd_(fd), port_(port), lie_(lie), status_(status) {}
  void AcceptLoop();
  void Serve(int conn);

  int fd_;
  int port_;
  Lie lie_;
  int status_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

}  // namespace testing::httptest
