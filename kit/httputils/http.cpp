/*
 * Builds requests and the pieces they rest on: bodies, URL splitting through libcurl, and a reader
 * over shared text. NewRequest checks method and URL before it fills the request, so a failure
 * returns only an error.
 */
#include "kit/httputils/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstring>

#include "kit/base/format.hpp"

namespace kit::httputils {

void Request::SetBody(std::string data) {
  auto shared = std::make_shared<const std::string>(std::move(data));
  Body = std::make_shared<SharedStringReader>(shared);
  ContentLength = static_cast<int64_t>(shared->size());
  // The closure shares ownership of the text, and each call starts a new reader at position 0,
  // whatever Body has already consumed.
  GetBody = [shared]() -> Result<std::shared_ptr<Reader>> {
    return std::shared_ptr<Reader>(std::make_shared<SharedStringReader>(shared));
  };
}

void Request::SetBody(std::shared_ptr<Reader> body, int64_t length) {
  Body = std::move(body);
  ContentLength = length < 0 ? -1 : length;
  // A stream cannot be replayed, so a GetBody left from an earlier SetBody must go; it would
  // resend the old body.
  GetBody = nullptr;
}

Result<URLParts> SplitURL(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  // Lets schemes unknown to libcurl through; NewRequest and ParseProxy do their own scheme check.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Errorf("parse %q: %s", url, curl_url_strerror(rc));
  URLParts parts;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* v = nullptr;
    // A part that the URL lacks leaves out empty and is no error.
    if (curl_url_get(u.get(), part, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
  };
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  return parts;
}

Result<Request> NewRequest(const kit::Context& ctx, std::string_view method, std::string_view url) {
  Request req;
  req.Method = method.empty() ? "GET" : std::string(method);
  if (!ValidHeaderField(req.Method, "")) return Errorf("net/http: invalid method %q", req.Method);
  auto parts = SplitURL(url);
  if (parts.err) return parts.err;
  if (parts.value.scheme != "http" && parts.value.scheme != "https")
    return Errorf("unsupported protocol scheme %q", parts.value.scheme);
  if (parts.value.host.empty()) return Errorf("http: no Host in request URL %q", url);
  req.URL = std::string(url);
  req.Ctx = ctx;
  return req;
}

IoResult SharedStringReader::Read(std::span<char> buf) {
  // The end is reported by a call of its own: 5 bytes read into a buffer of 8 give 5, then 0 with
  // ErrEOF.
  if (pos_ >= data_->size()) return {0, ErrEOF};
  size_t n = std::min(buf.size(), data_->size() - pos_);
  std::memcpy(buf.data(), data_->data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

}  // namespace kit::httputils
