// BodyReader: the HTTP request body behind the IPP attributes, counting the bytes read through it.
#pragma once

#include <cstdint>
#include <memory>

#include "kit/base/io.hpp"

namespace ipp {

// Wraps any stream. The decoder reads the attributes through it field by field,
// so afterwards it is positioned at the first byte of the document and its count
// is exact.
class BodyReader final : public kit::ReadCloser {
 public:
  // contentLength is the declared length of the body, -1 when unknown (chunked).
  explicit BodyReader(std::shared_ptr<kit::Reader> body, int64_t contentLength = -1)
      : body_(std::move(body)), contentLength_(contentLength) {}

  // Counts the bytes read, also when an error comes with them.
  kit::IoResult Read(std::span<char> buf) override;
  // Closes the underlying stream when it is closable.
  kit::Error Close() override;

  // The bytes read through this reader so far.
  int64_t ReadContentLength() const { return readCount_; }
  // The declared length, -1 when unknown.
  int64_t ContentLength() const { return contentLength_; }
  // The declared length minus the bytes read, -1 when the length is unknown;
  // after decoding this is the length of the document.
  int64_t RemainingContentLength() const { return contentLength_ < 0 ? -1 : contentLength_ - readCount_; }

 private:
  std::shared_ptr<kit::Reader> body_;
  int64_t contentLength_;
  int64_t readCount_ = 0;
};

}  // namespace ipp
