// The HTTP(S) transport on libcurl: pooled connections, time-outs, TLS settings, proxies, streamed bodies.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/httputils/http.hpp"
#include "kit/httputils/proxy.hpp"
#include "kit/tlsutils/tlsutils.hpp"

namespace kit::httputils {

// Every time-out of the transport wraps this error.
inline const Error ErrTimeout = Error::New("i/o timeout");
// A certificate that did not verify; the error's text holds "x509".
inline const Error ErrCertificate = Error::New("x509: certificate verification failed");
// Reading a response body after Close.
inline const Error ErrBodyClosed = Error::New("http: read on closed response body");
// The transport was destroyed while the exchange ran.
inline const Error ErrTransportClosed = Error::New("http: transport closed");

// The settings of a Transport as they are applied: a zero or negative duration means "none".
struct TransportConfig {
  Duration DialTimeout = std::chrono::seconds{30};  // name resolution and TCP connect
  Duration KeepAlive = std::chrono::seconds{30};    // TCP keep-alive probe interval; <= 0: no probes
  tlsutils::TLSConfig TLSClientConfig;
  int MaxIdleConns = 100;                               // idle connections kept in all; <= 0: no limit
  int MaxIdleConnsPerHost = 2;                          // idle connections kept per host; <= 0: none kept
  Duration IdleConnTimeout = std::chrono::seconds{90};  // an idle connection is closed after this
  Duration ResponseHeaderTimeout{0};                    // from the request fully written to the response headers
  Duration TLSHandshakeTimeout = std::chrono::seconds{10};
  Duration ExpectContinueTimeout =
      std::chrono::seconds{1};  // wait for "100 Continue" before a large or chunked body; <= 0: never ask
  // The wait for "100 Continue" from a host that has sent one to this transport
  // before, so that waits longer (it gives go-aheads; a refusal can still come
  // before the body); <= 0: ExpectContinueTimeout. A host never seen to send
  // one gets ExpectContinueTimeout: it may well never send one.
  Duration KnownContinueTimeout{0};
  Duration StallTimeout{0};  // abort when neither body moves for this long (a reader that is not read does not count)
  ProxyFunc Proxy;           // empty: direct connections
  bool ForceAttemptHTTP2 = true;        // offer HTTP/2 over TLS; false: HTTP/1.1 only
  int MaxRedirects = 10;                // redirects followed; 0: a 3xx response is returned as it is
  size_t ResponseBufferSize = 1 << 20;  // body bytes held ahead of the reader before the transfer waits
};

// The settings of NewTransport; zero and negative values follow the table of each field.
struct TransportOptions {
  Duration DialTimeout{0};                // 0: 30 s; < 0: no connect time-out
  Duration KeepAlive{0};                  // 0: 30 s; < 0: passed on (no probes)
  std::string MinTLSVersion;              // "": TLS 1.2
  std::vector<std::string> CipherSuites;  // empty: the library's defaults
  bool InsecureSkipVerify = false;
  int MaxIdleConns = 0;               // 0: 100; < 0: no limit
  Duration IdleConnTimeout{0};        // 0: 90 s; < 0: no time limit
  Duration ResponseHeaderTimeout{0};  // 0: 10 s; < 0: no limit
  Duration TLSHandshakeTimeout{0};    // 0: 10 s; < 0: no limit
  Duration ExpectContinueTimeout{0};  // 0: 1 s; < 0: no wait for a 100-continue answer
  int MaxIdleConnsPerHost = 0;        // 0: processors + 1; < 0: passed on
  ProxyFunc Proxy;                    // empty: ProxyFromEnvironment
};

// The number of processors plus one, taken once.
int DefaultMaxIdleConnsPerHost();

// Carries requests over libcurl. Each exchange runs on a task of the transport's
// own that also keeps the connection for reuse; the caller's thread only waits.
// Safe for use by many threads at once. Destroying it aborts the exchanges still running.
class Transport final : public RoundTripper {
 public:
  explicit Transport(TransportConfig config = {});
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Returns once the final response headers have arrived (redirects followed);
  // the body then streams. On an error the request body is no longer read.
  Result<Response> RoundTrip(const Request& req) override;
  // Closes the connections that are idle now.
  void CloseIdleConnections();
  // Idle connections kept for reuse.
  size_t IdleConnections() const;
  const TransportConfig& Config() const;

  class Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

// The settings of NewTransport after its zero and negative rules.
Result<TransportConfig> SettleTransportOptions(const TransportOptions& options);
Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& options = {});

// The process-wide transport: the environment proxy, 30 s connect and keep-alive,
// 100 idle connections (2 per host) for 90 s, 10 s TLS handshake, 1 s expect-continue.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace kit::httputils
