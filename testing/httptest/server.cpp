/*
 * Runs an HTTP server on a loopback port for the length of a test. Start listens on the caller's
 * thread and then serves on a second one, which stores Serve's result under mu_; Shutdown and
 * Close stop the server and join that thread. TLS servers share one CA and one leaf certificate
 * per process.
 */
#include "testing/httptest/server.hpp"

#include <mutex>

#include "kit/base/format.hpp"

namespace testing::httptest {

using kit::httpserver::Handler;
using kit::httpserver::ServerOptions;

TestServer::TestServer(Handler handler, ServerOptions options) { Start(std::move(handler), std::move(options)); }

TestServer::TestServer(Handler handler, const KeyPair& cert, ServerOptions options) {
  options.tls = cert.Tls();
  Start(std::move(handler), std::move(options));
}

void TestServer::Start(Handler handler, ServerOptions options) {
  options.address = "127.0.0.1";
  options.port = 0;
  options.handler = std::move(handler);
  // Read before options is moved into the server; URL needs it later.
  tls_ = options.tls.has_value();
  server_ = std::make_unique<kit::httpserver::Server>(std::move(options));
  // Listening before the thread starts means the port and any start error are settled when the
  // constructor returns.
  startErr_ = server_->Listen();
  if (startErr_) return;
  serving_ = std::jthread([this] {
    auto err = server_->Serve();
    std::lock_guard lock(mu_);
    serveErr_ = err;
  });
}

TestServer::~TestServer() { Close(); }

std::string TestServer::URL() const {
  return kit::Sprintf("%s://127.0.0.1:%d", tls_ ? "https" : "http", server_->Port());
}

kit::Error TestServer::Shutdown(kit::Duration timeout) {
  auto [ctx, cancel] = kit::Context::Background().WithTimeout(timeout);
  auto err = server_->Shutdown(ctx);
  cancel();
  JoinServe();
  return err;
}

void TestServer::Close() {
  if (!server_) return;
  server_->Close();
  JoinServe();
}

void TestServer::JoinServe() {
  // Nothing is joinable after a failed start or an earlier stop, so Close may follow Shutdown.
  if (serving_.joinable()) serving_.join();
}

kit::Error TestServer::ServeError() const {
  std::lock_guard lock(mu_);
  return serveErr_;
}

std::unique_ptr<TestServer> NewServer(Handler handler, ServerOptions options) {
  return std::make_unique<TestServer>(std::move(handler), std::move(options));
}

std::shared_ptr<TestCA> SharedTestCA() {
  static std::mutex mu;
  static std::shared_ptr<TestCA> ca;
  std::lock_guard lock(mu);
  if (!ca) ca = TestCA::New().value;
  return ca;
}

std::unique_ptr<TestServer> NewTLSServer(Handler handler, ServerOptions options) {
  static std::mutex mu;
  static std::optional<KeyPair> leaf;
  auto ca = SharedTestCA();
  KeyPair cert;
  {
    std::lock_guard lock(mu);
    // The leaf is issued once and copied under the lock; a failed issue is tried again on the next
    // call.
    if (!leaf && ca) {
      auto issued = ca->Issue();
      if (issued.Ok()) leaf = issued.value;
    }
    if (leaf) cert = *leaf;
  }
  auto server = std::make_unique<TestServer>(std::move(handler), cert, std::move(options));
  if (ca) server->caPem_ = ca->CertPem();
  return server;
}

}  // namespace testing::httptest
