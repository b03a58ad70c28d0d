// Reading a peer's answer into memory through a cap: a declared length is a claim, never an allocation size.
#pragma once

#include <cstdint>
#include <string>

#include "kit/base/error.hpp"
#include "kit/base/io.hpp"
#include "kit/base/result.hpp"
#include "kit/httputils/http.hpp"

namespace kit::httputils {

// The largest answer read whole. JSON answers of our peers are a few KiB;
// a printer list of thousands of queues stays well below this.
inline constexpr int64_t MaxAnswerBytes = 4 << 20;

// Wrapped by the error of an answer that declares or sends more than the cap.
inline const Error ErrAnswerTooLarge = Error::New("answer too large");

// Reads src to its end, at most max bytes; one byte more is ErrAnswerTooLarge.
// Memory grows with the bytes that arrive, whatever the peer said it would send.
Result<std::string> ReadAllCapped(Reader& src, int64_t max = MaxAnswerBytes);

// Reads the body of resp: a declared Content-Length over max is refused before
// anything is read; with a declared length within max exactly that many bytes
// are read (not waiting for the end of the exchange), otherwise up to the end
// of the body within max. The body is not closed.
Result<std::string> ReadAnswer(const Response& resp, int64_t max = MaxAnswerBytes);

}  // namespace kit::httputils
