/*
 * Listens on a loopback port and answers each connection with a misleading header followed by an
 * unending stream of body blocks. One acceptor thread starts a thread per connection, which reads
 * a request head, records its first line and then sends until the client goes away or stop_ is
 * set. The mutex guards the request list and the thread list; stop_ and sent_ are atomics, so they
 * are read without it.
 */
#include "testing/httptest/liar.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"

namespace testing::httptest {

namespace {

// Waits until fd is ready for events or stop is set; false on stop or error.
bool WaitFor(int fd, short events, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, events, 0};
    // Polls in 50 ms slices, so a waiting thread notices stop soon without needing a descriptor to
    // wake it.
    int rc = ::poll(&p, 1, 50);
    if (rc > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0 || (p.revents & events);
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

bool SendAll(int fd, std::string_view data, const std::atomic<bool>& stop) {
  while (!data.empty()) {
    if (!WaitFor(fd, POLLOUT, stop)) return false;
    // Writable means room for some bytes, not for all of data; a blocking send could hang on a
    // client that stops reading and never look at stop again.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

kit::Result<std::unique_ptr<LyingServer>> LyingServer::Start(Lie lie, int status) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kit::ErrnoError(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so bind picks a free one and getsockname reads back which.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return kit::ErrnoError(e);
  }
  std::unique_ptr<LyingServer> s(new LyingServer(fd, ntohs(addr.sin_port), lie, status));
  s->acceptor_ = std::jthread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

LyingServer::~LyingServer() {
  stop_ = true;
  // Assigning an empty jthread joins the acceptor. It must end first, so that no connection thread
  // is added after the list is taken below.
  acceptor_ = {};
  std::vector<std::jthread> conns;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out under the lock but joined without it: Serve locks mu_ to record
    // its request, and joining while holding it could deadlock.
    conns.swap(conns_);
  }
  conns.clear();
  ::close(fd_);
}

std::vector<std::string> LyingServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void LyingServer::AcceptLoop() {
  while (WaitFor(fd_, POLLIN, stop_)) {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, conn] {
      Serve(conn);
      ::close(conn);
    });
  }
}

void LyingServer::Serve(int conn) {
  // Every request on the connection gets the lie; the first one never ends anyway.
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!WaitFor(conn, POLLIN, stop_)) return;
    ssize_t n = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head.substr(0, head.find("\r\n")));
  }
  std::string answer = kit::Sprintf("HTTP/1.1 %d Lie\r\nContent-Type: application/json\r\n", status_);
  switch (lie_) {
    case Lie::HugeLength:
      answer += "Content-Length: 999999999999999999\r\n";
      break;
    case Lie::GiantLength:
      // Thirty digits exceed a 64-bit integer, while the 18 digits of HugeLength still fit.
      answer += "Content-Length: 999999999999999999999999999999\r\n";
      break;
    case Lie::LengthOverCap:
      answer += "Content-Length: 1000000000\r\n";
      break;
    case Lie::EndlessClose:
      answer += "Connection: close\r\n";
      break;
    case Lie::EndlessChunked:
      answer += "Transfer-Encoding: chunked\r\n";
      break;
  }
  answer += "\r\n";
  if (!SendAll(conn, answer, stop_)) return;
  std::string block(64 * 1024, '[');
  // Frames the block as one chunk: 65536 bytes give the size line "10000". The terminating zero
  // chunk is never sent.
  if (lie_ == Lie::EndlessChunked) block = kit::Sprintf("%x\r\n", block.size()) + block + "\r\n";
  // Drains what the client still sends (a document) so that it is never stuck writing.
  while (!stop_.load()) {
    while (::recv(conn, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    if (!SendAll(conn, block, stop_)) return;
    // Counts a block once it has gone out whole, chunk framing included; a partly sent block is
    // not counted.
    sent_ += static_cast<int64_t>(block.size());
  }
}

}  // namespace testing::httptest
