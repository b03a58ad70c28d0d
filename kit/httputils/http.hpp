// The HTTP exchange model: Request, Response with a streamed body, and the RoundTripper interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/context.hpp"
#include "kit/base/error.hpp"
#include "kit/base/io.hpp"
#include "kit/base/result.hpp"
#include "kit/httputils/header.hpp"
#include "kit/tlsutils/tlsutils.hpp"

namespace kit::httputils {

// Makes a fresh reader over the same body bytes, for a resend (a redirect, a
// retry on a connection that died). Without it such a resend fails.
using GetBodyFunc = std::function<Result<std::shared_ptr<Reader>>()>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  kit::httputils::Header Header;
  // Pulled as the transfer needs bytes; never buffered whole. Never closed by
  // the transport. Null: no body (POST, PUT and PATCH then send Content-Length: 0).
  std::shared_ptr<Reader> Body;
  // The exact number of bytes Body yields; -1: unknown, sent chunked.
  int64_t ContentLength = 0;
  GetBodyFunc GetBody;
  // Cancelling it, or its deadline, aborts the exchange, the body download included.
  kit::Context Ctx;

  // A body held in memory: sets Body, ContentLength and GetBody.
  void SetBody(std::string data);
  // A streamed body of length bytes (-1: unknown).
  void SetBody(std::shared_ptr<Reader> body, int64_t length);
};

// The parts of a URL that pick a connection.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 address
  std::string port;    // the scheme's default when the URL has none
};
Result<URLParts> SplitURL(std::string_view url);

// A request after checking the method and URL (an http or https URL with a host).
Result<Request> NewRequest(const kit::Context& ctx, std::string_view method, std::string_view url);

// The TLS facts of a connection.
struct ConnectionState {
  uint16_t Version = 0;
  uint16_t CipherSuite = 0;  // IANA code
  tlsutils::PeerCertificate PeerCertificate;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto;   // "HTTP/1.1"
  kit::httputils::Header Header;
  int64_t ContentLength = -1;  // from the Content-Length header; -1 when absent
  // The body as it arrives; the transfer waits while it is not read, so it
  // never sits whole in memory. Never null in a response that a client returned.
  // Closing it (or dropping the last reference) before the end aborts the transfer.
  std::shared_ptr<ReadCloser> Body;
  std::optional<ConnectionState> TLS;

  Error Close() const { return Body ? Body->Close() : Error{}; }
};

// Carries one request and gives its response once the headers have arrived.
// A returned error means the request body will not be read again.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Request& req) = 0;
};

// A reader over a text it shares, so that several readers of one body cost no copies.
class SharedStringReader final : public Reader {
 public:
  explicit SharedStringReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  IoResult Read(std::span<char> buf) override;

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

}  // namespace kit::httputils
