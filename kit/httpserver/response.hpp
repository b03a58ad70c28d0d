// ResponseWriter: how a handler answers, and the stock answers (error text, 404, redirect).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/base/error.hpp"
#include "kit/base/io.hpp"
#include "kit/httpserver/header.hpp"

namespace kit::httpserver {

class Request;

// Writing more body bytes than the Content-Length header declared.
inline const Error ErrContentLength = Error::New("http: wrote more than the declared Content-Length");
// Writing a body for a status that has none (1xx, 204, 304).
inline const Error ErrBodyNotAllowed = Error::New("http: request method or response status code does not allow body");

// Headers are sent with the first WriteHeader, Write or Flush that needs them;
// changes to Headers() after that are not sent. Without a Content-Length header
// a small answer that the handler finishes gets an exact Content-Length, a
// longer one is streamed chunked. Not safe for concurrent use.
class ResponseWriter : public Writer {
 public:
  // The header fields to send.
  virtual Header& Headers() = 0;
  // Sends the status line and headers; later calls are ignored (and logged).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; the first call sends status 200 unless WriteHeader came first.
  IoResult Write(std::string_view data) override = 0;
  // Sends what is buffered now.
  virtual Error Flush() = 0;
  // The status sent or to be sent (0 before WriteHeader or Write).
  virtual int Status() const = 0;
  // Body bytes accepted so far.
  virtual int64_t BytesWritten() const = 0;
  // Answers as HTTP/1.0 whatever the request's version: that status line, no
  // chunked body, keep-alive said outright. Only before the status is written.
  virtual void AnswerHTTP10() = 0;
};

// Answers with a plain-text error: the text and a line end, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff".
void ReplyError(ResponseWriter& w, std::string_view text, int code);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, const Request& r);
// Redirects to url (sent in Location as given) with code (301, 302, 307, ...);
// a GET gets a short HTML body naming the target.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// s with & < > " ' replaced by character references, for HTML text and attribute values.
std::string HtmlEscape(std::string_view s);

}  // namespace kit::httpserver
