/*
 * Reads answer bodies into a string within a byte limit, choosing between one exact read for a
 * declared length and a growing buffer otherwise.
 */
#include "kit/httputils/answer.hpp"

#include <algorithm>

#include "kit/base/format.hpp"

namespace kit::httputils {

Result<std::string> ReadAllCapped(Reader& src, int64_t max) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto [n, err] = src.Read(buf);
    // Tested before appending: with max 10 and 8 bytes held, a read of 2 fits and a read of 3
    // fails.
    if (static_cast<int64_t>(out.size() + n) > max) {
      return Errorf("%w: more than %d bytes", ErrAnswerTooLarge, max);
    }
    out.append(buf, n);
    if (err) {
      if (err.Is(ErrEOF)) return out;
      return {std::move(out), err};
    }
  }
}

Result<std::string> ReadAnswer(const Response& resp, int64_t max) {
  if (!resp.Body) return std::string();
  if (resp.ContentLength > max) {
    return Errorf("%w: Content-Length %d is over %d bytes", ErrAnswerTooLarge, resp.ContentLength, max);
  }
  if (resp.ContentLength < 0) return ReadAllCapped(*resp.Body, max);
  std::string body(static_cast<size_t>(resp.ContentLength), '\0');
  if (auto err = ReadFull(*resp.Body, body)) {
    // An empty body here means a declared length of 0, where an immediate end is success.
    if (err.Is(ErrEOF) && body.empty()) return body;
    return err;
  }
  return body;
}

}  // namespace kit::httputils
