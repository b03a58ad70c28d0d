// The listener's HTTP logging step, the full IPP dump step, and a job's context and document length.
#pragma once

#include <cstdint>

#include "ipp/handler.hpp"
#include "ipp/job.hpp"
#include "kit/base/context.hpp"
#include "kit/httpserver/handler.hpp"
#include "kit/httpserver/response.hpp"

namespace client::util::ipputil {

// Passes everything through and remembers the last status written (200 until then).
class captureResponseWriter final : public kit::httpserver::ResponseWriter {
 public:
  explicit captureResponseWriter(kit::httpserver::ResponseWriter& w) : w_(w) {}

  kit::httpserver::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override {
    statusCode = status;
    w_.WriteHeader(status);
  }
  kit::IoResult Write(std::string_view data) override { return w_.Write(data); }
  kit::Error Flush() override { return w_.Flush(); }
  int Status() const override { return w_.Status(); }
  int64_t BytesWritten() const override { return w_.BytesWritten(); }
  void AnswerHTTP10() override { w_.AnswerHTTP10(); }

  int statusCode = 200;

 private:
  kit::httpserver::ResponseWriter& w_;
};

captureResponseWriter newResponseWriter(kit::httpserver::ResponseWriter& w);

// Gives each request a 6-character "req-id", logs ">>> IPP Request" and
// "<<< IPP Response" (DEBUG, or ERROR above status 400) and hands the next
// handler the request's builder in its context, with "printerName" when the
// path is a port address.
kit::httpserver::Handler LoggingMiddleware(kit::httpserver::Handler next);

// Logs every IPP request in full and every response in short at DEBUG on the default logger.
ipp::RequestHandler DebugLoggingHandler(ipp::RequestHandler next);

// The context of the HTTP request of the job's first IPP request.
kit::Context JobContext(const ipp::Job& job);

// The document's length: for a job of one request with a declared length, that
// length minus what the decoder read; otherwise -1.
int64_t ContentLength(const ipp::Job& job);

}  // namespace client::util::ipputil
