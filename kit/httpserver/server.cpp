#include "kit/httpserver/server.hpp"

#include <malloc.h>
#include <poll.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "kit/base/io.hpp"
#include "kit/base/tasks.hpp"
#include "kit/httpserver/connection.hpp"

namespace kit::httpserver {

using namespace detail;  // NOLINT: the server is the one user of its connection layer

namespace detail {

// Threads that run handlers: one is made when a request finds none idle, up
// to max, and one left idle for idleFor ends. quiet runs (on the thread that
// ends) once the last of them has ended.
class HandlerPool {
 public:
  HandlerPool(size_t max, Duration idleFor, std::function<void()> quiet)
      : max_(std::max<size_t>(1, max)), idleFor_(idleFor), quiet_(std::move(quiet)) {}
  ~HandlerPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    for (;;) {
      cv_.wait(lock, [&] { return !ended_.empty() || threads_ == 0; });
      std::list<std::thread> ended;
      ended.swap(ended_);
      bool last = threads_ == 0;
      lock.unlock();
      for (auto& t : ended) t.join();
      lock.lock();
      if (last && ended_.empty()) return;
    }
  }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // False when no thread runs the task: the pool is stopping, or none could be made.
  bool Submit(std::function<void()> task) {
    std::list<std::thread> ended;
    bool ok = true;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      ended.swap(ended_);
      tasks_.push_back(std::move(task));
      if (idle_ >= tasks_.size()) {
        cv_.notify_one();
      } else if (threads_ < max_) {
        try {
          auto it = running_.emplace(running_.end());
          ++threads_;
          try {
            *it = std::thread([this, it] { Work(it); });
          } catch (...) {
            running_.erase(it);
            --threads_;
            throw;
          }
        } catch (const std::exception&) {
          // With a thread still about, the task waits for it.
          if (threads_ == 0) {
            tasks_.pop_back();
            ok = false;
          }
        }
      }
    }
    for (auto& t : ended) t.join();
    return ok;
  }

  size_t Threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void Work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (tasks_.empty()) {
        if (stopping_) break;
        ++idle_;
        bool woke = cv_.wait_for(lock, idleFor_, [&] { return !tasks_.empty() || stopping_; });
        --idle_;
        if (!woke) break;
        continue;
      }
      kit::RunFirstUnlocked(lock, tasks_);
    }
    // The threads that ended before this one are joined here, so that their
    // stacks go back as the pool shrinks, not at the next Submit; this one
    // is joined by the next thread to end, the next Submit or the destructor.
    std::list<std::thread> earlier;
    earlier.swap(ended_);
    ended_.splice(ended_.end(), running_, self);
    const bool quiet = --threads_ == 0 && !stopping_;
    cv_.notify_all();
    lock.unlock();
    for (auto& t : earlier) t.join();
    if (quiet && quiet_) quiet_();
  }

  const size_t max_;
  const Duration idleFor_;
  const std::function<void()> quiet_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> running_;
  std::list<std::thread> ended_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace detail

namespace {

// Socket errors in the lower-case form the rest of the kit prints.
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Hands the memory that a burst of connections left free back to the system:
// the allocator keeps freed blocks in the arenas of the threads that used them.
void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions opt)
      : options(std::move(opt)),
        work(asio::make_work_guard(ioc)),
        acceptStrand(asio::make_strand(ioc)),
        acceptRetry(acceptStrand) {
    auto [ctx, cancel] = options.baseContext.WithCancel();
    baseContext = ctx;
    cancelBase = cancel;
    if (!options.errorLog) {
      options.errorLog = [](const std::string& line) { Stderr()->Write(line + "\n"); };
    }
    // A request beyond the connection cap is one whose connection is being
    // closed to make room; a few threads more serve them without a wait.
    handlers.emplace(options.maxConnections + 16, options.idleThreadTimeout, ReleaseFreeMemory);
    env.emplace(ConnEnv{options, baseContext, shuttingDown, options.errorLog,
                        [this](std::function<void()> task) { return handlers->Submit(std::move(task)); }});
    int threads = std::max(1, options.ioThreads);
    for (int i = 0; i < threads; ++i) ioThreads.emplace_back([this] { RunIO(); });
  }

  ~Impl() {
    CloseAll();
    handlers.reset();  // joins; a handler thread may hold the last handle to a connection
    work.reset();
    ioThreads.clear();  // joins once the last operation has completed
  }

  void RunIO() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        // Out of memory in a completion: that operation is lost, the server goes on.
        options.errorLog(Sprintf("http: I/O thread: %s", e.what()));
      }
    }
  }

  Error Listen();
  Error Serve();
  Error Shutdown(const kit::Context& ctx);
  void CloseAll();

  void StartAccept();
  void OnAccept(error_code ec, tcp::socket socket);
  void OnConnDone(uint64_t id);
  // At the connection cap, while clients wait in the listen queue: closes
  // the connection that waits longest without a request in a handler, and
  // accepts the next client in its place.
  void WatchBacklog();
  // Closes the connection waiting longest without a request in a handler;
  // false when every connection serves a request or has only just come.
  // Called with mu held.
  bool EvictOne();
  // Connections not chosen to be closed; called with mu held.
  size_t OpenCount() const;
  // True when a client waits in the listen queue.
  bool BacklogWaiting();
  void CloseAcceptor();
  // Joins the connections that have ended; called with mu held.
  void Reap(std::unique_lock<std::mutex>& lock);

  ServerOptions options;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  asio::steady_timer acceptRetry;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> sslContext;
  kit::Context baseContext;
  CancelFunc cancelBase;
  std::atomic<bool> shuttingDown{false};
  std::optional<ConnEnv> env;
  Duration acceptDelay{0};

  std::mutex mu;
  std::condition_variable_any cv;
  struct Entry {
    std::shared_ptr<ConnBase> conn;
  };
  std::map<uint64_t, Entry> conns;
  // The most connections open at once since the memory was last released.
  size_t peakConns = 0;
  Clock::time_point lastRelease{};
  std::vector<uint64_t> finished;
  uint64_t nextId = 0;
  bool listening = false;
  bool serving = false;
  bool acceptPaused = false;
  int port = 0;
  tcp::endpoint local;

  std::optional<HandlerPool> handlers;
  std::vector<std::jthread> ioThreads;
};

Error Server::Impl::Listen() {
  std::lock_guard lock(mu);
  if (listening) return Error::New("http: server is already listening");
  if (shuttingDown) return ErrServerClosed;
  std::string host = options.address.empty() ? "0.0.0.0" : options.address;
  std::string shown = Sprintf("%s:%d", options.address, options.port);
  if (host.find(':') != std::string::npos) shown = Sprintf("[%s]:%d", options.address, options.port);
  if (options.port < 0 || options.port > 65535) return Errorf("listen tcp %s: invalid port", shown);

  if (options.tls) {
    try {
      sslContext.emplace(asio::ssl::context::tls_server);
      const TlsOptions& tls = *options.tls;
      sslContext->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                              asio::ssl::context::no_sslv3);
      SSL_CTX* native = sslContext->native_handle();
      if (SSL_CTX_set_min_proto_version(native, tls.minVersion ? tls.minVersion : TLS1_2_VERSION) != 1 ||
          (tls.maxVersion && SSL_CTX_set_max_proto_version(native, tls.maxVersion) != 1)) {
        sslContext.reset();
        return Errorf("tls: unsupported protocol bounds %#x..%#x", tls.minVersion, tls.maxVersion);
      }
      if (!tls.ciphers.empty() && SSL_CTX_set_cipher_list(native, tls.ciphers.c_str()) != 1) {
        sslContext.reset();
        return Errorf("tls: no usable cipher in %q", tls.ciphers);
      }
      if (!tls.cipherSuites.empty() && SSL_CTX_set_ciphersuites(native, tls.cipherSuites.c_str()) != 1) {
        sslContext.reset();
        return Errorf("tls: no usable cipher suite in %q", tls.cipherSuites);
      }
      sslContext->use_certificate_chain(asio::buffer(tls.certPem));
      sslContext->use_private_key(asio::buffer(tls.keyPem), asio::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      sslContext.reset();
      return Errorf("tls: failed to load the key pair: %s", e.what());
    }
  }

  error_code ec;
  tcp::endpoint endpoint;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(options.port));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(options.port), tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return Errorf("listen tcp %s: lookup %s: %s", shown, host, LowerFirst(ec ? ec.message() : "no such host"));
    }
    endpoint = results.begin()->endpoint();
  }

  tcp::acceptor a(acceptStrand);
  if (a.open(endpoint.protocol(), ec); ec) return Errorf("listen tcp %s: socket: %s", shown, LowerFirst(ec.message()));
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (a.bind(endpoint, ec); ec) return Errorf("listen tcp %s: bind: %s", shown, LowerFirst(ec.message()));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Errorf("listen tcp %s: listen: %s", shown, LowerFirst(ec.message()));
  }
  local = a.local_endpoint(ec);
  port = local.port();
  acceptor.emplace(std::move(a));
  listening = true;
  return {};
}

void Server::Impl::StartAccept() {
  if (!acceptor || !acceptor->is_open() || shuttingDown) return;
  acceptor->async_accept(asio::make_strand(ioc),
                         [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::Impl::OnAccept(error_code ec, tcp::socket socket) {
  if (ec) {
    if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open() || shuttingDown) return;
    // Out of descriptors and the like: wait a little and try again.
    acceptDelay = acceptDelay == Duration::zero() ? std::chrono::milliseconds(5) : acceptDelay * 2;
    if (acceptDelay > std::chrono::seconds(1)) acceptDelay = std::chrono::seconds(1);
    options.errorLog(Sprintf("http: Accept error: %s; retrying in %v", ec.message(), acceptDelay));
    acceptRetry.expires_after(acceptDelay);
    acceptRetry.async_wait([this](error_code e) {
      if (!e) StartAccept();
    });
    return;
  }
  acceptDelay = Duration::zero();
  // An answer that follows a small write the client has not acknowledged
  // ("100 Continue") would otherwise wait for its delayed acknowledgement,
  // tens of milliseconds, whenever the client sends nothing in between.
  error_code noDelay;
  socket.set_option(tcp::no_delay(true), noDelay);
  std::unique_lock lock(mu);
  if (shuttingDown) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  std::shared_ptr<ConnBase> conn;
  uint64_t id = nextId;
  try {
    conn = sslContext ? NewTlsConn(*env, std::move(socket), *sslContext) : NewPlainConn(*env, std::move(socket));
    conns[id].conn = conn;
    ++nextId;
  } catch (const std::exception& e) {
    options.errorLog(Sprintf("http: Accept: %s", e.what()));
    conn.reset();
  }
  if (conn) {
    peakConns = std::max(peakConns, conns.size());
    conn->Start([this, id] { OnConnDone(id); });
  }
  if (OpenCount() >= std::max<size_t>(1, options.maxConnections)) {
    acceptPaused = true;
    lock.unlock();
    WatchBacklog();
    return;
  }
  lock.unlock();
  StartAccept();
}

size_t Server::Impl::OpenCount() const {
  size_t open = 0;
  for (const auto& [id, entry] : conns) open += entry.conn->evicting.load() ? 0 : 1;
  return open;
}

bool Server::Impl::BacklogWaiting() {
  pollfd p{acceptor->native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void Server::Impl::WatchBacklog() {
  if (!acceptor || !acceptor->is_open() || shuttingDown) return;
  bool resume = false;
  if (BacklogWaiting()) {
    std::lock_guard lock(mu);
    if (!acceptPaused || shuttingDown) return;
    // The connection chosen is on its way out: its slot is the newcomer's already.
    if (OpenCount() < std::max<size_t>(1, options.maxConnections) || EvictOne()) {
      acceptPaused = false;
      resume = true;
    }
  }
  if (resume) {
    StartAccept();
    return;
  }
  // Nobody waits, or every connection serves a request or has only just come.
  // (The listening socket is looked at, not waited on: its readiness is
  // signalled once per arrival, and a client queued already would never be.)
  acceptRetry.expires_after(std::chrono::milliseconds(20));
  acceptRetry.async_wait([this](error_code e) {
    if (e) return;
    {
      std::lock_guard lock(mu);
      if (!acceptPaused) return;
    }
    WatchBacklog();
  });
}

bool Server::Impl::EvictOne() {
  // A newcomer gets a moment to send its request; without it, clients queued
  // behind a full server would only ever close one another.
  constexpr Duration kGrace = std::chrono::milliseconds(100);
  const TimePoint settled = Clock::now() - kGrace;
  ConnBase* victim = nullptr;
  for (auto& [id, entry] : conns) {
    ConnBase* c = entry.conn.get();
    if (c->evicting.load() || c->Serving() || c->WaitingSince() > settled) continue;
    if (!victim || c->WaitingSince() < victim->WaitingSince()) victim = c;
  }
  if (victim) {
    victim->evicting = true;
    victim->CloseUnlessServing();
    return true;
  }
  // Every connection carries a request: one whose body has come too slowly
  // gives way, so that slow senders cannot keep everyone else out.
  if (options.contestedBodyRate <= 0) return false;
  constexpr Duration kMeasured = std::chrono::milliseconds(250);
  double slowest = static_cast<double>(options.contestedBodyRate);
  for (auto& [id, entry] : conns) {
    ConnBase* c = entry.conn.get();
    if (c->evicting.load()) continue;
    double rate = c->PendingBodyRate(kMeasured);
    if (rate < 0 || rate >= slowest) continue;
    slowest = rate;
    victim = c;
  }
  if (!victim) return false;
  victim->evicting = true;
  victim->CloseIfBodyPending();
  return true;
}

void Server::Impl::OnConnDone(uint64_t id) {
  std::lock_guard lock(mu);
  finished.push_back(id);
  // A connection closed to make room gave its slot away already.
  auto it = conns.find(id);
  size_t open = OpenCount() - (it != conns.end() && !it->second.conn->evicting.load() ? 1 : 0);
  if (acceptPaused && !shuttingDown && open < std::max<size_t>(1, options.maxConnections)) {
    acceptPaused = false;
    asio::post(acceptStrand, [this] { StartAccept(); });
  }
  cv.notify_all();
}

void Server::Impl::Reap(std::unique_lock<std::mutex>& lock) {
  if (finished.empty()) return;
  std::vector<std::shared_ptr<ConnBase>> done;
  for (uint64_t id : finished) {
    auto it = conns.find(id);
    if (it == conns.end()) continue;
    done.push_back(std::move(it->second.conn));
    conns.erase(it);
  }
  finished.clear();
  // Once a burst of connections is over, what it left free goes back; not
  // after every lone connection, nor more than once a second.
  bool release = conns.empty() && peakConns >= 8 && Clock::now() - lastRelease > std::chrono::seconds(1);
  if (release) {
    peakConns = 0;
    lastRelease = Clock::now();
  }
  lock.unlock();
  done.clear();
  if (release) ReleaseFreeMemory();
  lock.lock();
  // Another task may be waiting for the map to empty.
  cv.notify_all();
}

void Server::Impl::CloseAcceptor() {
  std::promise<void> closed;
  asio::post(acceptStrand, [&] {
    error_code ignored;
    acceptRetry.cancel();
    if (acceptor) acceptor->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

Error Server::Impl::Serve() {
  bool needListen = false;
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return ErrServerClosed;
    needListen = !listening;
  }
  if (needListen) {
    if (auto err = Listen()) return err;
  }
  std::unique_lock lock(mu);
  if (shuttingDown) return ErrServerClosed;
  if (serving) return Error::New("http: Serve called twice");
  serving = true;
  asio::post(acceptStrand, [this] { StartAccept(); });
  while (!shuttingDown) {
    cv.wait(lock, [&] { return shuttingDown || !finished.empty(); });
    Reap(lock);
  }
  return ErrServerClosed;
}

Error Server::Impl::Shutdown(const kit::Context& ctx) {
  {
    std::lock_guard lock(mu);
    shuttingDown = true;
    cv.notify_all();
  }
  CloseAcceptor();
  std::unique_lock lock(mu);
  for (auto& [id, entry] : conns) entry.conn->CloseIfIdle();
  auto stop = ctx.StopToken();
  for (;;) {
    Reap(lock);
    if (conns.empty()) return {};
    if (ctx.Done()) return ctx.Err();
    cv.wait(lock, stop, [&] { return !finished.empty() || conns.empty(); });
  }
}

void Server::Impl::CloseAll() {
  {
    std::lock_guard lock(mu);
    shuttingDown = true;
    cv.notify_all();
  }
  CloseAcceptor();
  std::unique_lock lock(mu);
  // Closing waits on the I/O threads, which may need mu meanwhile.
  std::vector<std::shared_ptr<ConnBase>> open;
  for (auto& [id, entry] : conns) open.push_back(entry.conn);
  lock.unlock();
  for (auto& conn : open) conn->CloseNow();
  cancelBase();
  lock.lock();
  for (;;) {
    Reap(lock);
    if (conns.empty()) return;
    cv.wait(lock, [&] { return !finished.empty() || conns.empty(); });
  }
}

void BoundAllocatorArenas(int arenas) { mallopt(M_ARENA_MAX, std::max(1, arenas)); }

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Serve and Shutdown hold the state themselves, so that a task still on its way
// out of them when the server is destroyed finds it alive.
Server::~Server() { impl_->CloseAll(); }

Error Server::Listen() { return impl_->Listen(); }

Error Server::Serve() {
  auto keep = impl_;
  return keep->Serve();
}

Error Server::Shutdown(const kit::Context& ctx) {
  auto keep = impl_;
  return keep->Shutdown(ctx);
}

Error Server::Close() {
  impl_->CloseAll();
  return {};
}

int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

size_t Server::HandlerThreads() const { return impl_->handlers->Threads(); }

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->listening) return "";
  auto addr = impl_->local.address();
  if (addr.is_v6()) return Sprintf("[%s]:%d", addr.to_string(), impl_->port);
  return Sprintf("%s:%d", addr.to_string(), impl_->port);
}

}  // namespace kit::httpserver
