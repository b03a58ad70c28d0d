/*
 * Builds requests in memory and records a handler's answer in place of a connection. The first
 * status, explicit or implied by Write or Flush, freezes a copy of the headers; body bytes
 * accumulate after it.
 */
#include "testing/httptest/recorder.hpp"

namespace testing::httptest {

kit::httpserver::Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  kit::httpserver::Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  size_t q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  auto decoded = kit::httpserver::PathUnescape(r.rawPath);
  // A path with a malformed escape is kept in its raw form.
  r.path = decoded.err ? r.rawPath : decoded.value;
  r.host = "example.com";
  r.header.Set("Host", r.host);
  r.remoteAddr = "192.0.2.1:1234";
  r.contentLength = static_cast<int64_t>(body.size());
  r.SetBody(kit::httpserver::CountingBody::FromString(std::move(body)));
  return r;
}

void ResponseRecorder::WriteHeader(int status) {
  // The first status wins; later calls change neither it nor the header snapshot.
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  sent_ = header_;
}

kit::IoResult ResponseRecorder::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  body_.append(data);
  return {data.size(), {}};
}

kit::Error ResponseRecorder::Flush() {
  if (!wroteHeader_) WriteHeader(200);
  flushed_ = true;
  return {};
}

}  // namespace testing::httptest
