/*
 * Decides whether a request may reach a handler, by comparing its Host, Origin, Content-Type and
 * body size with what the server accepts. A refusal takes one path: an Entry goes to the
 * RefusalLog first, then the short error is written to the client. The middleware lambdas hold
 * copies of the log that share one State, so the first refusal of a cause is counted across them.
 * Size is checked twice, first by the declared length and then by CappedBody on the bytes as they
 * are read.
 */
#include "kit/httpserver/loopback.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <set>

#include "kit/base/io.hpp"
#include "kit/base/strings.hpp"
#include "kit/httpserver/request.hpp"
#include "kit/httpserver/response.hpp"
#include "kit/httpserver/status.hpp"
#include "kit/log/log.hpp"

namespace kit::httpserver {

namespace {

// "127.0.0.1:9166" -> "127.0.0.1", "9166"; "[::1]:9166" -> "[::1]", "9166".
// The port is empty when there is none.
std::pair<std::string_view, std::string_view> SplitAuthority(std::string_view a) {
  // The last colon is the candidate, since an IPv6 literal holds colons of its own: in
  // "[::1]:9166" it is at 5, just after the bracket at 4.
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return {a, {}};
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close > colon) return {a, {}};
    // Text between the bracket and the colon, as in "[::1]x:80", leaves the port empty, and
    // IsOwnHost then refuses the host.
    if (close + 1 != colon) return {a, {}};
  } else if (a.find(':') != colon) {
    return {a, {}};  // a bare IPv6 address has no port we could tell apart
  }
  return {a.substr(0, colon), a.substr(colon + 1)};
}

bool Digits(std::string_view s) {
  // There is no check against 65535: IsOwnHost also needs the port to equal the local one as text,
  // so "09166" does not pass for "9166".
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Cut(std::string_view s) { return std::string(s.substr(0, 256)); }

// Value and path are cut, which bounds what a client can put in one log entry. The last field,
// first, is a placeholder that Report sets.
RefusalLog::Entry EntryFor(Refusal why, std::string header, std::string_view value, const Request& r) {
  return RefusalLog::Entry{why, std::move(header), Cut(value), r.method, Cut(r.path), r.remoteAddr, false};
}

void Refuse(ResponseWriter& w, Refusal why) { ReplyError(w, RefusalText(why), RefusalStatus(why)); }

// A body that gives out at most max bytes; more is ErrBodyTooLarge.
class CappedBody final : public BodyReader {
 public:
  CappedBody(std::shared_ptr<BodyReader> inner, int64_t max) : inner_(std::move(inner)), left_(max) {}

  IoResult Read(std::span<char> buf) override {
    // Once the cap is passed the inner reader is not touched again, and each later read gives the
    // same error.
    if (over_) return {0, ErrBodyTooLarge};
    // One byte past the cap tells a body that is exactly max long from a longer one.
    size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(std::max<int64_t>(left_, 0)) + 1);
    IoResult r = inner_->Read(buf.subspan(0, want));
    // With left_ at 1000 and a large buffer, 1001 bytes are asked for. If all 1001 come, the
    // caller is told of 1000 and gets the error. If exactly 1000 come, left_ drops to 0 and the
    // next read asks for one byte, which tells the end of the body from an excess.
    if (static_cast<int64_t>(r.n) > left_) {
      over_ = true;
      size_t keep = static_cast<size_t>(left_);
      left_ = 0;
      return {keep, ErrBodyTooLarge};
    }
    left_ -= static_cast<int64_t>(r.n);
    return r;
  }
  Error Close() override { return inner_->Close(); }
  int64_t BytesRead() const override { return inner_->BytesRead(); }

 private:
  std::shared_ptr<BodyReader> inner_;
  int64_t left_;
  bool over_ = false;
};

}  // namespace

int RefusalStatus(Refusal why) {
  switch (why) {
    case Refusal::ContentType:
      return 415;
    case Refusal::BodyTooLarge:
      return StatusRequestEntityTooLarge;
    default:
      return StatusForbidden;
  }
}

// Unlike RefusalStatus, this switch has no default, so a compiler with switch warnings can point
// out a cause that was added but not given a text.
std::string_view RefusalText(Refusal why) {
  switch (why) {
    case Refusal::Host:
      return "403 Forbidden: not a loopback host";
    case Refusal::Origin:
      return "403 Forbidden: cross-origin request";
    case Refusal::ContentType:
      return "415 Unsupported Media Type";
    case Refusal::BodyTooLarge:
      return "413 Request Entity Too Large";
  }
  return "403 Forbidden";
}

bool IsOwnHost(std::string_view host, std::string_view localAddr, const std::vector<std::string>& alsoAllowed) {
  for (const auto& a : alsoAllowed) {
    // Matches the whole authority before the port check below, so an entry need not carry the
    // local port. Empty entries are skipped, or one would admit an empty Host.
    if (!a.empty() && kit::ToLowerASCII(host) == kit::ToLowerASCII(a)) return true;
  }
  auto [name, port] = SplitAuthority(host);
  auto [localName, localPort] = SplitAuthority(localAddr);
  // Digits also rejects an empty port, so two missing ports do not count as equal.
  if (!Digits(port) || port != localPort) return false;
  std::string n = kit::ToLowerASCII(name);
  static constexpr std::array<std::string_view, 3> kLoopback = {"127.0.0.1", "localhost", "[::1]"};
  if (std::find(kLoopback.begin(), kLoopback.end(), n) != kLoopback.end()) return true;
  // The address the client dialled, as a literal (a listener on 127.0.0.2).
  return !localName.empty() && n == kit::ToLowerASCII(localName);
}

bool IsOwnOrigin(std::string_view origin, std::string_view localAddr, const std::vector<std::string>& alsoAllowed) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || kit::ToLowerASCII(origin.substr(0, scheme.size())) != scheme) return false;
  return IsOwnHost(origin.substr(scheme.size()), localAddr, alsoAllowed);
}

std::string MediaType(std::string_view contentType) {
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return kit::ToLowerASCII(t);
}

// Held through a shared_ptr, so copies of a RefusalLog agree on which causes were seen.
struct RefusalLog::State {
  std::string name;
  Sink sink;
  std::mutex mu;
  std::set<Refusal> seen;
};

RefusalLog::RefusalLog(std::string name, Sink sink) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->sink = std::move(sink);
}

void RefusalLog::Report(Entry e) const {
  {
    std::lock_guard lock(state_->mu);
    // insert returns true in second only when the cause was not yet in the set.
    e.first = state_->seen.insert(e.why).second;
  }
  // The lock is released by now, so a sink may call Report itself. Sinks can run on several
  // handler threads at once and must guard their own data.
  if (state_->sink) return state_->sink(e);
  auto b = kit::log::WithFields(e.header, e.value, "method", e.method, "path", e.path, "remoteAddr", e.remoteAddr);
  std::string msg = state_->name + ": request refused: " + std::string(RefusalText(e.why));
  if (e.first) {
    b.Warn(msg);
  } else {
    b.Debug(msg);
  }
}

bool AdmitLoopback(ResponseWriter& w, const Request& r, const RefusalLog& log,
                   const std::vector<std::string>& alsoAllowed) {
  if (!IsOwnHost(r.host, r.localAddr, alsoAllowed)) {
    log.Report(EntryFor(Refusal::Host, "Host", r.host, r));
    Refuse(w, Refusal::Host);
    return false;
  }
  // Browsers send Origin with every cross-origin request that can change
  // something (and "null" from sandboxed or local pages).
  if (r.header.Has("Origin")) {
    // An Origin sent with an empty value is still present and gets refused; testing the value for
    // emptiness instead would let it pass.
    std::string origin = r.header.Get("Origin");
    if (!IsOwnOrigin(origin, r.localAddr, alsoAllowed)) {
      log.Report(EntryFor(Refusal::Origin, "Origin", origin, r));
      Refuse(w, Refusal::Origin);
      return false;
    }
  }
  return true;
}

bool AdmitContentType(ResponseWriter& w, const Request& r, const std::vector<std::string>& mediaTypes,
                      const RefusalLog& log) {
  std::string type = r.header.Get("Content-Type");
  std::string media = MediaType(type);
  // The list is compared as given, so a direct caller must pass lower-case types without
  // parameters. RequireContentType brings its own list into that form first.
  if (std::find(mediaTypes.begin(), mediaTypes.end(), media) != mediaTypes.end()) return true;
  log.Report(EntryFor(Refusal::ContentType, "Content-Type", type, r));
  Refuse(w, Refusal::ContentType);
  return false;
}

void RefuseBodyTooLarge(ResponseWriter& w, const Request& r, const RefusalLog& log) {
  // A negative contentLength means that no length was declared.
  std::string declared = r.contentLength >= 0 ? std::to_string(r.contentLength) : "chunked";
  log.Report(EntryFor(Refusal::BodyTooLarge, "Content-Length", declared, r));
  Refuse(w, Refusal::BodyTooLarge);
}

Middleware LoopbackOnly(RefusalLog log, std::vector<std::string> alsoAllowed) {
  return [log, alsoAllowed](Handler next) -> Handler {
    return [log, alsoAllowed, next](ResponseWriter& w, Request& r) {
      if (AdmitLoopback(w, r, log, alsoAllowed)) next(w, r);
    };
  };
}

Middleware RequireContentType(std::vector<std::string> mediaTypes, RefusalLog log) {
  for (auto& t : mediaTypes) t = MediaType(t);
  return [mediaTypes, log](Handler next) -> Handler {
    return [mediaTypes, log, next](ResponseWriter& w, Request& r) {
      if (AdmitContentType(w, r, mediaTypes, log)) next(w, r);
    };
  };
}

Middleware LimitBody(int64_t maxBytes, RefusalLog log) {
  return [maxBytes, log](Handler next) -> Handler {
    return [maxBytes, log, next](ResponseWriter& w, Request& r) {
      // A declared excess is answered without reading the body. An unknown length is negative,
      // passes this test and is left to CappedBody.
      if (r.contentLength > maxBytes) return RefuseBodyTooLarge(w, r, log);
      r.SetBody(std::make_shared<CappedBody>(r.BodyPtr(), maxBytes));
      next(w, r);
    };
  };
}

Result<std::string> ReadBodyAtMost(Request& r, int64_t maxBytes) {
  // This must come before the reserve below, which would otherwise allocate whatever length the
  // client declared.
  if (r.contentLength > maxBytes) return ErrBodyTooLarge;
  std::string out;
  // The declared length is a claim: reserve by it only within the cap.
  if (r.contentLength > 0) out.reserve(static_cast<size_t>(r.contentLength));
  CappedBody body(r.BodyPtr(), maxBytes);
  char buf[16 * 1024];
  for (;;) {
    IoResult got = body.Read(buf);
    // Bytes are appended before the error is looked at, because a read may return data together
    // with the end of the body. On any other error the partial text is dropped.
    out.append(buf, got.n);
    if (got.err.Is(ErrEOF)) return out;
    if (got.err) return got.err;
  }
}

}  // namespace kit::httpserver
