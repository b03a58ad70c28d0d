// ResponseRecorder and NewRequest: run a handler in a test without a socket.
#pragma once

#include <string>
#include <string_view>

#include "kit/httpserver/request.hpp"
#include "kit/httpserver/response.hpp"

namespace testing::httptest {

// A request as a server would hand it over: target parsed into path and
// query, Host set, the body as given (Content-Length its size).
kit::httpserver::Request NewRequest(std::string_view method, std::string_view target, std::string body = "");

// Records what a handler answers. The status defaults to 200 once the body is
// written.
class ResponseRecorder final : public kit::httpserver::ResponseWriter {
 public:
  kit::httpserver::Header& Headers() override { return header_; }
  void WriteHeader(int status) override;
  kit::IoResult Write(std::string_view data) override;
  kit::Error Flush() override;
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return static_cast<int64_t>(body_.size()); }
  void AnswerHTTP10() override {
    if (!wroteHeader_) http10_ = true;
  }

  // The status, 200 when the handler wrote nothing at all.
  int Code() const { return status_ == 0 ? 200 : status_; }
  // The headers as they were when the status was written.
  const kit::httpserver::Header& SentHeaders() const { return wroteHeader_ ? sent_ : header_; }
  const std::string& Body() const { return body_; }
  bool Flushed() const { return flushed_; }
  // Whether the handler asked for an HTTP/1.0 answer before the status.
  bool AnsweredHTTP10() const { return http10_; }

 private:
  kit::httpserver::Header header_;
  kit::httpserver::Header sent_;
  bool wroteHeader_ = false;
  bool flushed_ = false;
  bool http10_ = false;
  int status_ = 0;
  std::string body_;
};

}  // namespace testing::httptest
