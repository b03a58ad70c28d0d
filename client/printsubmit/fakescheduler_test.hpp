// A scheduler on loopback for tests of the calls to the local CUPS scheduler:
// it reads each IPP request over HTTP and answers every Get-Jobs with one job,
// at once or a byte at a time, or not at all.
#pragma once

#include <cups/cups.h>
#include <cups/ipp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace printsubmit_test {

class FakeScheduler {
 public:
  enum class Pace {
    Whole,        // the answer at once
    Trickle,      // a byte at a time, headers first
    TrickleBody,  // the headers at once, the IPP body a byte at a time
    Silent,       // reads the request and never answers
  };

  FakeScheduler(Pace pace, std::string jobUUID, int jobState, std::chrono::milliseconds perByte)
      : pace_(pace), uuid_(std::move(jobUUID)), state_(jobState), perByte_(perByte) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeScheduler() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  int Port() const { return port_; }
  // Requests read whole, and connections the client has closed.
  int Requests() const { return requests_; }
  int Accepted() const { return accepted_; }
  int ClosedByClient() const { return closedByClient_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Waits for readable data; false when stopping.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // True when the client has closed its side (or reset the connection).
  bool clientGone(int fd) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  void serve(int fd) {
    std::string in;
    for (;;) {
      // One request: the headers, a 100 Continue when asked for, the body.
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!readable(fd) || !readMore(fd, in)) return closed(fd);
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t length = 0;
      for (std::string key : {"Content-Length: ", "content-length: "}) {
        if (auto at = head.find(key); at != std::string::npos) length = std::strtoul(head.c_str() + at + key.size(), nullptr, 10);
      }
      if (head.find("100-continue") != std::string::npos && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        return closed(fd);
      while (in.size() < length) {
        if (!readable(fd) || !readMore(fd, in)) return closed(fd);
      }
      in.erase(0, length);
      ++requests_;
      if (pace_ == Pace::Silent) {
        while (!stop_ && !clientGone(fd)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return closed(fd);
      }
      std::string body = answerBody();
      std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n";
      bool sent = pace_ == Pace::Whole         ? sendAll(fd, headers + body)
                  : pace_ == Pace::TrickleBody ? sendAll(fd, headers) && trickle(fd, body)
                                               : trickle(fd, headers + body);
      if (!sent) return closed(fd);
    }
  }

  void closed(int fd) {
    if (clientGone(fd)) ++closedByClient_;
  }

  bool readMore(int fd, std::string& in) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }

  bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  bool trickle(int fd, const std::string& s) {
    for (char c : s) {
      if (stop_ || clientGone(fd) || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
      std::this_thread::sleep_for(perByte_);
    }
    return true;
  }

  // A successful Get-Jobs answer naming one job.
  std::string answerBody() const {
    ipp_t* ipp = ippNew();
    ippSetVersion(ipp, 2, 0);
    ippSetStatusCode(ipp, IPP_STATUS_OK);
    ippSetRequestId(ipp, 1);
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
    ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 7);
    ippAddString(ipp, IPP_TAG_JOB, IPP_TAG_URI, "job-uuid", nullptr, uuid_.c_str());
    ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", state_);
    std::string out;
    ippWriteIO(
        &out,
        [](void* dst, ipp_uchar_t* buf, size_t n) -> ssize_t {
          static_cast<std::string*>(dst)->append(reinterpret_cast<char*>(buf), n);
          return static_cast<ssize_t>(n);
        },
        1, nullptr, ipp);
    ippDelete(ipp);
    return out;
  }

  Pace pace_;
  std::string uuid_;
  int state_;
  std::chrono::milliseconds perByte_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0}, accepted_{0}, closedByClient_{0};
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Points libcups of this process at a scheduler (CUPS_SERVER), and back when it ends.
class SchedulerAt {
 public:
  explicit SchedulerAt(int port) {
    if (const char* was = std::getenv("CUPS_SERVER")) before_ = was;
    ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    cupsSetServer(nullptr);  // this thread reads the variable again
  }
  ~SchedulerAt() {
    if (before_) {
      ::setenv("CUPS_SERVER", before_->c_str(), 1);
    } else {
      ::unsetenv("CUPS_SERVER");
    }
    cupsSetServer(nullptr);
  }

 private:
  std::optional<std::string> before_;
};

}  // namespace printsubmit_test
