/*
 * Serves HTTP/1 connections over plain or TLS sockets, with socket operations, timers and
 * connection state handled on the connection's executor and the request handler run on a
 * dispatched task. NextRequest waits for bytes, BeginRequest and PumpHeader parse the headers, and
 * ServeRequest then runs ServeOne on the task and posts its outcome back, which leads to the next
 * request or to the close. The handler's reads and writes pass through ConnBody and ConnResponse
 * to ReadBody and WriteAll, which block the task in Await until the executor completes the
 * operation. Those blocking calls must therefore not be made from the executor's own callbacks,
 * which would be waiting for themselves.
 */
#include "kit/httpserver/connection.hpp"

#include <algorithm>
#include <ctime>
#include <exception>

#include <boost/beast/ssl.hpp>

#include "kit/base/format.hpp"
#include "kit/httpserver/status.hpp"

namespace kit::httpserver::detail {

namespace {

const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrFramingTooLarge = Error::New("http: chunked body framing too large");
const Error ErrRefused = Error::New("http: request refused by the server");

// A chunk-size line or trailer longer than maxChunkFramingBytes.
const error_code kFramingTooLarge = make_error_code(boost::system::errc::message_size);

// Bytes asked of the socket at once for a request's headers and body.
constexpr size_t kBodyReadSize = 64 * 1024;

// Every way the peer can stop in the middle of a body becomes ErrUnexpectedEOF. A complete body
// ends in ErrEOF from ConnBody::Read instead, so a handler can tell a cut-off upload from a whole
// one.
Error ReadError(const error_code& ec) {
  if (ec == asio::error::timed_out) return ErrTimeout;
  if (ec == kFramingTooLarge) return ErrFramingTooLarge;
  if (ec == asio::error::eof || ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
    return ErrUnexpectedEOF;
  }
  return Errorf("http: %s", ec.message());
}

Error WriteError(const error_code& ec) {
  if (ec == asio::error::timed_out) return ErrTimeout;
  return Errorf("http: %s", ec.message());
}

// IPv6 addresses get brackets to keep their colons apart from the port's. An IPv4 client that
// arrives on an IPv6 socket has a mapped address, which is turned back into plain dotted form
// first.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) return Sprintf("[%s]:%d", addr.to_string(), ep.port());
  if (addr.is_v6()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return Sprintf("%s:%d", addr.to_string(), ep.port());
}

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string HttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // tm_year counts from 1900, so 124 prints as 2024; tm_mon and tm_wday start at 0 and index the
  // tables directly.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Answers in the version the client spoke, capped at 1.1, unless http10 forces 1.0. If a code such
// as 799 has no text, an HTTP/1.1 request gets "HTTP/1.1 799 status code 799".
std::string StatusLine(const Request& r, int code, bool http10 = false) {
  std::string_view text = StatusText(code);
  std::string proto =
      !http10 && (r.protoMajor > 1 || (r.protoMajor == 1 && r.protoMinor >= 1)) ? "HTTP/1.1" : "HTTP/1.0";
  if (text.empty()) return Sprintf("%s %03d status code %d\r\n", proto, code, code);
  return Sprintf("%s %03d %s\r\n", proto, code, std::string(text));
}

// Writes the fields only; the caller appends the empty line that ends the head.
void AppendHeaderBlock(std::string& out, const Header& h) {
  for (const auto& [name, value] : h.Fields()) {
    // The name is checked with an empty value, so a field is dropped for its name alone; the value
    // is cleaned character by character below.
    if (!kit::httputils::ValidHeaderField(name, "")) continue;
    out += name;
    out += ": ";
    // A line end inside a value would start a header of the client's choosing.
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  }
}

// HTTP gives 1xx, 204 and 304 responses no body, so a client would read any bytes sent after their
// head as the next response.
bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

// The parser's error codes share one category, which is what gets compared. The two excluded codes
// mean the peer stopped sending, not that it sent malformed bytes, so ServeOne closes on them
// without a 400.
bool IsBeastParseError(const error_code& ec) {
  static const auto& category = make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::partial_message && ec != http::error::end_of_stream;
}

bool ProtoAtLeast11(const Request& r) { return r.protoMajor > 1 || (r.protoMajor == 1 && r.protoMinor >= 1); }

// Fills path, rawPath, rawQuery (and host for an absolute target) from target.
Error ParseTarget(Request& r) {
  std::string_view t = r.target;
  if (t.empty()) return Error::New("empty request target");
  if (t == "*") {
    r.path = r.rawPath = "*";
    return {};
  }
  if (t.front() != '/') {
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos) {
      // A target with neither a leading slash nor a scheme is accepted for CONNECT alone; it names
      // the host, and path stays empty.
      if (r.method != "CONNECT") return Error::New("invalid request target");
      r.host = std::string(t);
      return {};
    }
    std::string_view rest = t.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    r.host = std::string(rest.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  size_t q = t.find('?');
  std::string_view raw = t.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
  if (raw.empty()) raw = "/";
  // Decoding happens after the query is split off, so an escaped question mark stays part of the
  // path. rawPath keeps the escapes, and a decoding failure leaves both path fields unset.
  auto decoded = PathUnescape(raw);
  if (decoded.err) return decoded.err;
  r.rawPath = std::string(raw);
  r.path = std::move(decoded.value);
  return {};
}

// Hands a connection's task the result of one operation.
class Waiter {
 public:
  void Complete(error_code ec, size_t n) {
    std::lock_guard lock(mu_);
    ec_ = ec;
    n_ = n;
    done_ = true;
    // Notify under the lock: the waiter's frame is gone once it sees done_.
    cv_.notify_one();
  }
  // The predicate also covers a completion that came before the wait began. Since done_ is not
  // reset, one Waiter serves one operation.
  std::pair<error_code, size_t> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return {ec_, n_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  error_code ec_;
  size_t n_ = 0;
};

class ConnResponse;

// The request body as the handler reads it.
class ConnBody final : public BodyReader {
 public:
  ConnBody(ConnBase& conn, bool expectContinue) : conn_(conn), expectContinue_(expectContinue) {}

  // Set after construction because ConnResponse needs the body first. The pointer refers to a
  // local of ServeOne, while the handler may hold the body longer; Read checks closed_ before it
  // touches the response.
  void SetResponse(ConnResponse* w) { response_ = w; }

  IoResult Read(std::span<char> buf) override;
  Error Close() override {
    // Only the handler's reads stop here. The unread bytes still sit between this request and the
    // next, and ConnResponse::Commit drains them or gives up the connection.
    closed_ = true;
    return {};
  }
  // Counts what the handler received; bytes dropped by DrainForReuse are not included.
  int64_t BytesRead() const override { return read_; }

  bool Finished() const { return eof_ || conn_.BodyDone(); }
  // Reads and drops the rest of the body, within the drain bound, so that the
  // connection can carry another request; false when it cannot.
  bool DrainForReuse();
  // The response went out before the body was read: the body is given up.
  void Abandon() { closed_ = true; }
  bool ContinueUnsent() const { return expectContinue_ && !continueSent_; }

 private:
  ConnBase& conn_;
  ConnResponse* response_ = nullptr;
  bool expectContinue_;
  bool continueSent_ = false;
  bool closed_ = false;
  bool eof_ = false;
  // The first read failure is kept, and each later Read returns it again without going to the
  // socket.
  Error err_;
  int64_t read_ = 0;
};

// The response moves through stages: the handler fills header_, WriteHeader fixes the status and a
// snapshot of the fields, and Commit picks the framing and sends the head. Body bytes gather in
// pending_ until a commit, a full buffer, a flush or the end sends them.
class ConnResponse final : public ResponseWriter {
 public:
  ConnResponse(ConnBase& conn, const Request& req, ConnBody& body)
      : conn_(conn), req_(req), body_(body), headOnly_(req.method == "HEAD") {}

  Header& Headers() override { return header_; }
  void WriteHeader(int status) override;
  IoResult Write(std::string_view data) override;
  Error Flush() override;
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return written_; }
  void AnswerHTTP10() override {
    // Once the header is written the choice is fixed. Before that it turns the status line to
    // HTTP/1.0 and rules out chunked framing.
    if (!wroteHeader_) http10_ = true;
  }

  bool Committed() const { return committed_; }
  // Answers status in the handler's place and closes the connection after it,
  // whatever the handler writes next; nothing when the handler answered already.
  void Refuse(int status);
  // Completes the response after the handler returned; true when the
  // connection may carry another request.
  bool Finish();

 private:
  // How the client finds the end of the body: there is none, a Content-Length gives it, a
  // zero-size chunk marks it, or the connection closes.
  enum class Framing { None, Length, Chunked, CloseDelimited };

  void Commit(bool finishing);
  void SendPending(std::string_view extra = {});
  void Send(std::vector<asio::const_buffer> buffers);

  ConnBase& conn_;
  const Request& req_;
  ConnBody& body_;
  Header header_;
  // Fields as they stood at WriteHeader; later changes to header_ do not reach the client.
  Header snapshot_;
  bool headOnly_;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool bodyAllowed_ = true;
  bool closeAfter_ = false;
  bool http10_ = false;
  bool refused_ = false;
  int status_ = 0;
  Framing framing_ = Framing::None;
  // -1 while no length is known; otherwise the body length the head announces.
  int64_t declared_ = -1;
  // Counts accepted body bytes, including those of a HEAD response, which are counted but not
  // sent.
  int64_t written_ = 0;
  std::string pending_;
  // The first write failure, or ErrRefused after Refuse. Send does nothing once it is set.
  Error writeErr_;

  static constexpr size_t kBufferSize = 32 * 1024;
};

IoResult ConnBody::Read(std::span<char> buf) {
  if (closed_) return {0, ErrBodyReadAfterClose};
  if (err_) return {0, err_};
  // This test precedes the one for an empty buffer, so a zero-length read still reports the end of
  // the body; before the end it returns 0 without error and sends no 100 Continue.
  if (eof_ || conn_.BodyDone()) {
    eof_ = true;
    return {0, ErrEOF};
  }
  if (buf.empty()) return {0, {}};
  if (expectContinue_ && !continueSent_) {
    // Once the final head is out, an interim response would land in the middle of the answer, so
    // the body is given up instead.
    if (response_ && response_->Committed()) {
      closed_ = true;
      return {0, ErrBodyReadAfterClose};
    }
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    // Set before the write so that the interim response goes out at most once, even when sending
    // it fails.
    continueSent_ = true;
    if (auto ec = conn_.WriteAll({asio::buffer(kContinue.data(), kContinue.size())})) {
      err_ = WriteError(ec);
      return {0, err_};
    }
  }
  auto r = conn_.ReadBody(buf);
  read_ += static_cast<int64_t>(r.n);
  if (r.ec) {
    err_ = ReadError(r.ec);
    // The parser cannot resume after this error, so the client is answered at once, provided
    // nothing was committed. The handler still gets the error, but what it writes afterwards is
    // dropped.
    if (r.ec == kFramingTooLarge && response_) response_->Refuse(StatusRequestEntityTooLarge);
    return {r.n, err_};
  }
  if (r.done) eof_ = true;
  // A chunked body can end without further data, and the end is then reported right away. When the
  // last bytes arrive together with the end they are returned first, and the next call gives
  // ErrEOF.
  if (r.n == 0 && eof_) return {0, ErrEOF};
  return {r.n, {}};
}

bool ConnBody::DrainForReuse() {
  if (Finished()) {
    eof_ = true;
    return true;
  }
  if (err_ || ContinueUnsent()) return false;
  const int64_t limit = conn_.Options().maxDrainBytes;
  int64_t remaining = conn_.BodyRemaining();
  // A known length above the limit is rejected before reading anything. A chunked body reports -1,
  // passes this test and is bounded by the loop instead.
  if (remaining > limit) return false;
  char tmp[16 * 1024];
  int64_t drained = 0;
  // The limit is checked between reads, so the total can overshoot by up to one buffer. With a
  // limit of 20000 and full reads of 16384, the second read brings the total to 32768 and the
  // drain gives up unless the body ended there.
  while (drained <= limit) {
    auto r = conn_.ReadBody(tmp);
    drained += static_cast<int64_t>(r.n);
    if (r.ec) {
      err_ = ReadError(r.ec);
      return false;
    }
    if (r.done) {
      eof_ = true;
      return true;
    }
  }
  return false;
}

void ConnResponse::Refuse(int status) {
  if (committed_ || writeErr_) return;
  // Marking the response as committed first turns later WriteHeader calls into no-ops and keeps
  // Finish from sending a second head.
  wroteHeader_ = committed_ = refused_ = closeAfter_ = true;
  status_ = status;
  framing_ = Framing::None;
  std::string text = Sprintf("%d %s", status, std::string(StatusText(status)));
  std::string reply = StatusLine(req_, status);
  reply += Sprintf("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: %d\r\nDate: %s\r\n\r\n",
                   text.size(), HttpDate(std::time(nullptr)));
  // A HEAD request gets the same Content-Length but not the text.
  if (!headOnly_) reply += text;
  pending_.clear();
  Send({asio::buffer(reply)});
  // Set only after sending, because Send returns early when an error is present. From here on each
  // Write by the handler fails with ErrRefused.
  if (!writeErr_) writeErr_ = ErrRefused;
}

void ConnResponse::WriteHeader(int status) {
  if (refused_) return;
  if (wroteHeader_) {
    conn_.Log("http: superfluous response.WriteHeader call");
    return;
  }
  if (status < 100 || status > 999) {
    conn_.Log(Sprintf("http: invalid WriteHeader code %d", status));
    status = StatusInternalServerError;
  }
  // An interim status leaves wroteHeader_ false, so the handler can still send its final one. 101
  // is excluded because it is itself final: no further HTTP response follows it.
  if (status >= 100 && status <= 199 && status != 101) {
    // An informational answer goes out at once; the final one follows later.
    if (committed_ || writeErr_) return;
    std::string head = StatusLine(req_, status);
    AppendHeaderBlock(head, header_);
    head += "\r\n";
    Send({asio::buffer(head)});
    return;
  }
  wroteHeader_ = true;
  status_ = status;
  snapshot_ = header_;
  bodyAllowed_ = BodyAllowedForStatus(status);
  std::string cl = snapshot_.Get("Content-Length");
  if (!cl.empty()) {
    // At most 18 digits are accepted: even 999999999999999999 fits in 64 signed bits, so
    // std::stoll cannot throw for range.
    bool digits = cl.size() <= 18 && std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      declared_ = std::stoll(cl);
    } else {
      conn_.Log(Sprintf("http: invalid Content-Length of %q", cl));
      // With the bad value gone from the snapshot, declared_ stays -1 and Commit picks the framing
      // as if no length had been given.
      snapshot_.Del("Content-Length");
    }
  }
}

IoResult ConnResponse::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(StatusOK);
  if (writeErr_) return {0, writeErr_};
  if (!bodyAllowed_) return {0, ErrBodyNotAllowed};
  Error err;
  // Bytes beyond the declared length would be read as the start of the next response. With 10
  // declared and 8 written, a write of 5 keeps 2 bytes and returns 2 with ErrContentLength.
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
    data = data.substr(0, static_cast<size_t>(declared_ - written_));
    err = ErrContentLength;
  }
  written_ += static_cast<int64_t>(data.size());
  // The count is all that is needed from a HEAD body: Finish can then announce the length the
  // handler would have sent.
  if (headOnly_) return {data.size(), err};
  if (!committed_) {
    pending_.append(data);
    // Holding the head back until 32 KiB have gathered lets a shorter response go out with an
    // exact Content-Length. At this size the head is sent without knowing the end of the body.
    if (pending_.size() >= kBufferSize) {
      Commit(false);
      SendPending();
    }
  } else if (pending_.size() + data.size() < kBufferSize) {
    pending_.append(data);
  } else {
    // Data that would fill the buffer goes out in one write with what is pending, without being
    // copied. That works because the write blocks until the caller's bytes have been sent.
    SendPending(data);
  }
  if (writeErr_) return {0, writeErr_};
  return {data.size(), err};
}

Error ConnResponse::Flush() {
  if (!wroteHeader_) WriteHeader(StatusOK);
  if (!committed_) Commit(false);
  SendPending();
  return writeErr_;
}

bool ConnResponse::Finish() {
  if (!wroteHeader_) WriteHeader(StatusOK);
  if (!committed_) {
    Commit(true);
  } else {
    SendPending();
  }
  // After a failed write the terminator is withheld, so the client does not take a truncated body
  // for a complete one.
  if (framing_ == Framing::Chunked && !writeErr_) {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    Send({asio::buffer(kLast.data(), kLast.size())});
  }
  // A body shorter than its Content-Length leaves the client waiting for the
  // rest: only closing the connection ends its wait.
  if (framing_ == Framing::Length && !headOnly_ && written_ < declared_) {
    conn_.Log(Sprintf("http: handler wrote %d of the %d body bytes it declared", written_, declared_));
    closeAfter_ = true;
  }
  if (!body_.Finished()) body_.Abandon();
  return !closeAfter_ && !writeErr_;
}

void ConnResponse::Commit(bool finishing) {
  committed_ = true;
  Header h = snapshot_;

  bool keepAlive = conn_.Options().keepAlives && !conn_.ShuttingDown();
  if (HeaderHasToken(req_.header, "Connection", "close") || HeaderHasToken(h, "Connection", "close")) keepAlive = false;
  // HTTP/1.0 closes by default; the connection is kept only when the client asked for it.
  if (!ProtoAtLeast11(req_) && !HeaderHasToken(req_.header, "Connection", "keep-alive")) keepAlive = false;

  // Body bytes the handler left unread must not be taken for the next
  // request: drop them within the bound, or close the connection.
  if (!body_.Finished()) {
    if (body_.ContinueUnsent()) {
      // The client may still be holding the body back; it cannot be drained.
      keepAlive = false;
      body_.Abandon();
    } else if (keepAlive) {
      // Draining comes before the head is built, since its result decides the Connection field.
      // When the connection is to close anyway, the body stays readable and the handler can go on
      // with it until Finish.
      if (!body_.DrainForReuse()) keepAlive = false;
      body_.Abandon();
    }
  }

  // The framing is chosen below; a Transfer-Encoding set by the handler could contradict the bytes
  // sent.
  h.Del("Transfer-Encoding");
  if (declared_ >= 0) {
    framing_ = Framing::Length;
  } else if (!bodyAllowed_) {
    framing_ = Framing::None;
    h.Del("Content-Length");
  } else if (finishing && (!headOnly_ || written_ > 0)) {
    framing_ = Framing::Length;
    declared_ = written_;
    h.Set("Content-Length", std::to_string(written_));
  } else if (headOnly_) {
    framing_ = Framing::None;
  } else if (ProtoAtLeast11(req_) && !http10_) {
    framing_ = Framing::Chunked;
    h.Set("Transfer-Encoding", "chunked");
  } else {
    // An HTTP/1.0 client does not understand chunks, so closing is the only end mark left.
    framing_ = Framing::CloseDelimited;
    keepAlive = false;
  }

  if (!keepAlive) {
    closeAfter_ = true;
    h.Set("Connection", "close");
  } else if (!ProtoAtLeast11(req_) || http10_) {
    h.Set("Connection", "keep-alive");
  }
  if (!h.Has("Date")) h.Set("Date", HttpDate(std::time(nullptr)));

  std::string head = StatusLine(req_, status_, http10_);
  AppendHeaderBlock(head, h);
  head += "\r\n";
  // A short response leaves in a single write, head and body together.
  if (finishing && !pending_.empty() && framing_ == Framing::Length) {
    Send({asio::buffer(head), asio::buffer(pending_)});
    pending_.clear();
    return;
  }
  Send({asio::buffer(head)});
}

void ConnResponse::SendPending(std::string_view extra) {
  // An empty flush must send nothing: in chunked framing a chunk of size zero ends the body.
  if (pending_.empty() && extra.empty()) return;
  if (writeErr_) return;
  if (framing_ == Framing::Chunked) {
    // The size is hexadecimal and covers both parts: 10 pending bytes and 16 extra ones give "1a".
    std::string size = Sprintf("%x\r\n", pending_.size() + extra.size());
    static constexpr std::string_view kCrlf = "\r\n";
    Send({asio::buffer(size), asio::buffer(pending_), asio::buffer(extra.data(), extra.size()),
          asio::buffer(kCrlf.data(), kCrlf.size())});
  } else {
    Send({asio::buffer(pending_), asio::buffer(extra.data(), extra.size())});
  }
  pending_.clear();
}

void ConnResponse::Send(std::vector<asio::const_buffer> buffers) {
  if (writeErr_) return;
  if (auto ec = conn_.WriteAll(buffers)) {
    writeErr_ = WriteError(ec);
    // After a partial write the client's position in the stream is unknown, so the connection
    // cannot carry another response.
    closeAfter_ = true;
  }
}

// Binds the connection logic to a concrete stream, chosen at compile time. The Start functions
// report through done exactly once, and without TLS the handshake and shutdown complete at once,
// inside the call.
template <bool Tls>
class Conn final : public ConnBase {
 public:
  using Stream = std::conditional_t<Tls, beast::ssl_stream<tcp::socket>, tcp::socket>;

  template <class... A>
  Conn(ConnEnv& env, asio::any_io_executor ex, A&&... args)
      : ConnBase(env, std::move(ex), Tls), stream_(std::forward<A>(args)...) {}

 protected:
  void StartHandshake(Done done) override {
    if constexpr (Tls) {
      stream_.async_handshake(asio::ssl::stream_base::server, [done](error_code ec) { done(ec, 0); });
    } else {
      done({}, 0);
    }
  }
  void StartReadSome(asio::mutable_buffer buffer, Done done) override {
    stream_.async_read_some(buffer, std::move(done));
  }
  void StartWrite(const std::vector<asio::const_buffer>& buffers, Done done) override {
    // The vector holds references to memory owned by the caller, which stays valid because
    // WriteAll blocks until done runs.
    asio::async_write(stream_, buffers, std::move(done));
  }
  void StartTlsShutdown(Done done) override {
    if constexpr (Tls) {
      stream_.async_shutdown([done](error_code ec) { done(ec, 0); });
    } else {
      done({}, 0);
    }
  }
  tcp::socket& Socket() override { return beast::get_lowest_layer(stream_); }

 private:
  Stream stream_;
};

}  // namespace

ConnBase::ConnBase(ConnEnv& env, asio::any_io_executor executor, bool tls)
    : env_(env), executor_(executor), tls_(tls), readTimer_(executor), writeTimer_(executor) {
  // What is buffered unparsed is at most a request's headers or a chunk's
  // framing, and one read on top: nothing a client sends grows it further.
  const auto& opt = env.options;
  size_t unparsed = std::max(opt.maxHeaderBytes, opt.maxChunkFramingBytes);
  // The test keeps the sum from wrapping around. With 1 MiB as the larger limit the cap is 1 MiB
  // plus 128 KiB, or 1179648 bytes.
  size_t cap = unparsed > SIZE_MAX - 2 * kBodyReadSize ? SIZE_MAX : unparsed + 2 * kBodyReadSize;
  buffer_.max_size(cap);
}

// Offers up to want bytes of write space, less when the cap is near. An empty result means the
// buffer is full or memory ran out, and callers must treat it as a failure, not start a read of
// zero bytes.
asio::mutable_buffer ConnBase::Room(size_t want) {
  size_t room = buffer_.max_size() - std::min(buffer_.size(), buffer_.max_size());
  if (room == 0) return {};
  try {
    return buffer_.prepare(std::min(want, room));
  } catch (const std::exception&) {
    return {};
  }
}

// Runs start on the executor and blocks the calling task until done is called. The lambdas refer
// to this stack frame, so done must be called exactly once: without it the task hangs, and a
// second call would touch a Waiter that is gone.
std::pair<error_code, size_t> ConnBase::Await(const std::function<void(Done)>& start) {
  Waiter w;
  asio::post(executor_, [&w, &start] { start([&w](error_code ec, size_t n) { w.Complete(ec, n); }); });
  return w.Wait();
}

void ConnBase::Arm(Timer& t, TimePoint deadline) {
  t.fired = false;
  // Cancelling cannot recall a callback that is already queued. The new number makes such a
  // callback return without closing the socket, and it retires the earlier wait even when the new
  // deadline is kNever.
  uint64_t generation = ++t.generation;
  if (deadline == kNever) return;
  t.timer.expires_at(deadline);
  t.timer.async_wait([this, self = shared_from_this(), &t, generation](error_code ec) {
    if (ec || generation != t.generation) return;
    t.fired = true;
    // Closing the socket makes the pending operation fail, and Mapped then turns that failure into
    // a timeout.
    CloseSocket();
  });
}

void ConnBase::Disarm(Timer& t) {
  ++t.generation;
  t.timer.cancel();
}

error_code ConnBase::Mapped(const Timer& t, error_code ec) const {
  // An operation that succeeded just as the timer fired stays a success. Disarm leaves fired
  // untouched, so callers may disarm first and map afterwards.
  if (ec && t.fired) return asio::error::timed_out;
  return ec;
}

// Repeated calls do nothing. Pending operations fail as a result, and it is their callbacks, not
// this method, that go on to call Ended.
void ConnBase::CloseSocket() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  Socket().shutdown(tcp::socket::shutdown_both, ignored);
  Socket().close(ignored);
  Disarm(readTimer_);
  Disarm(writeTimer_);
}

void ConnBase::CancelRequest() {
  // ServeOne installs and clears the callback under the same lock, so a late cancel cannot run it
  // while it is being replaced. Between requests there is nothing to call.
  std::lock_guard lock(cancelMu_);
  if (cancelRequest_) cancelRequest_();
}

void ConnBase::CloseIfIdle() {
  asio::post(executor_, [this, self = shared_from_this()] {
    // The flag is read on the executor, where it changes. Closing fails the waiting read, whose
    // callback ends the connection.
    if (idle_) CloseSocket();
  });
}

void ConnBase::CloseUnlessServing() {
  asio::post(executor_, [this, self = shared_from_this()] {
    // serving_ turns true only when the headers are complete, whereas idle_ ends at the first
    // byte. A client stuck halfway through its headers therefore still counts as closable here.
    if (serving_) {
      evicting = false;  // chosen too late: it took a request meanwhile
    } else {
      CloseSocket();
    }
  });
}

void ConnBase::CloseNow() {
  // The socket goes first, so that nothing a cancelled handler still writes
  // reaches the client.
  Await([this](Done done) {
    CloseSocket();
    done({}, 0);
  });
  CancelRequest();
}

void ConnBase::StartBackgroundRead() {
  // Watches for the client going away while the handler runs. Bytes already
  // buffered belong to a pipelined request; reading on would race its parse.
  if (bgPending_ || bgDone_ || closed_ || buffer_.size() > 0) return;
  auto room = Room(sizeof scratch_);
  if (room.size() == 0) return;
  bgPending_ = true;
  StartReadSome(room, [this, self = shared_from_this()](error_code ec, size_t n) {
    // Bytes that arrive during the handler are the start of the next request and stay buffered for
    // its parser.
    buffer_.commit(n);
    bgPending_ = false;
    bgDone_ = true;
    bgError_ = ec;
    if (ec) CancelRequest();
    // NextRequest or LingerRead may have adopted this read instead of starting a second one. The
    // callback is moved out before it runs, so it can install a successor.
    if (bgWaiter_) {
      Done waiter = std::move(bgWaiter_);
      bgWaiter_ = nullptr;
      waiter(ec, n);
    }
  });
}

void ConnBase::PumpBody(std::span<char> out, size_t got, Done done) {
  // Parsed here rather than by Beast's read_some, which takes one piece of a
  // chunked body (a chunk's header, or its data) per call: a sender of small
  // chunks (CUPS writes 16 KiB ones) would cost the handler's thread a round
  // trip to the I/O thread for each piece. All that is buffered goes into out
  // at once, and the socket is read on while it has bytes ready.
  for (;;) {
    if (buffer_.size() > 0) {
      auto& body = parser_->get().body();
      body.data = out.data() + got;
      body.size = out.size() - got;
      body.more = true;
      error_code ec;
      const size_t used = PutBuffered(ec);
      buffer_.consume(used);
      // The parser shrinks body.size by what it stored. With room for 100 and 30 already there, 50
      // new bytes take it from 70 to 20, which makes got 80.
      got = out.size() - body.size;
      // need_buffer: out is full; need_more: what is left is part of a chunk's header.
      if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
        done(ec, got);
        return;
      }
      if (parser_->is_done() || got == out.size()) {
        done({}, got);
        return;
      }
      if (used > 0 && ec != http::error::need_more && buffer_.size() > 0) continue;
    }
    error_code ignored;
    // Data in hand is returned as soon as the socket has nothing more ready, so a handler does not
    // wait for its buffer to fill.
    if (got > 0 && (closed_ || Socket().available(ignored) == 0)) {
      done({}, got);
      return;
    }
    break;
  }
  if (closed_) {
    done(asio::error::operation_aborted, got);
    return;
  }
  // What stays buffered here is an unfinished chunk-size line or trailer.
  if (buffer_.size() > Options().maxChunkFramingBytes) {
    done(kFramingTooLarge, got);
    return;
  }
  auto room = Room(kBodyReadSize);
  if (room.size() == 0) {
    done(make_error_code(boost::system::errc::not_enough_memory), got);
    return;
  }
  // Capturing only this is enough: the task blocked in ReadBody holds a shared pointer to the
  // connection until done runs.
  StartReadSome(room, [this, out, got, done](error_code ec, size_t n) {
    buffer_.commit(n);
    if (ec) {
      done(ec, got);
      return;
    }
    PumpBody(out, got, done);
  });
}

bool ConnBase::BodyDone() const { return !parser_ || parser_->is_done(); }

// Returns -1 when the length left is unknown, as for a chunked body.
int64_t ConnBase::BodyRemaining() const {
  if (!parser_ || parser_->chunked()) return -1;
  auto remaining = parser_->content_length_remaining();
  return remaining ? static_cast<int64_t>(*remaining) : -1;
}

ConnBase::BodyRead ConnBase::ReadBody(std::span<char> out) {
  BodyRead r;
  const auto& opt = Options();
  const bool paced = opt.minBodyRate > 0 && opt.bodyRateGrace > Duration::zero();
  const double rate = static_cast<double>(opt.minBodyRate);
  const double allowance = rate * std::chrono::duration<double>(opt.bodyRateGrace).count();
  for (;;) {
    if (parser_->is_done()) {
      r.done = true;
      return r;
    }
    const TimePoint start = Clock::now();
    TimePoint deadline = readDeadline_;
    bool pacedDeadline = false;
    // bodyLead_ is how many bytes the client is ahead of the least rate. At 1000 bytes/s with 5 s
    // of grace the allowance is 5000, so a fresh body may stall 5 s. After 3000 bytes in 1 s the
    // lead is 2000 and the next wait may last 7 s.
    if (paced) {
      // Without another byte the body is a grace period behind the least rate then.
      auto left = std::chrono::duration<double>(std::max(0.0, bodyLead_ + allowance) / rate);
      TimePoint tooSlow = start + std::chrono::duration_cast<Clock::duration>(left);
      if (tooSlow < deadline) {
        deadline = tooSlow;
        pacedDeadline = true;
      }
    }
    auto [ec, n] = Await([&](Done done) {
      Arm(readTimer_, deadline);
      PumpBody(out, 0, [this, done](error_code ec, size_t got) {
        Disarm(readTimer_);
        // With the body complete nothing else reads the socket, so the watch for a departing
        // client can start.
        if (!ec && parser_->is_done()) StartBackgroundRead();
        done(Mapped(readTimer_, ec), got);
      });
    });
    const Duration waited = Clock::now() - start;
    bodyBytes_ += static_cast<int64_t>(n);
    if (ec || parser_->is_done()) bodyPending_ = false;
    if (paced) {
      // Only time spent waiting for the client counts, not the handler's own work between reads.
      // The cap stops a fast start from earning more than one further grace period.
      bodyLead_ = std::min(bodyLead_ + static_cast<double>(n) - rate * std::chrono::duration<double>(waited).count(),
                           allowance);
    }
    r.n = n;
    r.ec = ec;
    if (ec) {
      if (ec == asio::error::timed_out && pacedDeadline) {
        Log(Sprintf("http: request body from %s came slower than %d bytes/s for %v; connection closed", remoteAddr_,
                    opt.minBodyRate, opt.bodyRateGrace));
      }
      return r;
    }
    r.done = parser_->is_done();
    if (n > 0 || r.done) return r;
  }
}

// Average bytes per second since the body began, for example 5000 after 40000 bytes in 8 s. -1
// means no judgement: no body is pending, or it is younger than minAge.
double ConnBase::PendingBodyRate(Duration minAge) const {
  if (!bodyPending_.load()) return -1;
  Clock::duration age = Clock::now() - TimePoint(Clock::duration(bodyStart_.load()));
  if (age < minAge || age <= Clock::duration::zero()) return -1;
  return static_cast<double>(bodyBytes_.load()) / std::chrono::duration<double>(age).count();
}

void ConnBase::CloseIfBodyPending() {
  asio::post(executor_, [this, self = shared_from_this()] {
    if (!bodyPending_ || closed_) {
      evicting = false;  // the body came meanwhile; the handler goes on
      return;
    }
    Log(Sprintf("http: request body from %s too slow while clients wait for a connection; connection closed",
                remoteAddr_));
    // Closing fails a read the handler is blocked in; the cancel then reaches a handler that waits
    // on its context instead.
    CloseSocket();
    CancelRequest();
  });
}

error_code ConnBase::WriteAll(const std::vector<asio::const_buffer>& buffers) {
  auto [ec, n] = Await([&](Done done) {
    if (closed_) {
      done(asio::error::not_connected, 0);
      return;
    }
    Arm(writeTimer_, writeDeadline_);
    StartWrite(buffers, [this, done](error_code ec, size_t n) {
      Disarm(writeTimer_);
      done(Mapped(writeTimer_, ec), n);
    });
  });
  // A failed write means no response can arrive, so the handler's context is cancelled to let it
  // stop early.
  if (ec) CancelRequest();
  return ec;
}

void ConnBase::Start(std::function<void()> ended) {
  ended_ = std::move(ended);
  asio::post(executor_, [this, self = shared_from_this()] {
    error_code ec;
    auto remote = Socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = FormatEndpoint(remote);
    auto local = Socket().local_endpoint(ec);
    if (!ec) localAddr_ = FormatEndpoint(local);
    const auto& opt = Options();
    // The first request's headers are due within the header time of the connection's start.
    headerDeadline_ = opt.readHeaderTimeout > Duration::zero() ? Clock::now() + opt.readHeaderTimeout : kNever;
    if (!tls_) {
      NextRequest();
      return;
    }
    // Work posted earlier may have closed the socket before this ran; NextRequest makes the same
    // check for plain connections.
    if (closed_) {
      Ended();
      return;
    }
    TimePoint deadline = opt.readTimeout > Duration::zero() ? Clock::now() + opt.readTimeout : kNever;
    // The handshake spends the first request's header time, so a slow one leaves less for the
    // headers.
    Arm(readTimer_, std::min(deadline, headerDeadline_));
    StartHandshake([this, self](error_code ec, size_t) {
      Disarm(readTimer_);
      ec = Mapped(readTimer_, ec);
      if (ec) {
        // A client that leaves and a socket closed on this side are ordinary ends and are not
        // logged; a timeout arrives as timed_out and is.
        if (ec != asio::error::eof && ec != asio::error::operation_aborted) {
          Log(Sprintf("http: TLS handshake error from %s: %s", remoteAddr_, ec.message()));
        }
        Ended();
        return;
      }
      NextRequest();
    });
  });
}

void ConnBase::NextRequest() {
  if (closed_) {
    Ended();
    return;
  }
  idle_ = true;
  serving_ = false;
  waitingSince_ = Clock::now().time_since_epoch().count();
  if (ShuttingDown()) {
    Ended();
    return;
  }
  const auto& opt = Options();
  Duration wait = opt.readTimeout;
  // The first request waits under readTimeout and the header deadline set in Start; later ones use
  // idleTimeout when it is set and readTimeout otherwise.
  if (!first_ && opt.idleTimeout > Duration::zero()) wait = opt.idleTimeout;
  TimePoint deadline = wait > Duration::zero() ? Clock::now() + wait : kNever;
  if (first_) deadline = std::min(deadline, headerDeadline_);
  // A background read that ended well left its bytes in buffer_, so its flag is spent. One that
  // failed keeps the flag and ends the connection below, once no buffered request remains.
  if (bgDone_ && !bgError_) bgDone_ = false;
  if (buffer_.size() > 0) {
    idle_ = false;
    BeginRequest();
    return;
  }
  if (bgDone_) {
    Ended();
    return;
  }
  Arm(readTimer_, deadline);
  Done onData = [this, self = shared_from_this()](error_code ec, size_t) {
    Disarm(readTimer_);
    idle_ = false;
    bgDone_ = false;
    if (ec) {
      Ended();
      return;
    }
    BeginRequest();
  };
  if (bgPending_) {
    // The read begun during the last request is still outstanding. It becomes the wait for the
    // next one, under the timer just armed, because a second read on the same stream must not
    // overlap it.
    bgWaiter_ = std::move(onData);
    return;
  }
  // A connection waiting for its next request keeps no more than the bytes of one read.
  if (buffer_.capacity() > sizeof scratch_) buffer_.shrink_to_fit();
  auto room = Room(sizeof scratch_);
  if (room.size() == 0) {
    Ended();
    return;
  }
  StartReadSome(room, [this, onData](error_code ec, size_t n) {
    buffer_.commit(n);
    onData(ec, n);
  });
}

void ConnBase::BeginRequest() {
  const auto& opt = Options();
  // The first request keeps the deadline from Start, so time spent connecting idle or in the
  // handshake is not given back.
  if (!first_) {
    headerDeadline_ = opt.readHeaderTimeout > Duration::zero() ? Clock::now() + opt.readHeaderTimeout : kNever;
  }
  first_ = false;
  readDeadline_ = opt.readTimeout > Duration::zero() ? Clock::now() + opt.readTimeout : kNever;
  writeDeadline_ = kNever;
  // A Beast parser handles one message, so each request gets a new one; bytes of a pipelined
  // request remain in buffer_, outside it.
  parser_.emplace();
  bodyLead_ = 0;
  bodyBytes_ = 0;
  bodyPending_ = false;
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt.maxHeaderBytes, UINT32_MAX)));
  // Beast limits request bodies by default, and larger uploads would fail in the parser without
  // this.
  parser_->body_limit(boost::none);
  // A client that sends its headers a byte at a time still has only the header time.
  Arm(readTimer_, std::min(readDeadline_, headerDeadline_));
  PumpHeader([this, self = shared_from_this()](error_code ec, size_t) {
    Disarm(readTimer_);
    // From here on the connection carries a request: the server never picks it to close.
    if (!ec && !closed_) serving_ = true;
    ec = Mapped(readTimer_, ec);
    // Parse errors are dispatched too, since the error replies block in WriteAll and cannot be
    // sent from the executor.
    if (env_.dispatch && env_.dispatch([this, self, ec] { ServeRequest(ec); })) return;
    Log(Sprintf("http: no thread to serve the request from %s; connection closed", remoteAddr_));
    Ended();
  });
}

// The parser stores header and trailer fields: out of memory there, the
// connection ends, never the process.
size_t ConnBase::PutBuffered(error_code& ec) {
  try {
    return parser_->put(buffer_.data(), ec);
  } catch (const std::exception&) {
    ec = make_error_code(boost::system::errc::not_enough_memory);
    return 0;
  }
}

void ConnBase::PumpHeader(Done done) {
  while (buffer_.size() > 0) {
    error_code ec;
    const size_t used = PutBuffered(ec);
    buffer_.consume(used);
    // Bytes after the header stay in buffer_, where PumpBody or the next request picks them up.
    if (!ec && parser_->is_header_done()) {
      done({}, 0);
      return;
    }
    if (ec && ec != http::error::need_more) {
      done(ec, 0);
      return;
    }
    if (ec == http::error::need_more || used == 0) break;
  }
  if (closed_) {
    done(asio::error::operation_aborted, 0);
    return;
  }
  auto room = Room(kBodyReadSize);
  if (room.size() == 0) {
    // A full buffer without a finished header is reported as the header limit, which ServeOne
    // answers with 431.
    done(http::error::header_limit, 0);
    return;
  }
  StartReadSome(room, [this, done](error_code ec, size_t n) {
    buffer_.commit(n);
    if (ec) {
      done(ec, 0);
      return;
    }
    PumpHeader(done);
  });
}

void ConnBase::Ended() {
  // Several paths can lead here; the flag makes the teardown and the ended callback happen once.
  if (over_) return;
  over_ = true;
  CloseSocket();
  // What the connection held goes back now, not when the last handle to it goes.
  parser_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  if (auto ended = std::move(ended_)) ended();
}

void ConnBase::ServeRequest(error_code headerError) {
  // Stands when ServeOne throws, so the connection closes without a further reply.
  Outcome outcome = Outcome::Closed;
  try {
    outcome = ServeOne(headerError);
  } catch (const std::exception& e) {
    // Out of memory while taking the request in: only this connection ends.
    Log(Sprintf("http: serving %s: %s", remoteAddr_, e.what()));
  }
  // The outcome is handed back to the executor, because the connection's state and its next read
  // belong there.
  asio::post(executor_, [this, self = shared_from_this(), outcome] {
    if (outcome == Outcome::KeepAlive) {
      NextRequest();
    } else if (outcome == Outcome::CloseAfterResponse) {
      StartCloseGracefully([this, self](error_code, size_t) { Ended(); });
    } else {
      Ended();
    }
  });
}

// Answers a request that is rejected before the handler runs. It sets its own write deadline,
// since BeginRequest left none.
ConnBase::Outcome ConnBase::ReplyAndClose(int status, const std::string& text) {
  std::string reply = Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s",
      status, std::string(StatusText(status)), text.size(), text);
  const auto& opt = Options();
  writeDeadline_ = opt.writeTimeout > Duration::zero() ? Clock::now() + opt.writeTimeout : kNever;
  return WriteAll({asio::buffer(reply)}) ? Outcome::Closed : Outcome::CloseAfterResponse;
}

// Closing a TCP socket with unread input can send a reset that destroys a reply the client has not
// read yet. So the sending side ends first and input is discarded until the client closes, for
// lingerTimeout at most.
void ConnBase::StartCloseGracefully(Done done) {
  if (closed_) {
    done({}, 0);
    return;
  }
  Arm(readTimer_, Clock::now() + Options().lingerTimeout);
  Done finish = [this, done](error_code, size_t) {
    Disarm(readTimer_);
    CloseSocket();
    done({}, 0);
  };
  if (tls_) {
    // A TLS shutdown also reads from the stream, which must not overlap the pending background
    // read; the socket is then closed directly.
    if (bgPending_) {
      finish({}, 0);
    } else {
      StartTlsShutdown(std::move(finish));
    }
    return;
  }
  error_code ignored;
  Socket().shutdown(tcp::socket::shutdown_send, ignored);
  LingerRead(std::move(finish));
}

void ConnBase::LingerRead(Done finish) {
  if (bgPending_) {
    bgWaiter_ = [this, finish](error_code ec, size_t) {
      if (ec) {
        finish(ec, 0);
      } else {
        // What the background read delivered is dropped; the following reads go to scratch_, so
        // lingering does not grow the buffer.
        buffer_.consume(buffer_.size());
        LingerRead(finish);
      }
    };
    return;
  }
  StartReadSome(asio::buffer(scratch_), [this, self = shared_from_this(), finish](error_code ec, size_t) {
    if (ec) {
      finish(ec, 0);
    } else {
      LingerRead(finish);
    }
  });
}

ConnBase::Outcome ConnBase::ServeOne(error_code ec) {
  const auto& opt = Options();
  if (ec) {
    if (ec == http::error::header_limit) {
      return ReplyAndClose(StatusRequestHeaderFieldsTooLarge, "431 Request Header Fields Too Large");
    }
    if (IsBeastParseError(ec)) return ReplyAndClose(StatusBadRequest, "400 Bad Request");
    // Timeouts and clients that left get no reply.
    return Outcome::Closed;
  }

  // Each parse of the body runs on through every chunk its bytes hold.
  parser_->eager(true);
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // Beast packs the version into one number: 11 splits into 1 and 1.
  req.protoMajor = static_cast<int>(msg.version() / 10);
  req.protoMinor = static_cast<int>(msg.version() % 10);
  req.proto = Sprintf("HTTP/%d.%d", req.protoMajor, req.protoMinor);
  for (const auto& field : msg) req.header.Add(field.name_string(), field.value());
  if (auto err = ParseTarget(req)) return ReplyAndClose(StatusBadRequest, "400 Bad Request: " + err.Text());
  // A host from an absolute target takes precedence over the Host header.
  if (req.host.empty()) req.host = req.header.Get("Host");
  if (parser_->chunked()) {
    req.contentLength = -1;
  } else {
    auto length = parser_->content_length();
    req.contentLength = length ? static_cast<int64_t>(*length) : 0;
  }
  req.remoteAddr = remoteAddr_;
  req.localAddr = localAddr_;
  req.tls = tls_;
  writeDeadline_ = opt.writeTimeout > Duration::zero() ? Clock::now() + opt.writeTimeout : kNever;

  bool expectContinue = false;
  if (std::string expect = req.header.Get("Expect"); !expect.empty()) {
    if (!EqualFold(expect, "100-continue") || !ProtoAtLeast11(req)) {
      return ReplyAndClose(StatusExpectationFailed, "417 Expectation Failed");
    }
    // A request without a body has nothing to hold back. A chunked one has length -1 and so counts
    // as having a body.
    expectContinue = req.contentLength != 0;
  }

  bodyStart_ = Clock::now().time_since_epoch().count();
  bodyPending_ = !parser_->is_done();

  auto [ctx, cancel] = env_.baseContext.WithCancel();
  {
    std::lock_guard lock(cancelMu_);
    cancelRequest_ = cancel;
  }
  req.SetContext(ctx);
  // Shared because the handler may keep the body after it returns, while the response lives on
  // this stack.
  auto body = std::make_shared<ConnBody>(*this, expectContinue);
  req.SetBody(body);
  ConnResponse w(*this, req, *body);
  body->SetResponse(&w);
  // Without a body to read, the watch for a departing client starts now; otherwise ReadBody starts
  // it after the last byte. It is posted because reads are started on the executor.
  if (parser_->is_done()) asio::post(executor_, [this, self = shared_from_this()] { StartBackgroundRead(); });

  bool threw = false;
  try {
    if (opt.handler) {
      opt.handler(w, req);
    } else {
      NotFound(w, req);
    }
  } catch (const std::exception& e) {
    Log(Sprintf("http: panic serving %s: %s", remoteAddr_, e.what()));
    threw = true;
  } catch (...) {
    Log(Sprintf("http: panic serving %s: unknown exception", remoteAddr_));
    threw = true;
  }

  Outcome outcome = Outcome::Closed;
  // After an exception Finish is skipped: ending a half-written response properly would make it
  // look complete, and the bare close tells the client otherwise.
  if (!threw) outcome = w.Finish() ? Outcome::KeepAlive : Outcome::CloseAfterResponse;
  // Later reads of a body kept by the handler must not reach the next request.
  body->Abandon();
  bodyPending_ = false;
  cancel();
  {
    // Cleared before the next request can begin, so a late CancelRequest does not call a finished
    // request's cancel.
    std::lock_guard lock(cancelMu_);
    cancelRequest_ = nullptr;
  }
  return outcome;
}

std::shared_ptr<ConnBase> NewPlainConn(ConnEnv& env, tcp::socket socket) {
  // Taken before the socket is moved into the connection, since a moved-from socket should not be
  // asked for it in the same call.
  auto ex = socket.get_executor();
  return std::make_shared<Conn<false>>(env, ex, std::move(socket));
}

std::shared_ptr<ConnBase> NewTlsConn(ConnEnv& env, tcp::socket socket, asio::ssl::context& ctx) {
  auto ex = socket.get_executor();
  return std::make_shared<Conn<true>>(env, ex, std::move(socket), ctx);
}

}  // namespace kit::httpserver::detail
