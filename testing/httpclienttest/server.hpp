// A small loopback HTTP(S) server on Boost.Beast for client tests: each request goes to a handler that
// controls exactly what the client sees (streamed bodies, hangs, early answers, proxy tunnels).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/httpserver/server.hpp"
#include "testing/httptest/certs.hpp"

namespace testing_httpclienttest {

struct ServerOptions {
  // Serve HTTPS with this certificate and these limits (testing::httptest's
  // KeyPair::Tls() makes one); version bounds of 0 leave OpenSSL's defaults.
  std::optional<kit::httpserver::TlsOptions> tls;
  bool silent = false;  // accept connections and never read or answer (a stalled handshake)
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request on a connection. The body is read through ReadSome, which first
// answers "Expect: 100-continue"; a handler that never reads it sends no 100.
class Exchange {
 public:
  virtual ~Exchange() = default;

  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  const Fields& Headers() const { return headers_; }
  std::string Header(std::string_view name) const;
  // The declared length; -1 for a chunked body.
  int64_t ContentLength() const { return contentLength_; }

  // Up to n body bytes; 0 at the end of the body or when the client went away.
  virtual size_t ReadSome(char* buf, size_t n) = 0;
  std::string ReadAll();
  // Reads the body to its end; the number of bytes.
  int64_t Discard();

  // A whole answer with Content-Length.
  virtual void Respond(int status, const Fields& headers, std::string_view body) = 0;
  // The head of a streamed answer: contentLength -1 sends it chunked.
  virtual void WriteHead(int status, const Fields& headers, int64_t contentLength) = 0;
  // False when the client is gone.
  virtual bool Write(std::string_view data) = 0;
  virtual void Finish() = 0;
  // Closes the connection after this exchange.
  virtual void CloseAfter() = 0;
  // Closes the connection without an answer.
  virtual void Drop() = 0;
  // Waits until the client closes the connection; false after max or when the server stops.
  virtual bool WaitClientGone(std::chrono::milliseconds max) = 0;
  // Answers a CONNECT with 200 and relays bytes to the target until either side closes.
  virtual void Tunnel() = 0;
  // True once the server is stopping; handlers that wait should give up then.
  virtual bool Stopping() const = 0;

 protected:
  std::string method_, target_;
  Fields headers_;
  int64_t contentLength_ = 0;
};

using Handler = std::function<void(Exchange&)>;

// Listens on 127.0.0.1 with a free port; every connection is served on a task of its own.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:port" or "https://127.0.0.1:port".
  std::string URL() const;
  int Connections() const;
  int Requests() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// n bytes of a fixed pattern, starting offset bytes into it (for bodies whose content is checked).
std::string Pattern(size_t n, size_t offset = 0);

}  // namespace testing_httpclienttest
