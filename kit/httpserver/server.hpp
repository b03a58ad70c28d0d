// Server: an HTTP/1.1 server (plain or TLS). Connections wait for requests and read
// their headers without a thread; each request's handler runs on a thread of a
// pool that grows with the requests in handlers at once and shrinks when idle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/base/context.hpp"
#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/httpserver/handler.hpp"

namespace kit::httpserver {

// What Serve and ListenAndServe return once Shutdown or Close was called.
inline const Error ErrServerClosed = Error::New("http: Server closed");

// TLS settings of a server: a certificate chain and its private key, both
// PEM, and optional protocol and cipher limits (test fixtures use these to
// stand in for servers of every kind).
struct TlsOptions {
  std::string certPem;  // the leaf first, then any intermediates
  std::string keyPem;
  // Protocol bounds as OpenSSL numbers (0x0303 is TLS 1.2, 0x0304 TLS 1.3);
  // 0 keeps the default: TLS 1.2 and newer.
  int minVersion = 0;
  int maxVersion = 0;
  // OpenSSL cipher list for TLS 1.2 ("ECDHE-RSA-AES128-GCM-SHA256") and
  // TLS 1.3 suites ("TLS_AES_128_GCM_SHA256"); empty keeps the defaults.
  std::string ciphers;
  std::string cipherSuites;
};

struct ServerOptions {
  // Address to listen on: an IP text or a host name ("" listens on every
  // interface). Port 0 takes a free port; Port() tells which.
  std::string address = "127.0.0.1";
  int port = 0;
  Handler handler;

  // Time for a whole request, headers and body, from its first byte; 0: no limit.
  Duration readTimeout{0};
  // Time from the end of a request's headers to the end of its response; 0: no limit.
  Duration writeTimeout{0};
  // Wait for the next request on a kept-alive connection; 0: readTimeout
  // applies. The IPP answers announce "Keep-Alive: timeout=10".
  Duration idleTimeout = std::chrono::seconds(10);
  // Time for a request's headers, from the first byte of the request (for the
  // first request of a connection: from its start); 0: readTimeout alone.
  Duration readHeaderTimeout = std::chrono::seconds(10);
  // After a response that closes the connection, unread request bytes are
  // taken in and dropped for up to this long so that the client sees the
  // answer rather than a reset.
  Duration lingerTimeout = std::chrono::milliseconds(500);

  size_t maxHeaderBytes = 1 << 20;
  // The most bytes a chunked body may hold outside its data at any point: one
  // chunk-size line with its extensions, or the trailer. Beyond them the
  // request is answered 413 (unless the handler answered already) and the
  // connection closes.
  size_t maxChunkFramingBytes = 16 * 1024;
  // A body the handler left unread is read and dropped up to this many bytes
  // so the connection can be reused; a longer one closes the connection.
  int64_t maxDrainBytes = 256 * 1024;
  // Connections open at once. A new client beyond them closes the connection
  // that has waited longest without a request in its handler, else the one
  // whose request body comes slowest below contestedBodyRate; only when every
  // connection is in a handler that is not held up by a slow body do further
  // clients wait in the listen queue.
  size_t maxConnections = 256;
  // The least rate, in bytes a second, at which a request body must come while
  // the handler waits for it: a body that falls behind it by more than
  // bodyRateGrace (a body that trickles, or stops) ends its connection.
  // Time that the handler spends between reads does not count, and a body that
  // was ahead keeps at most one grace period of its lead. With 1 KiB/s and
  // 30 s, a body may send nothing for 30 s (60 s once it was ahead), and a
  // steady one above 1 KiB/s goes through however long it takes. 0: no minimum.
  int64_t minBodyRate = 1024;
  Duration bodyRateGrace = std::chrono::seconds(30);
  // At the connection cap, while clients wait: a request whose body has come
  // slower than this since its headers (a quarter second ago at the least),
  // whether or not its handler reads yet, may be closed to make room, slowest
  // first. 0: requests are never closed for room.
  int64_t contestedBodyRate = 64 * 1024;
  // Threads running the socket I/O (handlers run on the pool's threads).
  int ioThreads = 1;
  // A handler thread left without a request this long ends (its memory goes
  // back once the server is quiet).
  Duration idleThreadTimeout = std::chrono::seconds(5);
  bool keepAlives = true;

  std::optional<TlsOptions> tls;
  // Where the server reports what it cannot hand back (accept failures, TLS
  // handshake failures, a handler that threw); standard error when unset.
  std::function<void(const std::string& line)> errorLog;
  // Parent of every request's context.
  kit::Context baseContext;
};

// For a program's main, before its threads start: at most arenas allocator
// arenas for the whole process. Without a bound the allocator makes one per
// thread up to eight per core, and each keeps some hundreds of KiB once a
// burst of handler threads is gone.
void BoundAllocatorArenas(int arenas = 2);

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes at once (as Close) and waits for the connections' tasks; a task
  // still in Serve then returns ErrServerClosed.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and port and starts listening, so that Port() is known
  // before Serve. Errors read as "listen tcp 127.0.0.1:9167: bind: address already in use".
  Error Listen();
  // Accepts and serves connections until Shutdown or Close (then ErrServerClosed).
  // Listens first when Listen was not called.
  Error Serve();
  Error ListenAndServe() { return Serve(); }

  // Graceful shut-down: stops accepting, closes idle connections, lets running
  // requests finish (their connections close after the response) and returns
  // once all connections are gone, or ctx's error when it ends first (the
  // remaining connections then go on until they finish or Close is called).
  Error Shutdown(const kit::Context& ctx);
  // Shut-down at once: stops accepting, closes every connection, cancels
  // every request's context, and waits for the handlers to return.
  // Neither Shutdown nor Close may be called from a handler of this server
  // (they wait for it); hand them to a task of their own.
  Error Close();

  // The bound port (0 before Listen).
  int Port() const;
  // "127.0.0.1:port" of the bound address ("[::1]:port" for IPv6).
  std::string Addr() const;
  // Threads that run handlers now, busy or idle.
  size_t HandlerThreads() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kit::httpserver
