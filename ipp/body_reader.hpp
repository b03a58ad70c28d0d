// BodyReader: the HTTP request body behind the IPP attributes, counting the bytes read through it.
#pragma once

#include <cstdint>
#include <memory>

#include "kit/base/io.hpp"

namespace ipp {

// Wraps any stream. The decoder takes the attributes through a buffer of its
// own (one read of the stream per block, not per field); the bytes it read
// ahead are handed out first by Read, so afterwards the reader yields exactly
// the document and its count is exact.
class BodyReader final : public kit::ReadCloser {
 public:
  // Bytes read from the stream at once while decoding.
  static constexpr size_t kBlockSize = 32 * 1024;

  // contentLength is the declared length of the body, -1 when unknown (chunked).
  explicit BodyReader(std::shared_ptr<kit::Reader> body, int64_t contentLength = -1)
      : body_(std::move(body)), contentLength_(contentLength) {}

  // Counts the bytes read, also when an error comes with them.
  kit::IoResult Read(std::span<char> buf) override;
  // Closes the underlying stream when it is closable.
  kit::Error Close() override;

  // Exactly n bytes through the buffer, counted as read: ErrEOF when the
  // stream ends before the first of them, ErrUnexpectedEOF when inside them.
  kit::Error ReadExact(char* p, size_t n);

  // The bytes read through this reader so far.
  int64_t ReadContentLength() const { return readCount_; }
  // The declared length, -1 when unknown.
  int64_t ContentLength() const { return contentLength_; }
  // The declared length minus the bytes read, -1 when the length is unknown;
  // after decoding this is the length of the document.
  int64_t RemainingContentLength() const { return contentLength_ < 0 ? -1 : contentLength_ - readCount_; }

 private:
  size_t Buffered() const { return end_ - pos_; }
  // One read of the stream into the buffer; the stream's error is kept for after the buffered bytes.
  void Fill();
  // Takes up to n buffered bytes; frees the buffer once it is empty.
  size_t TakeBuffered(char* p, size_t n);

  std::shared_ptr<kit::Reader> body_;
  int64_t contentLength_;
  int64_t readCount_ = 0;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  kit::Error pending_;
};

}  // namespace ipp
