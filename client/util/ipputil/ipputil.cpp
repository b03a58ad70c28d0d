/*
 * Wraps HTTP and IPP handlers with log lines around the call to the next handler, and reads a
 * job's context and document length from its IPP requests. The HTTP step puts its log builder into
 * the request's context, which is how later code, including JobContext's callers, logs under the
 * same req-id.
 */
#include "client/util/ipputil/ipputil.hpp"

#include <chrono>

#include "client/ippurl/http.hpp"
#include "client/util/httputil/httputil.hpp"
#include "kit/log/log.hpp"
#include "kit/random/random.hpp"

namespace client::util::ipputil {

captureResponseWriter newResponseWriter(kit::httpserver::ResponseWriter& w) { return captureResponseWriter(w); }

kit::httpserver::Handler LoggingMiddleware(kit::httpserver::Handler next) {
  return [next = std::move(next)](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) {
    // Lives on this call's stack and is passed on by reference, so it is valid just until next
    // returns.
    captureResponseWriter cw = newResponseWriter(w);
    auto b = kit::log::FromContext(r.Context()).WithFields("req-id", kit::random::AlphanumericString(6));
    b.WithFields("Request", httputil::RequestToString(r), "UserAgent", r.header.Get("User-Agent"))
        .Debug(">>> IPP Request");
    // Rebound after the request line is out, so printerName appears on the response line and on
    // the next handler's lines.
    if (auto u = ippurl::FromRequest(r); !u.err) b = b.WithFields("printerName", u.value.PrinterName);

    auto start = std::chrono::steady_clock::now();
    r.SetContext(b.NewContext(r.Context()));
    next(cw, r);
    int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    b.WithFields("Status", cw.statusCode, "ElapsedMillis", elapsed)
        .Log(httputil::LogLevelForStatus(cw.statusCode), "<<< IPP Response");
  };
}

ipp::RequestHandler DebugLoggingHandler(ipp::RequestHandler next) {
  return [next = std::move(next)](const std::shared_ptr<ipp::Request>& r, ipp::Response& resp) {
    kit::log::Debug(r->String());
    next(r, resp);
    kit::log::Debug(resp.ShortString());
  };
}

kit::Context JobContext(const ipp::Job& job) {
  if (job.IPPRequests.empty() || !job.IPPRequests.front() || !job.IPPRequests.front()->HTTPRequest) {
    return kit::Context::Background();
  }
  return job.IPPRequests.front()->HTTPRequest->Context;
}

int64_t ContentLength(const ipp::Job& job) {
  // A job made of several requests has no single declared length to work from.
  if (job.IPPRequests.size() != 1 || !job.IPPRequests.front()) return -1;
  const ipp::Request& r = *job.IPPRequests.front();
  if (!r.HTTPRequest || r.HTTPRequest->ContentLength < 0 || !r.Reader) return -1;
  // With 10000 declared and 300 already read, the document has 9700 bytes.
  return r.HTTPRequest->ContentLength - r.Reader->ReadContentLength();
}

}  // namespace client::util::ipputil
