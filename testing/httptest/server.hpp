// TestServer: a server on a free loopback port, serving on a task of its own
// until the test stops it.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "kit/base/error.hpp"
#include "kit/httpserver/server.hpp"
#include "testing/httptest/certs.hpp"

namespace testing::httptest {

class TestServer {
 public:
  // Plain HTTP on 127.0.0.1 and a free port; options.address, port and
  // handler are overridden by the arguments (other options are kept).
  explicit TestServer(kit::httpserver::Handler handler, kit::httpserver::ServerOptions options = {});
  // TLS with the given certificate.
  TestServer(kit::httpserver::Handler handler, const KeyPair& cert, kit::httpserver::ServerOptions options = {});
  // Closes at once when still running.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Set when the server could not listen; the server then serves nothing.
  const kit::Error& StartError() const { return startErr_; }
  // "http://127.0.0.1:port" or "https://127.0.0.1:port", without a trailing '/'.
  std::string URL() const;
  int Port() const { return server_->Port(); }
  kit::httpserver::Server& Server() { return *server_; }
  // The CA file contents a client needs for this server (TLS servers made by NewTLSServer).
  const std::string& CACertPem() const { return caPem_; }

  // Graceful shut-down within timeout; waits for the serving task.
  kit::Error Shutdown(kit::Duration timeout = std::chrono::seconds(5));
  // Shut-down at once; waits for the serving task.
  void Close();
  // What Serve returned (ErrServerClosed after a stop); empty while serving.
  kit::Error ServeError() const;

 private:
  friend std::unique_ptr<TestServer> NewTLSServer(kit::httpserver::Handler, kit::httpserver::ServerOptions);
  void Start(kit::httpserver::Handler handler, kit::httpserver::ServerOptions options);
  void JoinServe();

  bool tls_ = false;
  std::string caPem_;
  kit::Error startErr_;
  std::unique_ptr<kit::httpserver::Server> server_;
  mutable std::mutex mu_;
  kit::Error serveErr_;
  std::jthread serving_;
};

// A plain server (same as constructing a TestServer).
std::unique_ptr<TestServer> NewServer(kit::httpserver::Handler handler, kit::httpserver::ServerOptions options = {});
// A TLS server whose certificate (SAN 127.0.0.1, ::1, localhost) is signed by a
// test CA made once per process; CACertPem() gives that CA.
std::unique_ptr<TestServer> NewTLSServer(kit::httpserver::Handler handler, kit::httpserver::ServerOptions options = {});
// The process-wide test CA behind NewTLSServer (made on first use).
std::shared_ptr<TestCA> SharedTestCA();

}  // namespace testing::httptest
