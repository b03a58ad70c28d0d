// Request: one HTTP request as a handler sees it, with its body as a pull stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kit/base/context.hpp"
#include "kit/base/error.hpp"
#include "kit/base/io.hpp"
#include "kit/httpserver/header.hpp"
#include "kit/httpserver/url.hpp"

namespace kit::httpserver {

// A read after the body was closed, or after the server gave up the body
// because the response was sent before it was read.
inline const Error ErrBodyReadAfterClose = Error::New("http: invalid Read on closed Body");

// A request body: read it as a stream; BytesRead counts what was handed out.
class BodyReader : public ReadCloser {
 public:
  virtual int64_t BytesRead() const = 0;
};

// A body over any reader, counting the bytes read (for requests made in tests
// and for middleware that replaces a body).
class CountingBody final : public BodyReader {
 public:
  explicit CountingBody(std::unique_ptr<Reader> src) : src_(std::move(src)) {}
  // A body holding a text.
  static std::shared_ptr<CountingBody> FromString(std::string data);
  IoResult Read(std::span<char> buf) override;
  Error Close() override;
  int64_t BytesRead() const override { return read_; }

 private:
  std::unique_ptr<Reader> src_;
  int64_t read_ = 0;
  bool closed_ = false;
};

class Request {
 public:
  Request();

  std::string method;    // "GET", "POST", ...
  std::string target;    // the request-target exactly as on the request line
  std::string path;      // the decoded path ("/printers/a b")
  std::string rawPath;   // the path as sent, still escaped ("/printers/a%20b")
  std::string rawQuery;  // the query without '?', still escaped
  std::string proto = "HTTP/1.1";
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;
  std::string host;           // the Host header, or the authority of an absolute target
  std::string remoteAddr;     // "127.0.0.1:50312"
  std::string localAddr;      // the server's end of the connection
  int64_t contentLength = 0;  // the declared body length; -1 when chunked or unknown
  bool tls = false;           // arrived over TLS
  std::string pattern;        // the route pattern that matched (set by Router)

  // The body stream; reading returns ErrEOF at its end. Never null. A body from
  // the server is read on the handler's task only, and fails with
  // ErrBodyReadAfterClose once the handler has returned.
  BodyReader& Body() { return *body_; }
  const std::shared_ptr<BodyReader>& BodyPtr() const { return body_; }
  void SetBody(std::shared_ptr<BodyReader> body);

  // Cancelled when the client goes away, when the server closes at once, and
  // when the handler has returned.
  const kit::Context& Context() const { return ctx_; }
  void SetContext(kit::Context ctx) { ctx_ = std::move(ctx); }

  // A path variable of the matched route ("" when absent).
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  // The query parameters; pairs that do not decode are left out.
  Values Query() const;

 private:
  std::shared_ptr<BodyReader> body_;
  kit::Context ctx_;
  std::map<std::string, std::string, std::less<>> pathValues_;
};

}  // namespace kit::httpserver
