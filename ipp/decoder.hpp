// The request decoder: the body of an HTTP request to a Request, leaving the document in the stream.
#pragma once

#include <cstdint>
#include <memory>

#include "ipp/body_reader.hpp"
#include "ipp/model.hpp"
#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace ipp {

// Bounds on hostile input. The wire format itself bounds neither the depth of
// nested collections nor the number of attributes, and the listener is open to
// every local process.
struct DecodeLimits {
  // Bytes the decoder may read for the header and attribute groups together.
  // The largest request of ipptool's test files has 435 attribute bytes, a
  // printing client's some KiB; 64 KiB is ample and bounds every connection.
  int64_t maxAttributeBytes = 64 << 10;
  // Memory the decoded groups may take (the decoder's estimate of objects and
  // texts). Real requests take a few times their bytes; tiny attributes one
  // after another would take 30 times theirs.
  int64_t maxDecodedBytes = 1 << 20;
  // Collections nested in one another, the outermost counting as 1.
  int maxCollectionDepth = 64;
};

// Wrapped by the decode error when a request goes over a bound.
inline const kit::Error ErrAttributesTooLarge = kit::Error::New("IPP attributes too large");
inline const kit::Error ErrCollectionTooDeep = kit::Error::New("IPP collections nested too deeply");

// Decodes the message header and attribute groups from body and returns the
// request with its Reader at the first byte of the document. It never reads
// beyond the end-of-attributes tag and does not close the body. On a fault it
// logs one ERROR line and returns no request and the error.
kit::Result<std::shared_ptr<Request>> ParseRequest(std::shared_ptr<kit::Reader> body, int64_t contentLength = -1,
                                                   const DecodeLimits& limits = {});

}  // namespace ipp
