// Inside the server: one accepted connection. Waiting for a request and reading
// its headers run on the server's I/O threads alone; the rest of a request runs
// on a handler thread the server lends, which waits for each socket operation,
// so a handler reads and writes as if the socket were blocking.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "kit/base/context.hpp"
#include "kit/httpserver/server.hpp"

namespace kit::httpserver::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using TimePoint = Clock::time_point;
inline constexpr TimePoint kNever = TimePoint::max();

// What a connection needs from its server; outlives every connection.
struct ConnEnv {
  const ServerOptions& options;
  kit::Context baseContext;
  const std::atomic<bool>& shuttingDown;
  std::function<void(const std::string&)> log;
  // Runs a request's task on a handler thread; false when none can be had.
  std::function<bool(std::function<void()>)> dispatch;
};

class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  using Done = std::function<void(error_code, size_t)>;

  ConnBase(ConnEnv& env, asio::any_io_executor executor, bool tls);
  virtual ~ConnBase() = default;
  ConnBase(const ConnBase&) = delete;
  ConnBase& operator=(const ConnBase&) = delete;

  // Serves requests until the connection ends, then calls ended (on an I/O
  // thread, with no handler running on the connection).
  void Start(std::function<void()> ended);
  // From any thread: closes the connection when it is waiting for a request.
  void CloseIfIdle();
  // From any thread: closes the connection unless a handler is serving a
  // request on it (waiting for a request or reading its headers both count).
  void CloseUnlessServing();
  // Whether a handler runs on it and since when it has waited without one;
  // hints for the server's choice of a connection to close.
  bool Serving() const { return serving_.load(std::memory_order_relaxed); }
  TimePoint WaitingSince() const { return TimePoint(Clock::duration(waitingSince_.load(std::memory_order_relaxed))); }
  // Set once the server has chosen to close it.
  std::atomic<bool> evicting{false};
  // While a request's body has not all come, and minAge after its headers at
  // the least: the rate in bytes a second at which it has come since; -1
  // otherwise. A hint for the server's choice of a connection to close.
  double PendingBodyRate(Duration minAge) const;
  // From any thread: closes the connection and cancels its request when the
  // request's body has still not all come.
  void CloseIfBodyPending();
  // From any thread but the I/O threads: closes the connection, then cancels its request.
  void CloseNow();

  // Used by the request body and the response writer, on the connection's task.
  struct BodyRead {
    size_t n = 0;
    error_code ec;
    bool done = false;  // the body ended with this read
  };
  BodyRead ReadBody(std::span<char> out);
  bool BodyDone() const;
  // Body bytes still to come when the length is known, else -1.
  int64_t BodyRemaining() const;
  error_code WriteAll(const std::vector<asio::const_buffer>& buffers);
  const ServerOptions& Options() const { return env_.options; }
  bool ShuttingDown() const { return env_.shuttingDown.load(); }
  void Log(const std::string& line) const { env_.log(line); }
  // Cancels the running request's context (client gone, write failed).
  void CancelRequest();

 protected:
  // The stream operations; each completes on the connection's strand.
  virtual void StartHandshake(Done done) = 0;
  virtual void StartReadSome(asio::mutable_buffer buffer, Done done) = 0;
  virtual void StartWrite(const std::vector<asio::const_buffer>& buffers, Done done) = 0;
  virtual void StartTlsShutdown(Done done) = 0;
  virtual tcp::socket& Socket() = 0;

  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;

 private:
  struct Timer {
    explicit Timer(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    uint64_t generation = 0;
    bool fired = false;
  };

  // Runs start on the strand and waits for the completion it is handed.
  std::pair<error_code, size_t> Await(const std::function<void(Done)>& start);
  void Arm(Timer& t, TimePoint deadline);
  void Disarm(Timer& t);
  error_code Mapped(const Timer& t, error_code ec) const;
  void CloseSocket();
  void StartBackgroundRead();
  void PumpHeader(Done done);
  // Feeds the buffered bytes to the parser; the bytes it used.
  size_t PutBuffered(error_code& ec);
  void PumpBody(std::span<char> out, size_t got, Done done);
  // Room to read into, within the buffer's cap: empty when it is full.
  asio::mutable_buffer Room(size_t want);

  enum class Outcome { KeepAlive, CloseAfterResponse, Closed };

  // The steps between requests, on the strand.
  void NextRequest();
  void BeginRequest();
  void Ended();
  // On a handler thread: the request whose headers were read (or failed).
  void ServeRequest(error_code headerError);
  Outcome ServeOne(error_code headerError);
  void LingerRead(Done finish);
  Outcome ReplyAndClose(int status, const std::string& text);
  void StartCloseGracefully(Done done);

  ConnEnv& env_;
  std::function<void()> ended_;
  asio::any_io_executor executor_;
  bool tls_;
  std::string remoteAddr_;
  std::string localAddr_;

  // Strand state.
  bool first_ = true;
  bool over_ = false;
  TimePoint headerDeadline_ = kNever;
  Timer readTimer_;
  Timer writeTimer_;
  bool closed_ = false;
  bool idle_ = true;
  bool bgPending_ = false;
  bool bgDone_ = false;
  error_code bgError_;
  Done bgWaiter_;
  char scratch_[4096];

  // Set on the strand: from the end of a request's headers to the end of its response.
  std::atomic<bool> serving_{false};
  std::atomic<Clock::rep> waitingSince_{Clock::now().time_since_epoch().count()};

  // How the request body comes: written on the connection's task, read by the server.
  std::atomic<bool> bodyPending_{false};
  std::atomic<Clock::rep> bodyStart_{0};
  std::atomic<int64_t> bodyBytes_{0};

  // Connection task state.
  // The body's lead over the least rate (minBodyRate), in bytes: below minus
  // one grace period of it, the body is too slow.
  double bodyLead_ = 0;
  TimePoint readDeadline_ = kNever;
  TimePoint writeDeadline_ = kNever;

  std::mutex cancelMu_;
  CancelFunc cancelRequest_;
};

// The connection over a plain TCP socket or a TLS stream.
std::shared_ptr<ConnBase> NewPlainConn(ConnEnv& env, tcp::socket socket);
std::shared_ptr<ConnBase> NewTlsConn(ConnEnv& env, tcp::socket socket, asio::ssl::context& ctx);

}  // namespace kit::httpserver::detail
