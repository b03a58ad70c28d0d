/*
 * Runs a loopback HTTP/1.1 server on blocking sockets and plain threads; the io_context backs
 * Asio's objects and is not run. The accept thread gives a connection its own thread, which does
 * the TLS handshake if one is configured, then parses one request after another and hands the
 * handler an exchange to read from and answer through. The flags left in the exchange decide
 * whether a fallback answer goes out and whether the connection takes another request. Stopping
 * takes both a shared flag and a shutdown of the sockets, since a blocked accept or read would not
 * notice the flag.
 */
#include "testing/httpclienttest/server.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <thread>

#include "kit/httputils/header.hpp"

namespace testing_httpclienttest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using kit::httputils::EqualFold;

// The reason phrase of a status line; any text will do for a code without one.
std::string Reason(int status) {
  std::string_view text = kit::httputils::StatusText(status);
  return text.empty() ? "Status" : std::string(text);
}

// Stops after the last header line; the caller adds the empty line that ends the head.
std::string Head(int status, const Fields& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out;
}

}  // namespace

// A byte depends on offset + i alone, so pieces made separately join without a seam: Pattern(5,
// 20) is "uvwab". The period of 23 does not divide power-of-two buffer sizes, so a lost block of
// 65536 bytes shifts the letters by 9 and shows.
std::string Pattern(size_t n, size_t offset) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[i] = static_cast<char>('a' + (offset + i) % 23);
  return out;
}

// Ignores case and takes the first match; an absent header and an empty one both give "".
std::string Exchange::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (EqualFold(k, name)) return v;
  return "";
}

// ReadSome gives 0 at the end of the body and also when the client is gone, so a body cut short
// comes back as the part that arrived.
std::string Exchange::ReadAll() {
  std::string out;
  char buf[64 * 1024];
  while (size_t n = ReadSome(buf, sizeof buf)) out.append(buf, n);
  return out;
}

int64_t Exchange::Discard() {
  int64_t total = 0;
  std::vector<char> buf(256 * 1024);
  while (size_t n = ReadSome(buf.data(), buf.size())) total += static_cast<int64_t>(n);
  return total;
}

class Server::Impl {
 public:
  Impl(Handler handler, ServerOptions options)
      : handler_(std::move(handler)),
        options_(std::move(options)),
        acceptor_(io_),
        ssl_(asio::ssl::context::tls_server) {
    if (options_.tls) {
      const auto& tls = *options_.tls;
      ssl_.use_certificate_chain(asio::buffer(tls.certPem));
      ssl_.use_private_key(asio::buffer(tls.keyPem), asio::ssl::context::pem);
      SSL_CTX* ctx = ssl_.native_handle();
      if (tls.minVersion) SSL_CTX_set_min_proto_version(ctx, tls.minVersion);
      if (tls.maxVersion) SSL_CTX_set_max_proto_version(ctx, tls.maxVersion);
      // OpenSSL keeps the TLS 1.3 suites apart from the cipher list of the older versions, hence
      // two settings and two calls.
      if (!tls.ciphers.empty()) SSL_CTX_set_cipher_list(ctx, tls.ciphers.c_str());
      if (!tls.cipherSuites.empty()) SSL_CTX_set_ciphersuites(ctx, tls.cipherSuites.c_str());
    }
    // Port 0 lets the system choose a free port, which is read back after the bind. Listening
    // starts before the accept thread does, so a client can connect as soon as the constructor
    // returns.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::jthread([this] { AcceptLoop(); });
  }

  ~Impl() {
    stopping_ = true;
    // Wake the blocking accept, then every connection's blocking read.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // After this join no connection can be added, so the list taken below is complete.
    acceptThread_.join();
    std::list<Conn> conns;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
      // The entries move to a local list so that the joins run without mu.
      conns.splice(conns.end(), conns_);
    }
    for (auto& c : conns) c.thread.join();
  }

  uint16_t port_ = 0;
  std::atomic<int> connections_{0}, requests_{0};
  std::atomic<bool> stopping_{false};
  bool tls() const { return options_.tls.has_value(); }

 private:
  struct Conn {
    int fd = -1;
    std::jthread thread;
  };

  void AcceptLoop() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec || stopping_) break;
      connections_++;
      sock.set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(mu_);
      auto& c = conns_.emplace_back();
      // The descriptor is noted before the socket moves into the thread, because the destructor
      // needs it to wake that thread.
      c.fd = sock.native_handle();
      c.thread = std::jthread([this, s = std::move(sock)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(tcp::socket sock) {
    // Taken before the socket moves into the TLS stream; polling and shutdown work on the
    // descriptor beneath either kind of stream.
    int fd = sock.native_handle();
    if (options_.silent) {
      Wait(fd, std::chrono::hours(1));
      return;
    }
    if (tls()) {
      asio::ssl::stream<tcp::socket> stream(std::move(sock), ssl_);
      beast::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      ServeHTTP(stream, fd);
      stream.shutdown(ec);
    } else {
      ServeHTTP(sock, fd);
    }
  }

  // Waits for the peer to close; false after max or on stop.
  bool Wait(int fd, std::chrono::milliseconds max) {
    auto until = std::chrono::steady_clock::now() + max;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      // Asks for the peer's hang-up and not for readable data, so unread bytes do not end the
      // wait. Polling in steps of 10 ms lets it notice stopping_ soon.
      pollfd p{fd, POLLRDHUP, 0};
      int r = ::poll(&p, 1, 10);
      if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
    }
    return false;
  }

  template <class Stream>
  class ExchangeImpl final : public Exchange {
   public:
    ExchangeImpl(Impl& srv, Stream& s, int fd, beast::flat_buffer& buf, http::request_parser<http::buffer_body>& p)
        : srv_(srv), s_(s), fd_(fd), buf_(buf), p_(p) {
      auto& req = p.get();
      method_ = std::string(req.method_string());
      target_ = std::string(req.target());
      for (const auto& f : req) headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
      // A declared length wins, a chunked body gives -1, and a request with neither, such as a
      // plain GET, gives 0.
      contentLength_ = p.content_length() ? static_cast<int64_t>(*p.content_length()) : (p.chunked() ? -1 : 0);
      expect_ = EqualFold(Header("Expect"), "100-continue");
    }

    size_t ReadSome(char* buf, size_t n) override {
      if (broken_ || p_.is_done()) return 0;
      // The interim answer goes out at the first read and once per request, so a handler can
      // refuse a request before the client sends its body.
      if (expect_ && !continued_) {
        continued_ = true;
        if (!Send("HTTP/1.1 100 Continue\r\n\r\n")) return 0;
      }
      while (!p_.is_done()) {
        p_.get().body().data = buf;
        p_.get().body().size = n;
        beast::error_code ec;
        http::read_some(s_, buf_, p_, ec);
        // The parser lowers size to the room left in buf: with n = 65536 and 65000 left, 536 bytes
        // arrived.
        size_t got = n - p_.get().body().size;
        // This error means that buf is full while the body goes on, which is an ordinary result
        // here.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          broken_ = true;
          return got;
        }
        // A read may take in chunk framing and no body bytes. Returning 0 then would look like the
        // end of the body, so the loop reads on.
        if (got > 0) return got;
      }
      return 0;
    }

    void Respond(int status, const Fields& headers, std::string_view body) override {
      Fields h = headers;
      h.emplace_back("Content-Length", std::to_string(body.size()));
      if (close_) h.emplace_back("Connection", "close");
      std::string out = Head(status, h) + "\r\n";
      out.append(body);
      Send(out);
      responded_ = true;
    }

    void WriteHead(int status, const Fields& headers, int64_t contentLength) override {
      Fields h = headers;
      chunked_ = contentLength < 0;
      h.emplace_back(chunked_ ? "Transfer-Encoding" : "Content-Length",
                     chunked_ ? "chunked" : std::to_string(contentLength));
      if (close_) h.emplace_back("Connection", "close");
      Send(Head(status, h) + "\r\n");
      responded_ = true;
    }

    bool Write(std::string_view data) override {
      // An empty chunk would end a chunked body, so empty data sends nothing and just tells
      // whether the connection still stands.
      if (data.empty()) return !broken_;
      if (!chunked_) return Send(data);
      char size[32];
      // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
      snprintf(size, sizeof size, "%zx\r\n", data.size());
      return Send(size) && Send(data) && Send("\r\n");
    }

    void Finish() override {
      if (chunked_) Send("0\r\n\r\n");
    }

    void CloseAfter() override { close_ = true; }
    void Drop() override {
      // Setting broken_ also keeps ServeHTTP from sending its fallback answer.
      close_ = broken_ = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
    bool WaitClientGone(std::chrono::milliseconds max) override { return srv_.Wait(fd_, max); }
    bool Stopping() const override { return srv_.stopping_; }

    void Tunnel() override {
      beast::error_code ec;
      tcp::socket up(s_.get_executor());
      std::string host = target_.substr(0, target_.rfind(':'));
      std::string port = target_.substr(target_.rfind(':') + 1);
      tcp::resolver resolver(s_.get_executor());
      // If the name does not resolve, connect gets an empty list and fails as well, so the one
      // check of ec covers both steps.
      asio::connect(up, resolver.resolve(host, port, ec), ec);
      if (ec) {
        Respond(502, {}, "");
        close_ = true;
        return;
      }
      Send("HTTP/1.1 200 Connection established\r\n\r\n");
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        // Reading the CONNECT head may have taken in the first bytes meant for the target; they
        // have to go ahead of what the relay loop reads.
        if (buf_.size() > 0) {
          asio::write(up, buf_.data(), ec);
          buf_.consume(buf_.size());
        }
        int upFd = up.native_handle();
        // Carries the target's bytes to the client while this thread carries the client's.
        // Whichever direction ends shuts down the other's socket, which wakes its blocked read,
        // and the thread is joined at the end of this block, while up still exists.
        std::jthread back([&] {
          char b[16 * 1024];
          while (true) {
            beast::error_code e;
            size_t n = up.read_some(asio::buffer(b), e);
            if (e || !n || !Send(std::string_view(b, n))) break;
          }
          ::shutdown(fd_, SHUT_RDWR);
        });
        char b[16 * 1024];
        while (true) {
          beast::error_code e;
          size_t n = s_.read_some(asio::buffer(b), e);
          if (e || !n) break;
          asio::write(up, asio::buffer(b, n), e);
          if (e) break;
        }
        ::shutdown(upFd, SHUT_RDWR);
      }
      close_ = true;
      // The connection no longer carries HTTP, so ServeHTTP must neither answer 500 nor look for
      // another request.
      broken_ = true;
    }

    bool responded_ = false;
    bool close_ = false;
    bool broken_ = false;

   private:
    bool Send(std::string_view data) {
      // Covers one write, so an answer sent in several pieces relies on a single thread writing
      // it.
      std::lock_guard lock(writeMu_);
      beast::error_code ec;
      asio::write(s_, asio::buffer(data.data(), data.size()), ec);
      if (ec) broken_ = true;
      return !ec;
    }

    Impl& srv_;
    Stream& s_;
    int fd_;
    beast::flat_buffer& buf_;
    http::request_parser<http::buffer_body>& p_;
    std::mutex writeMu_;
    bool expect_ = false, continued_ = false, chunked_ = false;
  };

  template <class Stream>
  void ServeHTTP(Stream& s, int fd) {
    // Outlives the single request, since a read may already have taken in the start of the next
    // one.
    beast::flat_buffer buf;
    while (!stopping_) {
      http::request_parser<http::buffer_body> p;
      // Beast limits request bodies to 1 MB by default, which would fail larger uploads.
      p.body_limit(boost::none);
      beast::error_code ec;
      http::read_header(s, buf, p, ec);
      if (ec) return;
      requests_++;
      ExchangeImpl<Stream> ex(*this, s, fd, buf, p);
      handler_(ex);
      if (!ex.responded_ && !ex.broken_) ex.Respond(500, {}, "handler did not answer");
      // With body bytes left unread, the next read would take them for a request head, so the
      // connection ends here. Just the sending side is shut down, so the answer can still reach
      // the client.
      if (ex.close_ || ex.broken_ || !p.is_done() || !p.keep_alive()) {
        ::shutdown(fd, SHUT_WR);
        // Let the client read the answer before the socket goes away.
        Wait(fd, std::chrono::milliseconds(200));
        return;
      }
    }
  }

  // Connections call this one object from their own threads, possibly at the same time, so state
  // it captures needs its own locking.
  Handler handler_;
  ServerOptions options_;
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::ssl::context ssl_;
  std::mutex mu_;
  std::list<Conn> conns_;
  std::jthread acceptThread_;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}
Server::~Server() = default;
uint16_t Server::Port() const { return impl_->port_; }
std::string Server::URL() const {
  return std::string(impl_->tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port_);
}
int Server::Connections() const { return impl_->connections_; }
int Server::Requests() const { return impl_->requests_; }

}  // namespace testing_httpclienttest
