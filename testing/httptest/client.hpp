// Test clients: the curl program run as a child process, and a raw TCP
// connection for checks of the exact bytes on the wire.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/context.hpp"
#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/base/result.hpp"
#include "kit/httpserver/header.hpp"

namespace testing::httptest {

struct CurlResult {
  int exitCode = -1;  // curl's exit code; -1 when it could not be run
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs "curl" with args (add "-sS" and the URL yourself), feeding stdinData to
// its standard input; it is killed after timeout.
CurlResult RunCurl(const std::vector<std::string>& args, std::string_view stdinData = {},
                   kit::Duration timeout = std::chrono::seconds(30));

// One response as read off the wire.
struct RawResponse {
  int status = 0;
  std::string statusLine;  // "HTTP/1.1 200 OK"
  kit::httpserver::Header header;
  std::string body;  // de-chunked when chunked
  bool chunked = false;
};

// A plain TCP connection to a loopback port. Every read waits at most timeout.
class RawConn {
 public:
  static kit::Result<std::unique_ptr<RawConn>> Dial(int port, kit::Duration timeout = std::chrono::seconds(10));
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  kit::Error Send(std::string_view data);
  // Reads one response (body by Content-Length, chunked framing, or up to the
  // close); headOnly for the answer to a HEAD request.
  kit::Result<RawResponse> ReadResponse(bool headOnly = false);
  // Reads until the server closes the connection.
  kit::Result<std::string> ReadUntilClose();
  // Reads what arrives within wait (may be empty).
  kit::Result<std::string> ReadFor(kit::Duration wait);
  // True when the server closed the connection within wait (and no bytes came).
  bool ClosedWithin(kit::Duration wait);
  // Ends the sending side (the server then reads EOF).
  void CloseWrite();
  int Fd() const { return fd_; }

 private:
  RawConn(int fd, kit::Duration timeout) : fd_(fd), timeout_(timeout) {}
  // Appends what one read gives to buf_; ErrEOF at the close.
  kit::Error Fill(kit::Duration wait);
  kit::Result<std::string> ReadLine();
  kit::Error ReadExactly(size_t n, std::string& out);

  int fd_;
  kit::Duration timeout_;
  std::string buf_;
};

}  // namespace testing::httptest
