// Loopback guard: the checks a server on the loopback address makes before it
// reads a request (whose Host, whose Origin, which body type, how many bytes),
// so that a web page in a browser on the same machine cannot drive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"
#include "kit/httpserver/handler.hpp"

namespace kit::httpserver {

// A body read past the cap that the server set for it.
inline const Error ErrBodyTooLarge = Error::New("http: request body too large");

// Why a request was refused.
enum class Refusal { Host, Origin, ContentType, BodyTooLarge };

// The status and the short text a refusal is answered with.
int RefusalStatus(Refusal why);
std::string_view RefusalText(Refusal why);

// True when host (a Host header) names this server: 127.0.0.1, localhost,
// [::1] or the connection's own local address, always with the local port.
// An absent port, another port or any other name is refused: a page that
// rebinds its own name to 127.0.0.1 still sends that name. alsoAllowed adds
// whole authorities ("127.0.0.1:3001") that count as this server's own.
bool IsOwnHost(std::string_view host, std::string_view localAddr, const std::vector<std::string>& alsoAllowed = {});
// True when origin is "http://" and a host that IsOwnHost accepts.
bool IsOwnOrigin(std::string_view origin, std::string_view localAddr,
                 const std::vector<std::string>& alsoAllowed = {});
// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view contentType);

// Reports each refusal; the first of each cause at WARN, the later ones at
// DEBUG, so that a page that keeps trying cannot fill the log. What is
// reported is the cause and the offending header, never the body.
class RefusalLog {
 public:
  struct Entry {
    Refusal why;
    std::string header;  // "Host", "Origin", "Content-Type", "Content-Length"
    std::string value;   // as sent (cut to 256 bytes)
    std::string method, path, remoteAddr;
    bool first = false;  // the first refusal of this cause
  };
  using Sink = std::function<void(const Entry&)>;

  // name is the server's name in the log lines ("UIServer"); sink replaces
  // the kit log (tests).
  explicit RefusalLog(std::string name, Sink sink = nullptr);
  void Report(Entry e) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Answers 403 to a request whose Host is not this server's own, or that
// carries an Origin other than this server's own; passes the others on.
Middleware LoopbackOnly(RefusalLog log, std::vector<std::string> alsoAllowed = {});
// Answers 415 unless the request's Content-Type has one of the media types
// (compared without case and parameters).
Middleware RequireContentType(std::vector<std::string> mediaTypes, RefusalLog log);
// Answers 413 to a declared body longer than maxBytes; a body of unknown
// length reads ErrBodyTooLarge once it passes maxBytes (the handler answers
// it with RefuseBodyTooLarge).
Middleware LimitBody(int64_t maxBytes, RefusalLog log);

// One request checked by hand (for handlers that are not behind a router).
// True when r may go on; otherwise the refusal is answered and logged.
bool AdmitLoopback(ResponseWriter& w, const Request& r, const RefusalLog& log,
                   const std::vector<std::string>& alsoAllowed = {});
bool AdmitContentType(ResponseWriter& w, const Request& r, const std::vector<std::string>& mediaTypes,
                      const RefusalLog& log);
// Answers and logs a body that was cut off at its cap.
void RefuseBodyTooLarge(ResponseWriter& w, const Request& r, const RefusalLog& log);

// The whole body, read once, at most maxBytes: ErrBodyTooLarge past them
// (whatever the declared length said), without reading further.
Result<std::string> ReadBodyAtMost(Request& r, int64_t maxBytes);

}  // namespace kit::httpserver
