/*
 * Performs HTTP requests with libcurl and returns a response once its final headers are in, while
 * the body may still be arriving. RoundTrip checks the request, wraps it in a Transfer and gives
 * it to the Pool, which picks an idle lane with the same key or starts a new one. The lane's
 * thread drives curl in Run, whose callbacks fill the Transfer; RoundTrip waits there for the
 * headers and ResponseBody then drains the chunks. The pool's lock and a Transfer's lock are not
 * held together. A dispatched exchange ends in Finish, which releases its waiters.
 */
#include "kit/httputils/transport.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

namespace kit::httputils {

// Exchanges run on lanes: a lane is a task of the transport with its own curl
// handles, so the one connection it caches is reused by the next exchange to
// the same host. A request body is read on the lane (a slow reader delays only
// its own exchange) and a response body waits in a bounded buffer; when that is
// full the lane pauses the transfer until the reader catches up.
namespace transport_detail {

namespace {

// Setup only predicts curl's choice with this value and does not pass it on, so it has to agree
// with curl's own threshold.
constexpr size_t kExpectThreshold = 1 << 20;  // bodies above this (or chunked) ask for 100-continue
// Stands for "no limit" in curl options where 0 would select curl's built-in default instead.
constexpr long kNoLimitMs = INT_MAX;

// Each Transport constructor calls this, possibly from several threads at once; the once_flag
// makes the process-wide setup run a single time.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The lower bound of 1 matters because curl reads 0 as "use the default": 500 microseconds
// truncate to 0 and are raised to 1.
long Millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, kNoLimitMs));
}

// Rounds up to whole seconds, so that 1.2 s becomes 2.199 s and then 2, while exactly 1 s stays 1.
long Seconds(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999)).count();
  return static_cast<long>(std::clamp<int64_t>(s, 1, INT_MAX));
}

}  // namespace

// One response header block as it arrives.
struct Block {
  // True from the status line until the blank line that ends the block; header lines outside that
  // span are ignored.
  bool started = false;
  int code = 0;
  std::string proto, reason;
  std::vector<Header::Field> fields;
  // A 3xx answer without a Location field cannot be followed, so OnHeader needs this to tell a
  // redirect from a final answer.
  bool location = false;
};

// The state of one exchange, shared by the caller, the response body and the lane.
struct Transfer {
  // The body is taken from the member req, which is declared earlier and so already filled. A
  // declared length of -1 means unknown, and 0 covers a request without a body whatever
  // ContentLength says. The key includes the proxy, since a connection made through one proxy
  // cannot serve a request meant for another route.
  Transfer(Request r, std::string proxyURL, URLParts parts)
      : req(std::move(r)), proxy(std::move(proxyURL)), url(std::move(parts)), body(req.Body) {
    declared = body ? (req.ContentLength < 0 ? -1 : req.ContentLength) : 0;
    key = url.scheme + "://" + url.host + ":" + url.port + "|" + proxy;
  }

  // Fixed at creation.
  Request req;
  std::string proxy;
  URLParts url;
  std::string key;  // which cached connection can serve it
  int64_t declared = 0;

  // Guards what the lane and the caller both touch. The condition variable is the _any kind
  // because RoundTrip and Read wait on it with a stop token.
  std::mutex mu;
  std::condition_variable_any cv;

  // Control.
  Error abortErr;     // why the exchange is being aborted; the first reason wins
  bool done = false;  // the lane has finished with the exchange
  Error doneErr;
  // Close and the failing path of RoundTrip wait for this before they return, so the caller may
  // then dispose of what its body reads from.
  bool released = false;  // the request body will not be read again
  bool closed = false;    // the caller closed the response body
  // Set and cleared under mu. The lane frees its handle only after Finish has cleared this, so a
  // non-null value seen under mu can be woken.
  CURLM* wake = nullptr;  // the lane's handle while it runs the exchange

  // Progress, for the time-outs.
  Clock::time_point start{};
  // Each stays unset until its phase is reached; CheckTimeouts works out the current phase from
  // which of them are set.
  std::optional<Clock::time_point> tlsStartAt, prereqAt, writtenAt;
  Clock::time_point lastProgress{};

  // Upload (touched by the lane only, except under mu as marked).
  std::shared_ptr<Reader> body;
  // Counts bytes handed to curl for the current attempt; OnSeek sets it back to 0 when the body is
  // sent again.
  int64_t sent = 0;
  bool bodyEOF = false;
  bool sendsBody = false;
  bool mayExpect = false;
  Duration expectWait{0};    // how long curl holds the body back for "100 Continue"
  bool sawContinue = false;  // under mu

  // Response.
  Block cur, lastComplete, final;
  bool headersDone = false;
  std::optional<ConnectionState> tls;
  std::deque<std::string> chunks;
  // Bytes of the front chunk already read, so a partly consumed chunk need not be copied or
  // trimmed.
  size_t frontOff = 0;
  // Unread bytes over all chunks; it must change together with chunks and frontOff, because
  // pausing and resuming depend on it.
  size_t buffered = 0;
  // A soft bound: OnWrite tests it before adding a piece, so buffered can pass it by up to one
  // piece.
  size_t limit = 1 << 20;
  bool paused = false;

  // The caller holds mu. The wakeup gets the lane out of its poll, and Run then sees abortErr on
  // its next turn. Once the exchange is done, this only notifies the waiters.
  void AbortLocked(const Error& why) {
    if (!done && !abortErr) {
      abortErr = why;
      if (wake) curl_multi_wakeup(wake);
    }
    cv.notify_all();
  }
};

struct Lane {
  std::string key;
  std::shared_ptr<Transfer> next;  // guarded by the pool's lock
  bool retire = false;             // guarded by the pool's lock
  Clock::time_point idleSince{};   // guarded by the pool's lock; when it last went idle
  // Set as the very last act of the lane's thread, after its final use of the pool's lock, so Reap
  // can join it while holding that lock.
  std::atomic<bool> exited{false};
  std::condition_variable_any cv;
  // The multi handle holds the cached connection, which is why the easy handle can be reset
  // between exchanges without losing it.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Declared last and therefore destroyed first: the jthread joins while the other members still
  // exist.
  std::jthread thread;
};

// What the curl callbacks of one exchange see.
struct RunState {
  Transfer* t;
  const TransportConfig* cfg;
  CURL* easy;
};

namespace {

// curl calls this once per header line, including the status line and the closing blank line. With
// redirects on, a 302 with Location followed by a 200 gives two blocks, and only the second
// becomes final. Returning anything but len would make curl fail the transfer.
size_t OnHeader(char* buf, size_t size, size_t n, void* ud) {
  auto& rs = *static_cast<RunState*>(ud);
  Transfer& t = *rs.t;
  size_t len = size * n;
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lock(t.mu);
  if (t.headersDone) return len;  // trailers
  if (line.substr(0, 5) == "HTTP/") {
    t.cur = Block{};
    t.cur.started = true;
    auto sp = line.find(' ');
    t.cur.proto = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) {
      std::string_view rest = TrimSpace(line.substr(sp + 1));
      int code = 0;
      size_t i = 0;
      // "HTTP/1.1 404 Not Found" gives proto "HTTP/1.1", code 404 and reason "Not Found". At most
      // three digits are read, and a status line without a reason leaves it empty.
      for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); i++)
        code = code * 10 + (rest[i] - '0');
      t.cur.code = code;
      t.cur.reason = std::string(TrimSpace(rest.substr(i)));
    }
    return len;
  }
  if (line.empty()) {
    if (!t.cur.started) return len;
    Block b = std::move(t.cur);
    t.cur = Block{};
    // Kept before deciding whether the block is final, so that Finish can fall back on it if curl
    // does not go on to another request.
    t.lastComplete = b;
    if (b.code == 100) t.sawContinue = true;
    if (b.code < 200) return len;  // an interim answer such as 100 Continue
    bool redirect = rs.cfg->MaxRedirects > 0 && b.code >= 300 && b.code < 400 && b.location;
    bool expectRetry = b.code == 417 && t.mayExpect;  // curl sends again without the Expect header
    if (redirect || expectRetry) return len;
    t.final = std::move(b);
    // From here on the block counts as the answer: RoundTrip wakes, later header lines are ignored
    // and OnWrite starts to keep body bytes.
    t.headersDone = true;
    t.cv.notify_all();
    return len;
  }
  if (!t.cur.started) return len;
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous field.
    if (!t.cur.fields.empty()) {
      // "X-A: one" followed by an indented "two" becomes the single value "one two".
      t.cur.fields.back().second += ' ';
      t.cur.fields.back().second += TrimSpace(line);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view key = TrimSpace(line.substr(0, colon));
  t.cur.fields.emplace_back(std::string(key), std::string(TrimSpace(line.substr(colon + 1))));
  if (EqualFold(key, "Location")) t.cur.location = true;
  return len;
}

// Runs on the lane and copies each piece into the buffer. Returning 0 makes curl end the transfer
// with a write error; Run then reports abortErr in its place.
size_t OnWrite(char* buf, size_t size, size_t n, void* ud) {
  Transfer& t = *static_cast<RunState*>(ud)->t;
  size_t len = size * n;
  std::lock_guard lock(t.mu);
  if (!t.headersDone) return len;  // the body of a redirect or of an interim answer
  if (t.closed || t.abortErr) return 0;
  if (t.buffered >= t.limit) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and hands them over again on resume
  }
  t.chunks.emplace_back(buf, len);
  t.buffered += len;
  t.lastProgress = Clock::now();
  t.cv.notify_all();
  return len;
}

// Supplies curl with the next part of the request body. The reader is called without mu, so that a
// slow one does not block a caller that needs the lock; the state is therefore checked again
// afterwards.
size_t OnRead(char* buf, size_t size, size_t n, void* ud) {
  Transfer& t = *static_cast<RunState*>(ud)->t;
  size_t want = size * n;
  std::shared_ptr<Reader> body;
  {
    std::lock_guard lock(t.mu);
    if (t.abortErr) {
      t.released = true;
      t.cv.notify_all();
      return CURL_READFUNC_ABORT;
    }
    if (t.bodyEOF || !t.body) return 0;
    // Never asks for more than was declared: with 10 bytes declared and 8 sent, want becomes 2,
    // and at 10 sent it is 0, which ends the upload.
    if (t.declared >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), t.declared - t.sent));
    if (want == 0) return 0;
    body = t.body;
  }
  IoResult r;
  // A reader may return nothing without an error now and then, but 101 such reads in a row are
  // turned into a failure so the lane does not spin forever.
  for (int empty = 0;; empty++) {
    r = body->Read(std::span<char>(buf, want));
    if (r.n > 0 || r.err) break;
    if (empty >= 100) {
      r.err = Error::New("multiple Read calls return no data or error");
      break;
    }
  }
  std::lock_guard lock(t.mu);
  // Bytes and an error can arrive together, so the bytes are counted before the error is looked
  // at.
  if (r.n > 0) {
    t.sent += static_cast<int64_t>(r.n);
    t.lastProgress = Clock::now();
  }
  Error fail;
  if (r.err && !r.err.Is(ErrEOF)) {
    fail = r.err;
  } else if (r.err) {
    t.bodyEOF = true;
    // An end before the declared length, say 7 bytes of 10, has to fail, since the length was
    // already promised to the server.
    if (t.declared >= 0 && t.sent < t.declared)
      fail = Errorf("http: ContentLength=%d with Body length %d", t.declared, t.sent);
  }
  if (fail && !t.abortErr) t.abortErr = fail;
  // Also catches an abort that came in while the reader was running without the lock.
  if (t.abortErr) {
    t.released = true;
    t.cv.notify_all();
    return CURL_READFUNC_ABORT;
  }
  // Marks the moment the last byte was handed over, from which the wait for response headers is
  // timed. With a known length there is no need to see EOF first.
  if (!t.writtenAt && (t.bodyEOF || (t.declared >= 0 && t.sent == t.declared))) t.writtenAt = Clock::now();
  return r.n;
}

// curl calls this when it must send the body again, for instance after a redirect or on a fresh
// connection. Only a return to the start is supported: an untouched body needs nothing, and a used
// one is replaced through GetBody.
int OnSeek(void* ud, curl_off_t offset, int origin) {
  Transfer& t = *static_cast<RunState*>(ud)->t;
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  {
    std::lock_guard lock(t.mu);
    if (t.sent == 0 && !t.bodyEOF) return CURL_SEEKFUNC_OK;
    if (!t.req.GetBody) return CURL_SEEKFUNC_CANTSEEK;
  }
  // Called without mu because it is the caller's code and may take its time.
  auto fresh = t.req.GetBody();
  std::lock_guard lock(t.mu);
  if (fresh.err || !fresh.value) return CURL_SEEKFUNC_FAIL;
  t.body = std::move(fresh.value);
  t.sent = 0;
  t.bodyEOF = false;
  // The upload starts over, so the wait for response headers must not keep running from the first
  // attempt.
  t.writtenAt.reset();
  return CURL_SEEKFUNC_OK;
}

// Runs as the TLS handshake begins, so after the TCP connection is made.
CURLcode OnSSLContext(CURL*, void*, void* ud) {
  Transfer& t = *static_cast<RunState*>(ud)->t;
  std::lock_guard lock(t.mu);
  // Only the first handshake is timed; by the time a redirect leads to another one, prereqAt is
  // set and the connection limits no longer apply.
  if (!t.tlsStartAt) t.tlsStartAt = Clock::now();
  return CURLE_OK;
}

// Runs once the connection is ready (new or reused), before the request goes out.
int OnPrereq(void* ud, char*, char*, int, int) {
  auto& rs = *static_cast<RunState*>(ud);
  Transfer& t = *rs.t;
  std::optional<ConnectionState> cs;
  if (t.url.scheme == "https") {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(rs.easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals) {
      SSL* ssl = static_cast<SSL*>(info->internals);
      cs.emplace();
      cs->Version = static_cast<uint16_t>(SSL_version(ssl));
      if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) cs->CipherSuite = SSL_CIPHER_get_protocol_id(c);
      // The get0 call lends the certificate without adding a reference, so nothing is freed here.
      cs->PeerCertificate = tlsutils::PeerCertificateFromX509(SSL_get0_peer_certificate(ssl));
    }
  }
  Error rejected;
  // The check runs before every request, on a reused connection too, and without mu because it is
  // caller-supplied code. If no TLS details could be obtained, the exchange is rejected.
  if (t.url.scheme == "https" && rs.cfg->TLSClientConfig.VerifyPeerCertificate) {
    rejected = cs ? rs.cfg->TLSClientConfig.VerifyPeerCertificate(cs->PeerCertificate)
                  : Error::New("tls: no peer certificate to check");
    if (rejected) rejected = Errorf("tls: peer certificate rejected: %w", rejected);
  }
  std::lock_guard lock(t.mu);
  auto now = Clock::now();
  t.prereqAt = now;
  t.lastProgress = now;
  // With nothing to upload the request counts as written at once, so ResponseHeaderTimeout starts
  // here.
  if (!t.sendsBody || t.declared == 0) t.writtenAt = now;
  t.tls = std::move(cs);
  if (rejected) {
    // Recorded so that Run reports this reason instead of curl's general error for an aborting
    // callback.
    if (!t.abortErr) t.abortErr = rejected;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Prefers the detailed text in errbuf to curl's generic one. Time-outs and certificate failures
// wrap ErrTimeout and ErrCertificate, so callers can test for them without parsing text. Run calls
// this holding t.mu.
Error MapCurlError(CURLcode rc, CURL* e, const char* errbuf, const Transfer& t, const TransportConfig& cfg) {
  std::string detail = (errbuf && *errbuf) ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  long oserr = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &oserr);
  std::string hostport = t.url.host + ":" + t.url.port;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Errorf("dial tcp: lookup %s: %s", t.url.host, detail);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Errorf("proxyconnect tcp: %s", detail);
    case CURLE_COULDNT_CONNECT:
      // With a proxy set, the connection that failed was the one to the proxy, so the target's
      // address would mislead.
      if (!t.proxy.empty()) return Errorf("proxyconnect tcp: %s", detail);
      if (oserr) return Errorf("dial tcp %s: connect: %s", hostport, std::strerror(static_cast<int>(oserr)));
      return Errorf("dial tcp %s: %s", hostport, detail);
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Wrap(detail, ErrTimeout);
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error::Wrap("tls: failed to verify certificate: x509: " + detail, ErrCertificate);
    case CURLE_SSL_CONNECT_ERROR:
      return Errorf("tls: handshake failure: %s", detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return Errorf("stopped after %d redirects", cfg.MaxRedirects);
    case CURLE_SEND_FAIL_REWIND:
      return Errorf("http: the request body cannot be sent again: %s", detail);
    default:
      return Error::New(detail);
  }
}

}  // namespace

}  // namespace transport_detail

using namespace transport_detail;

// Owns the lanes and decides which one serves an exchange. mu_ guards the lists, closing_ and the
// lane fields marked as such; it is released while an exchange runs, so exchanges do not hold each
// other up.
class Transport::Pool {
 public:
  explicit Pool(TransportConfig c) : cfg(std::move(c)) {}

  ~Pool() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (auto& l : lanes_) {
        l->thread.request_stop();
        l->cv.notify_all();
      }
    }
    // Joined without the lock, because each lane needs it to finish. Exchanges still running end
    // with ErrTransportClosed, and a request body blocked in Read delays this until it returns.
    for (auto& l : lanes_)
      if (l->thread.joinable()) l->thread.join();
  }

  // On an error the transfer was not taken on and nobody will finish it, so the caller must not
  // wait on it. There is no cap on lanes: if none with this key is idle, a new one starts.
  Error Dispatch(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(mu_);
    if (closing_) return ErrTransportClosed;
    Reap();
    RetireExpired(Clock::now());
    // Searches from the back to take the most recently used lane, which leaves the older ones to
    // reach their idle time-out.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key != t->key) continue;
      Lane* l = *it;
      // Turns the reverse iterator into a forward one to the same element. Removing the lane under
      // the same lock that sets next keeps a second request from getting it.
      idle_.erase(std::next(it).base());
      l->next = t;
      l->cv.notify_all();
      return {};
    }
    auto lane = std::make_unique<Lane>();
    lane->key = t->key;
    lane->next = t;
    Lane* raw = lane.get();
    try {
      // The new thread cannot go past its first lock of mu_ until this call returns, by which time
      // the lane is in lanes_. If the thread cannot start, the unique_ptr frees the lane.
      raw->thread = std::jthread([this, raw](std::stop_token st) { LaneMain(raw, st); });
    } catch (const std::system_error& e) {
      return Errorf("http: cannot start a transfer task: %s", e.what());
    }
    lanes_.push_back(std::move(lane));
    return {};
  }

  // Affects idle lanes only; a busy one may still return to the pool after its exchange.
  void CloseIdle() {
    std::lock_guard lock(mu_);
    for (Lane* l : idle_) {
      l->retire = true;
      l->cv.notify_all();
    }
    idle_.clear();
  }

  size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  // Constant for the pool's lifetime, so lanes read it without the lock.
  const TransportConfig cfg;

 private:
  // Takes the lanes idle for IdleConnTimeout or longer out of the pool: a lane
  // whose task has not yet woken to its time-out must not be handed a request.
  void RetireExpired(Clock::time_point now) {
    if (cfg.IdleConnTimeout <= Duration::zero()) return;
    auto expired = [&](Lane* l) { return now - l->idleSince >= cfg.IdleConnTimeout; };
    // Lanes are flagged before the removal, because remove_if leaves unspecified values in the
    // tail that is then erased.
    for (Lane* l : idle_) {
      if (!expired(l)) continue;
      l->retire = true;
      l->cv.notify_all();
    }
    idle_.erase(std::remove_if(idle_.begin(), idle_.end(), expired), idle_.end());
  }

  // Joins the lanes that have ended; they no longer take the lock.
  void Reap() {
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      if ((*it)->exited.load()) {
        (*it)->thread.join();
        it = lanes_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The life of a lane: wait for a transfer, run it without the lock, rejoin the pool if allowed,
  // then finish it. The wait and every change to the lists happen under mu_.
  void LaneMain(Lane* lane, std::stop_token st) {
    lane->multi = curl_multi_init();
    lane->easy = curl_easy_init();
    curl_multi_setopt(lane->multi, CURLMOPT_MAXCONNECTS, 1L);
    std::unique_lock lock(mu_);
    while (lane->multi && lane->easy) {
      if (!lane->next) {
        auto ready = [&] { return lane->next || lane->retire || closing_; };
        if (cfg.IdleConnTimeout > Duration::zero())
          lane->cv.wait_until(lock, st, lane->idleSince + cfg.IdleConnTimeout, ready);
        else
          lane->cv.wait(lock, st, ready);
        // Tests next rather than the reason for waking, so a transfer already handed over is not
        // dropped when a stop or time-out arrives at the same moment.
        if (!lane->next) break;  // idle too long, retired, or the transport is closing
      }
      std::shared_ptr<Transfer> t = std::move(lane->next);
      lock.unlock();
      Error err = Run(*lane, *t, st);
      bool sawContinue = false, sentUnasked = false;
      {
        std::lock_guard tlock(t->mu);
        sawContinue = t->sawContinue;
        // True when the body went out although no "100 Continue" came, which means the wait ran
        // out.
        sentUnasked = t->mayExpect && !t->sawContinue && t->sent > 0;
      }
      lock.lock();
      // A host that let the wait run out this time is not waited for long again.
      if (sawContinue) continuers_.insert(t->key);
      if (sentUnasked) continuers_.erase(t->key);
      // Back in the pool before the caller learns that the exchange is over,
      // so that its next request finds this connection.
      bool keep = !closing_ && !st.stop_requested() && Keep(*lane);
      if (keep) {
        lane->idleSince = Clock::now();
        // A new transfer may be put in next before Finish below has run; the loop picks it up on
        // its next turn.
        idle_.push_back(lane);
      }
      lock.unlock();
      Finish(*t, err);
      t.reset();
      lock.lock();
      if (!keep) break;
    }
    // A lane that timed out is still listed here, and must be gone before the lock is released or
    // Dispatch could pick it.
    idle_.erase(std::remove(idle_.begin(), idle_.end(), lane), idle_.end());
    // Set only when creating a curl handle failed and the loop was skipped; finishing it keeps its
    // caller from waiting forever.
    std::shared_ptr<Transfer> orphan = std::move(lane->next);
    lock.unlock();
    if (orphan) Finish(*orphan, ErrTransportClosed);
    if (lane->easy) curl_easy_cleanup(lane->easy);
    if (lane->multi) curl_multi_cleanup(lane->multi);
    lane->exited.store(true);
  }

  // The caller holds mu_ and the lane is not yet in idle_, hence the strict comparisons: with
  // MaxIdleConnsPerHost 2, one idle lane of the key lets this one stay and two do not. A per-host
  // limit of 0 or less keeps none, whereas a total limit of 0 or less means no total limit.
  bool Keep(const Lane& lane) const {
    size_t sameHost = std::count_if(idle_.begin(), idle_.end(), [&](Lane* l) { return l->key == lane.key; });
    return cfg.MaxIdleConnsPerHost > 0 && sameHost < static_cast<size_t>(cfg.MaxIdleConnsPerHost) &&
           (cfg.MaxIdleConns <= 0 || idle_.size() < static_cast<size_t>(cfg.MaxIdleConns));
  }

  // Turns the configuration and the request into curl options, and sets sendsBody, mayExpect and
  // expectWait, which the callbacks and CheckTimeouts rely on. curl does not copy the header list
  // or errbuf, so both must outlive the transfer; Run frees the list.
  Error Setup(CURL* e, Transfer& t, RunState& rs, curl_slist*& headers, char* errbuf) {
    const auto& tls = cfg.TLSClientConfig;
    bool https = t.url.scheme == "https";
    curl_easy_setopt(e, CURLOPT_URL, t.req.URL.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for time-outs, which does not work in a program with many
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // Leaves "/../" and "/./" in the path as the caller wrote them.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // Without this the proxy's "200" reply to CONNECT would reach OnHeader and be taken for the
    // final answer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     cfg.ForceAttemptHTTP2 ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
    if (cfg.MaxRedirects > 0) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(cfg.MaxRedirects));
    }

    // The phase limits are enforced by the lane; curl's own connect limit only backs them up.
    long connectMs = kNoLimitMs;
    // With a 30 s dial and a 10 s handshake limit, https gets 41000 ms and http 31000 ms; the
    // extra second lets CheckTimeouts report first. If a limit that applies is off, curl's is
    // lifted as well.
    if (cfg.DialTimeout > Duration::zero() && (!https || cfg.TLSHandshakeTimeout > Duration::zero()))
      connectMs = Millis(cfg.DialTimeout + (https ? cfg.TLSHandshakeTimeout : Duration::zero())) + 1000;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    if (cfg.KeepAlive > Duration::zero()) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, Seconds(cfg.KeepAlive));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, Seconds(cfg.KeepAlive));
    }
    // Set even without an idle limit, since curl would otherwise apply its own maximum age to
    // cached connections.
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     cfg.IdleConnTimeout > Duration::zero() ? Seconds(cfg.IdleConnTimeout) : long(INT_MAX));
    t.expectWait = ExpectWait(t.key);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(t.expectWait));

    // An explicit proxy (or "") and an empty bypass list keep curl from reading the environment itself.
    curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");

    // These constants set the lowest version accepted; a MinVersion not listed below means TLS
    // 1.2.
    long version = CURL_SSLVERSION_TLSv1_2;
    switch (tls.MinVersion) {
      case tlsutils::VersionTLS10:
        version = CURL_SSLVERSION_TLSv1_0;
        break;
      case tlsutils::VersionTLS11:
        version = CURL_SSLVERSION_TLSv1_1;
        break;
      case tlsutils::VersionTLS13:
        version = CURL_SSLVERSION_TLSv1_3;
        break;
      default:
        break;
    }
    curl_easy_setopt(e, CURLOPT_SSLVERSION, version);
    curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, version);
    auto lists = tlsutils::OpenSSLCipherListsFor(tls.CipherSuites);
    if (!lists.tls12.empty()) curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, lists.tls12.c_str());
    if (!lists.tls13.empty()) curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, lists.tls13.c_str());
    long verify = tls.InsecureSkipVerify ? 0L : 1L;
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
    if (!tls.RootCAPEM.empty()) {
      // CURL_BLOB_COPY makes curl take its own copy, so the local blob may go out of scope. PEM
      // data takes precedence over a file.
      curl_blob blob{const_cast<char*>(tls.RootCAPEM.data()), tls.RootCAPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    } else if (!tls.RootCAFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, tls.RootCAFile.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, tls.RootCAFile.c_str());
    }

    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &rs);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &rs);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &rs);
    if (https) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &rs);
    }

    const std::string& m = t.req.Method;
    // POST, PUT and PATCH go this way even without a body, and then announce length 0. Any other
    // method, GET included, does so only when it has a body, and HEAD never does.
    t.sendsBody = m != "HEAD" && (t.body || m == "POST" || m == "PUT" || m == "PATCH");
    if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!t.sendsBody) {
      if (m == "GET")
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      else
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      if (m == "PUT") {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        // A declared length of -1 tells curl that the size is unknown.
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(t.declared));
      } else {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t.declared));
        if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      }
      curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &rs);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &rs);
    }

    const Header& h = t.req.Header;
    for (const auto& [k, v] : h.Fields()) {
      // Framing is derived from the declared length, so a caller's own values could contradict
      // what is really sent.
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
      // In curl's header syntax "Name;" sends a header with an empty value, while "Name:" would
      // remove it.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers = curl_slist_append(headers, line.c_str());
    }
    // curl's own defaults that the caller did not ask for.
    if (!h.Has("Accept")) headers = curl_slist_append(headers, "Accept:");
    if (t.sendsBody && !h.Has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
    if (cfg.ExpectContinueTimeout <= Duration::zero() && !h.Has("Expect"))
      headers = curl_slist_append(headers, "Expect:");
    // Foresees whether the request will carry Expect: 2 MiB or an unknown length does, exactly 1
    // MiB does not. OnHeader uses it for a 417, CheckTimeouts for the stall clock and LaneMain for
    // learning about the host.
    t.mayExpect = t.sendsBody && (h.Has("Expect") || (cfg.ExpectContinueTimeout > Duration::zero() &&
                                                      (t.declared < 0 || t.declared > int64_t(kExpectThreshold))));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    return {};
  }

  // How long a body is held back for "100 Continue" from the host of key (a
  // second, curl's own default, when no wait is set).
  Duration ExpectWait(const std::string& key) {
    Duration wait = cfg.ExpectContinueTimeout > Duration::zero() ? cfg.ExpectContinueTimeout : std::chrono::seconds(1);
    if (cfg.KnownContinueTimeout <= Duration::zero()) return wait;
    std::lock_guard lock(mu_);
    return continuers_.count(key) ? cfg.KnownContinueTimeout : wait;
  }

  // The time-outs of the lane's phases; waitMs is lowered to the nearest deadline.
  Error CheckTimeouts(Transfer& t, Clock::time_point now, long& waitMs) {
    auto until = [&](Clock::time_point deadline) {
      // The added millisecond makes up for truncation: 10.4 ms left gives 11, so the poll does not
      // wake just before the deadline and spin.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      waitMs = std::min<long>(waitMs, static_cast<long>(std::max<int64_t>(left, 0)));
      return now >= deadline;
    };
    if (!t.prereqAt) {
      // The dial limit covers the time up to the start of TLS, and the handshake limit takes over
      // from there until OnPrereq has run.
      if (!t.tlsStartAt && cfg.DialTimeout > Duration::zero() && until(t.start + cfg.DialTimeout))
        return Error::Wrap(Sprintf("dial tcp %s:%s: i/o timeout", t.url.host, t.url.port), ErrTimeout);
      if (t.tlsStartAt && cfg.TLSHandshakeTimeout > Duration::zero() && until(*t.tlsStartAt + cfg.TLSHandshakeTimeout))
        return Error::Wrap("TLS handshake timeout", ErrTimeout);
    }
    if (t.writtenAt && !t.headersDone && cfg.ResponseHeaderTimeout > Duration::zero() &&
        until(*t.writtenAt + cfg.ResponseHeaderTimeout))
      return Error::Wrap("timeout awaiting response headers", ErrTimeout);
    // A transfer paused because the reader is slow is not stalled, so it is left out.
    if (cfg.StallTimeout > Duration::zero() && t.prereqAt && !t.paused) {
      // Between the last body byte and the final headers nothing is expected to move;
      // ResponseHeaderTimeout covers that gap.
      bool moving = t.headersDone || !t.writtenAt;
      Clock::time_point from = t.lastProgress;
      // Waiting for the go-ahead is no stall: the body is held back on purpose.
      if (t.mayExpect && t.sent == 0 && !t.headersDone) from = std::max(from, *t.prereqAt + t.expectWait);
      if (moving && until(from + cfg.StallTimeout))
        return Error::Wrap(Sprintf("transfer stalled for %v", cfg.StallTimeout), ErrTimeout);
    }
    return {};
  }

  // Runs one exchange; the error that Finish reports.
  Error Run(Lane& lane, Transfer& t, std::stop_token st) {
    CURL* e = lane.easy;
    curl_easy_reset(e);
    RunState rs{&t, &cfg, e};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    {
      std::lock_guard lock(t.mu);
      t.start = t.lastProgress = Clock::now();
      t.limit = std::max<size_t>(cfg.ResponseBufferSize, 16 * 1024);
      // The caller may have given up before the lane got here. Testing this and setting wake under
      // one lock means that a later abort is sure to find the handle.
      if (t.abortErr) return t.abortErr;
      t.wake = lane.multi;
    }
    Error err = Setup(e, t, rs, headers, errbuf);
    if (!t.sendsBody) {
      std::lock_guard lock(t.mu);
      // No body will be read, so a caller that closes early need not wait for the lane.
      t.released = true;
      t.cv.notify_all();
    }
    CURLcode result = CURLE_OK;
    if (!err) {
      curl_multi_add_handle(lane.multi, e);
      CURLM* m = lane.multi;
      // Cancellation and shutdown cut the poll short through these. Their destructors wait for a
      // callback in progress, so none can touch the handle after Run returns.
      std::stop_callback ctxWake(t.req.Ctx.StopToken(), [m] { curl_multi_wakeup(m); });
      std::stop_callback laneWake(st, [m] { curl_multi_wakeup(m); });
      while (true) {
        int running = 0;
        curl_multi_perform(m, &running);
        bool finished = false;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
          if (msg->msg == CURLMSG_DONE) {
            finished = true;
            result = msg->data.result;
          }
        }
        // Checked before the aborts, so a transfer that has just completed is not reported as
        // cancelled.
        if (finished) break;
        bool unpause = false;
        long waitMs = 1000;
        {
          std::lock_guard lock(t.mu);
          Error abort = t.abortErr;
          if (!abort && t.req.Ctx.Done()) abort = t.req.Ctx.Err();
          if (!abort && st.stop_requested()) abort = ErrTransportClosed;
          if (!abort) abort = CheckTimeouts(t, Clock::now(), waitMs);
          if (abort) {
            // Stored so that the callbacks refuse further data too; a reason recorded earlier is
            // kept.
            if (!t.abortErr) t.abortErr = abort;
            err = t.abortErr;
          } else if (t.paused && t.buffered <= t.limit / 2) {
            t.paused = false;
            unpause = true;
          }
        }
        if (err) break;
        if (unpause) {
          // Must be called without t.mu, because curl may call OnWrite from inside it and OnWrite
          // takes that lock. The loop then goes straight back to curl, which may have data at
          // hand.
          curl_easy_pause(e, CURLPAUSE_CONT);
          continue;
        }
        curl_multi_poll(m, nullptr, 0, static_cast<int>(waitMs), nullptr);
      }
      // Detaches the handle before the header list is freed and before the next exchange resets
      // it.
      curl_multi_remove_handle(m, e);
    }
    curl_slist_free_all(headers);
    if (!err && result != CURLE_OK) {
      std::lock_guard lock(t.mu);
      if (!t.abortErr && result == CURLE_SEND_ERROR && RefusedBeforeBody(t, e)) return {};
      // A recorded reason says more than the error curl gives when a callback stops it.
      err = t.abortErr ? t.abortErr : MapCurlError(result, e, errbuf, t, cfg);
    }
    return err;
  }

  // A server may refuse a request (401, say) and close the connection before
  // it has read the body: the upload then fails, yet the refusal was received
  // and is the answer. The caller holds t.mu.
  static bool RefusedBeforeBody(Transfer& t, CURL* e) {
    long code = 0;
    if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code < 400) return false;
    if (t.headersDone) return t.final.code == code;
    // The block may be incomplete: if the status line and two fields of a 401 arrived before the
    // connection broke, cur holds them and serves as the answer.
    Block& seen = t.lastComplete.code == code ? t.lastComplete : t.cur;
    if (seen.code != code) return false;
    t.lastComplete = seen;  // Finish takes it as the answer, with what came of its body
    return true;
  }

  // Publishes the outcome exactly once per transfer, and wakes everyone waiting for headers, data
  // or the release of the body. If the headers were already delivered, the error reaches the
  // caller through the body's Read.
  static void Finish(Transfer& t, Error err) {
    std::lock_guard lock(t.mu);
    t.wake = nullptr;
    if (!err && !t.headersDone) {
      // Excludes interim answers and the initial 0: a server that sends only "100 Continue" and
      // closes has not answered.
      if (t.lastComplete.code >= 200) {
        t.final = t.lastComplete;  // an answer that curl chose not to act on after all
        t.headersDone = true;
      } else {
        err = Error::New("http: server closed the connection without a response");
      }
    }
    t.doneErr = err;
    t.done = true;
    t.released = true;
    t.cv.notify_all();
  }

  mutable std::mutex mu_;
  // Owns every lane, busy or idle; idle_ only points into it, and lanes are removed here by Reap
  // after their thread has ended.
  std::list<std::unique_ptr<Lane>> lanes_;
  std::vector<Lane*> idle_;  // most recently used last
  std::set<std::string> continuers_;  // hosts (keys) that have sent "100 Continue"
  bool closing_ = false;
};

namespace {

// The reading side of a Transfer, which it keeps alive by sharing it; it holds no reference to the
// pool.
class ResponseBody final : public ReadCloser {
 public:
  explicit ResponseBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  // Dropping the body without closing it would otherwise leave the lane paused on a full buffer.
  ~ResponseBody() override { Close(); }

  // Returns what is buffered without waiting to fill buf, and reports an error or EOF only once
  // the buffer is empty. With chunks of 4 and 8 bytes and a buf of 10, it returns 10 and leaves
  // frontOff at 6.
  IoResult Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    Transfer& t = *t_;
    std::unique_lock lock(t.mu);
    t.cv.wait(lock, t.req.Ctx.StopToken(), [&] { return t.closed || !t.chunks.empty() || t.done; });
    if (t.closed) return {0, ErrBodyClosed};
    if (!t.chunks.empty()) {
      size_t n = 0;
      while (n < buf.size() && !t.chunks.empty()) {
        const std::string& front = t.chunks.front();
        size_t k = std::min(buf.size() - n, front.size() - t.frontOff);
        std::memcpy(buf.data() + n, front.data() + t.frontOff, k);
        n += k;
        t.frontOff += k;
        if (t.frontOff == front.size()) {
          t.chunks.pop_front();
          t.frontOff = 0;
        }
      }
      t.buffered -= n;
      // Uses the same half mark as Run, so the lane is woken only when it will really resume.
      if (t.paused && t.buffered <= t.limit / 2 && t.wake) curl_multi_wakeup(t.wake);
      return {n, {}};
    }
    if (t.done) return {0, t.doneErr ? t.doneErr : ErrEOF};
    // Reached when the wait ended through cancellation with nothing to deliver; the exchange is
    // aborted as well.
    Error why = t.req.Ctx.Err();
    if (!why) why = ErrCanceled;
    t.AbortLocked(why);
    return {0, why};
  }

  // Discards unread data and aborts the exchange if it is still running; a second call does
  // nothing. Reading to EOF first lets the exchange end normally, so its connection can be reused.
  Error Close() override {
    Transfer& t = *t_;
    std::unique_lock lock(t.mu);
    if (t.closed) return {};
    t.closed = true;
    t.chunks.clear();
    t.frontOff = 0;
    t.buffered = 0;
    t.AbortLocked(ErrBodyClosed);
    // Waits without a stop token: even a cancelled caller must not return while the lane may still
    // be reading the request body.
    t.cv.wait(lock, [&] { return t.released; });
    return {};
  }

 private:
  std::shared_ptr<Transfer> t_;
};

}  // namespace

Transport::Transport(TransportConfig config) {
  CurlGlobalInit();
  pool_ = std::make_shared<Pool>(std::move(config));
}

Transport::~Transport() = default;

const TransportConfig& Transport::Config() const { return pool_->cfg; }

void Transport::CloseIdleConnections() { pool_->CloseIdle(); }

size_t Transport::IdleConnections() const { return pool_->Idle(); }

// Blocks until the final headers arrive, the exchange fails or the context is cancelled. Bad
// requests are turned away before a lane is involved.
Result<Response> Transport::RoundTrip(const Request& req) {
  if (auto err = req.Ctx.Err()) return err;
  auto parts = SplitURL(req.URL);
  if (parts.err) return parts.err;
  if (parts.value.scheme != "http" && parts.value.scheme != "https")
    return Errorf("unsupported protocol scheme %q", parts.value.scheme);
  if (parts.value.host.empty()) return Errorf("http: no Host in request URL %q", req.URL);
  // A method follows the same token rule as a header name, so the name check is reused with an
  // empty value.
  if (!ValidHeaderField(req.Method, "")) return Errorf("net/http: invalid method %q", req.Method);
  for (const auto& [k, v] : req.Header.Fields())
    if (!ValidHeaderField(k, v)) return Errorf("net/http: invalid header field %q", k);
  std::string proxy;
  if (pool_->cfg.Proxy) {
    auto p = pool_->cfg.Proxy(req);
    if (p.err) return p.err;
    proxy = std::move(p.value);
  }

  auto t = std::make_shared<Transfer>(req, std::move(proxy), std::move(parts.value));
  if (auto err = pool_->Dispatch(t)) return err;

  std::unique_lock lock(t->mu);
  t->cv.wait(lock, req.Ctx.StopToken(), [&] { return t->headersDone || t->done; });
  // Either the lane finished with an error, or the wait was cancelled and the exchange must be
  // aborted here. If the headers did arrive, a later failure is left for the body to report.
  if (!t->headersDone) {
    Error err = t->doneErr;
    if (!t->done) {
      err = req.Ctx.Err();
      if (!err) err = ErrCanceled;
      t->AbortLocked(err);
    }
    t->cv.wait(lock, [&] { return t->released; });
    return err ? err : Error::New("http: no response");
  }
  Response resp;
  resp.StatusCode = t->final.code;
  // HTTP/2 sends no reason phrase, so the standard text for the code fills in.
  std::string reason = t->final.reason.empty() ? std::string(StatusText(t->final.code)) : t->final.reason;
  resp.Status = std::to_string(t->final.code) + (reason.empty() ? "" : " " + reason);
  resp.Proto = t->final.proto;
  for (const auto& [k, v] : t->final.fields) resp.Header.Add(k, v);
  resp.TLS = t->tls;
  std::string cl = resp.Header.Get("Content-Length");
  // Accepts digits only, and at most 18 of them, so stoll can neither throw nor overflow;
  // otherwise ContentLength keeps its initial value.
  if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19)
    resp.ContentLength = std::stoll(cl);
  // The lock refers to a mutex inside t, so it has to be released before t is given away.
  lock.unlock();
  resp.Body = std::make_shared<ResponseBody>(std::move(t));
  return resp;
}

// Counts the processors this process may run on, plus one: an affinity of 4 gives 5. It is
// computed once, so later affinity changes have no effect.
int DefaultMaxIdleConnsPerHost() {
  static const int n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    int procs = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
    if (procs <= 0) procs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return procs + 1;
  }();
  return n;
}

// Zero means "use the default". A negative duration passes through and, as the pool tests for
// values above zero, turns that limit or feature off. Settings not assigned here keep the defaults
// of TransportConfig.
Result<TransportConfig> SettleTransportOptions(const TransportOptions& o) {
  auto pick = [](Duration v, Duration zero) { return v == Duration::zero() ? zero : v; };
  TransportConfig c;
  c.DialTimeout = pick(o.DialTimeout, std::chrono::seconds(30));
  c.KeepAlive = pick(o.KeepAlive, std::chrono::seconds(30));
  auto tls = tlsutils::NewTLSConfig(o.MinTLSVersion, o.CipherSuites);
  if (tls.err) return tls.err;
  c.TLSClientConfig = std::move(tls.value);
  // Has to follow the assignment above, which replaces the whole TLS configuration.
  c.TLSClientConfig.InsecureSkipVerify = o.InsecureSkipVerify;
  c.MaxIdleConns = o.MaxIdleConns == 0 ? 100 : o.MaxIdleConns;
  c.IdleConnTimeout = pick(o.IdleConnTimeout, std::chrono::seconds(90));
  c.ResponseHeaderTimeout = pick(o.ResponseHeaderTimeout, std::chrono::seconds(10));
  c.TLSHandshakeTimeout = pick(o.TLSHandshakeTimeout, std::chrono::seconds(10));
  c.ExpectContinueTimeout = pick(o.ExpectContinueTimeout, std::chrono::seconds(1));
  c.MaxIdleConnsPerHost = o.MaxIdleConnsPerHost == 0 ? DefaultMaxIdleConnsPerHost() : o.MaxIdleConnsPerHost;
  c.Proxy = o.Proxy ? o.Proxy : ProxyFunc(ProxyFromEnvironment);
  c.ForceAttemptHTTP2 = true;
  return c;
}

Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& options) {
  auto cfg = SettleTransportOptions(options);
  if (cfg.err) return cfg.err;
  return std::make_shared<Transport>(std::move(cfg.value));
}

// Built on first use from the defaults of TransportConfig plus the environment's proxy, not
// through SettleTransportOptions. All callers share the one instance and its idle connections.
std::shared_ptr<Transport> DefaultTransport() {
  // Never destroyed: its lanes may still be running when the program exits.
  static auto* t = [] {
    TransportConfig cfg;
    cfg.Proxy = ProxyFromEnvironment;
    return new std::shared_ptr<Transport>(std::make_shared<Transport>(std::move(cfg)));
  }();
  return *t;
}

}  // namespace kit::httputils
