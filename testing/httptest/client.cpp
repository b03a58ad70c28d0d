/*
 * Runs curl as a child process and speaks HTTP/1.1 over a bare socket. RunCurl starts the child
 * with three pipes and moves stdin, stdout and stderr in one poll loop, so no stream can block
 * another. RawConn sends bytes as given and reads through buf_: Fill appends whatever one recv
 * delivers, while ReadLine and ReadExactly take from the front and leave the surplus for the next
 * call. ReadResponse builds on those two, so several responses on one connection can be read in
 * turn.
 */
#include "testing/httptest/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing::httptest {

namespace {

// Clamps a duration to what poll accepts. A past deadline gives 0 rather than a negative value,
// which poll would take as wait forever, and the upper bound keeps the cast within int. Fractions
// are cut: 900 microseconds become 0.
int PollMs(kit::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(ms, 1 << 30)));
}

}  // namespace

CurlResult RunCurl(const std::vector<std::string>& args, std::string_view stdinData, kit::Duration timeout) {
  CurlResult result;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child, except for the copies that dup2 makes on
  // 0, 1 and 2. If curl inherited the write end of its own stdin, it would never see EOF there.
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  // posix_spawn rather than fork: a forked child of a threaded process can
  // deadlock inside sanitizer runtimes before it reaches exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("curl"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    result.err = std::strerror(rc);
    return result;
  }
  // The parent drops the child's ends. While it held a write end of stdout or stderr, the reads
  // below would never reach EOF.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // With a blocking write, input larger than the pipe could stall here while curl itself waits for
  // its output to be read.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t fed = 0;
  if (stdinData.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  auto deadline = kit::Clock::now() + timeout;
  bool outOpen = true, errOpen = true;
  // The loop ends when both output streams reach EOF; stdin need not have been fully consumed by
  // then.
  while (outOpen || errOpen) {
    pollfd fds[3];
    int nfds = 0;
    if (outOpen) fds[nfds++] = {out[0], POLLIN, 0};
    if (errOpen) fds[nfds++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[nfds++] = {in[1], POLLOUT, 0};
    int left = PollMs(deadline - kit::Clock::now());
    // Less than a millisecond left counts as expired. Output gathered before the kill stays in the
    // result.
    if (left == 0 || poll(fds, static_cast<nfds_t>(nfds), left) == 0) {
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < nfds; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        ssize_t n = write(in[1], stdinData.data() + fed, stdinData.size() - fed);
        if (n > 0) fed += static_cast<size_t>(n);
        // A failed write, such as EPIPE when curl has stopped reading, counts as all fed: stdin is
        // closed and the output is still collected.
        if (n < 0 && errno != EAGAIN) fed = stdinData.size();
        if (fed >= stdinData.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[16 * 1024];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      std::string& dst = fds[i].fd == out[0] ? result.out : result.err;
      if (n > 0) {
        dst.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (fds[i].fd == out[0] ? outOpen : errOpen) = false;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, as after the timeout, has no exit code and gives -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

kit::Result<std::unique_ptr<RawConn>> RawConn::Dial(int port, kit::Duration timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kit::ErrnoError(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    return kit::ErrnoError(e);
  }
  int one = 1;
  // Turns off Nagle's algorithm, so small consecutive sends are not held back waiting for an
  // acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<RawConn>(new RawConn(fd, timeout));
}

RawConn::~RawConn() { close(fd_); }

kit::Error RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    // A peer that has closed yields EPIPE here instead of a SIGPIPE that would end the test
    // process. A short send continues with the remainder.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kit::ErrnoError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Does one poll and at most one recv, so success means at least one new byte, not a complete line
// or body. ClosedWithin compares the timeout text, so the two must stay the same.
kit::Error RawConn::Fill(kit::Duration wait) {
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, PollMs(wait));
  if (r == 0) return kit::Error::New("i/o timeout");
  if (r < 0) return kit::ErrnoError(errno);
  char buf[16 * 1024];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n == 0) return kit::ErrEOF;
  if (n < 0) return kit::ErrnoError(errno);
  buf_.append(buf, static_cast<size_t>(n));
  return {};
}

kit::Result<std::string> RawConn::ReadLine() {
  for (;;) {
    // Searches the whole buffer each time, because CR and LF may arrive in separate reads.
    size_t eol = buf_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      return line;
    }
    if (auto err = Fill(timeout_)) return err;
  }
}

kit::Error RawConn::ReadExactly(size_t n, std::string& out) {
  while (buf_.size() < n) {
    // The close came before n bytes did, so a truncated body is told apart from an orderly end.
    // The bytes received stay in buf_.
    if (auto err = Fill(timeout_)) return err.Is(kit::ErrEOF) ? kit::ErrUnexpectedEOF : err;
  }
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return {};
}

kit::Result<RawResponse> RawConn::ReadResponse(bool headOnly) {
  RawResponse resp;
  auto line = ReadLine();
  if (line.err) return line.err;
  resp.statusLine = line.value;
  // Twelve characters are "HTTP/1.1 " (9) plus a three-digit code: "HTTP/1.1 204 No Content" gives
  // "204" from offset 9.
  if (resp.statusLine.size() < 12) return kit::Errorf("malformed status line %q", resp.statusLine);
  resp.status = std::atoi(resp.statusLine.substr(9, 3).c_str());
  for (;;) {
    auto h = ReadLine();
    if (h.err) return h.err;
    if (h.value.empty()) break;
    size_t colon = h.value.find(':');
    if (colon == std::string::npos) return kit::Errorf("malformed header line %q", h.value);
    std::string value = h.value.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    resp.header.Add(h.value.substr(0, colon), value);
  }
  // These answers end at the header whatever it announces. Tested before the framing, since a HEAD
  // answer may carry a Content-Length whose bytes never come.
  bool noBody = headOnly || resp.status / 100 == 1 || resp.status == 204 || resp.status == 304;
  if (noBody) return resp;
  if (kit::httpserver::HeaderHasToken(resp.header, "Transfer-Encoding", "chunked")) {
    resp.chunked = true;
    for (;;) {
      auto sizeLine = ReadLine();
      if (sizeLine.err) return sizeLine.err;
      // Sizes are hexadecimal, so "1a" means 26 bytes. Parsing stops at the first other character,
      // which skips a chunk extension after ';'.
      size_t size = std::stoul(sizeLine.value, nullptr, 16);
      if (size == 0) {
        // Trailers end with an empty line.
        for (;;) {
          auto t = ReadLine();
          if (t.err) return t.err;
          if (t.value.empty()) break;
        }
        return resp;
      }
      if (auto err = ReadExactly(size, resp.body)) return err;
      std::string crlf;
      // Takes the CRLF behind the chunk data; otherwise the next ReadLine would return an empty
      // line instead of a size.
      if (auto err = ReadExactly(2, crlf)) return err;
    }
  }
  if (resp.header.Has("Content-Length")) {
    size_t n = std::stoul(resp.header.Get("Content-Length"));
    if (auto err = ReadExactly(n, resp.body)) return err;
    return resp;
  }
  auto rest = ReadUntilClose();
  if (rest.err) return rest.err;
  resp.body = rest.value;
  return resp;
}

kit::Result<std::string> RawConn::ReadUntilClose() {
  for (;;) {
    auto err = Fill(timeout_);
    if (err.Is(kit::ErrEOF)) break;
    // On a timeout or other failure the bytes read so far are returned along with the error.
    if (err) return {std::move(buf_), err};
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

kit::Result<std::string> RawConn::ReadFor(kit::Duration wait) {
  auto deadline = kit::Clock::now() + wait;
  while (kit::Clock::now() < deadline) {
    // Each round gets only the time that remains, so a steady trickle cannot prolong the wait. A
    // close or error just ends the collecting and is not reported.
    auto err = Fill(deadline - kit::Clock::now());
    if (err) break;
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

bool RawConn::ClosedWithin(kit::Duration wait) {
  auto err = Fill(wait);
  // A reset counts as closed, a timeout does not. Bytes that arrive give false and stay in buf_
  // for the next read.
  return err.Is(kit::ErrEOF) || (err && err.Text() != "i/o timeout");
}

void RawConn::CloseWrite() { shutdown(fd_, SHUT_WR); }

}  // namespace testing::httptest
