// The streamed multipart/form-data body of a job upload.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/io.hpp"
#include "kit/base/result.hpp"

namespace client::nimbraprint {

// One text field of the form.
struct FormField {
  std::string name;
  std::string value;
};

// A fresh boundary: 30 random bytes as 60 lower-case hexadecimal digits.
std::string RandomBoundary();

// The document name as it may stand in a part's filename parameter: control
// characters (CR and LF among them) removed, so that it cannot end the header
// line or start a new one.
std::string SafeFileName(std::string_view name);

// Reads as the whole body: the text fields in order, the file part's header
// lines, exactly documentLength bytes of the document, the closing delimiter.
// Only the document's bytes are read from the document, as they are needed, so
// a body of any size holds at most the text parts in memory. The body shares
// the document with its caller and never closes it.
class MultipartBody final : public kit::ReadCloser {
 public:
  // documentLength must not be negative. An empty boundary draws a random one.
  static kit::Result<std::unique_ptr<MultipartBody>> New(const std::vector<FormField>& fields,
                                                         std::string_view fileField, std::string_view fileName,
                                                         std::shared_ptr<kit::Reader> document, int64_t documentLength,
                                                         std::string boundary = "");

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=" and the boundary.
  std::string ContentType() const;
  // The exact number of bytes the body yields.
  int64_t ContentLength() const { return static_cast<int64_t>(head_.size() + tail_.size()) + documentLength_; }
  int64_t HeadLength() const { return static_cast<int64_t>(head_.size()); }
  int64_t TailLength() const { return static_cast<int64_t>(tail_.size()); }
  // Document bytes taken from the document so far.
  int64_t DocumentBytesRead() const { return documentRead_; }

  // A document that ends before documentLength bytes, or fails, fails the read:
  // a body that announced more bytes than it can deliver must not look complete.
  kit::IoResult Read(std::span<char> buf) override;
  // After Close every Read gives ErrClosed and the document is not read again;
  // Close waits for a Read running on another thread, so that once it returns
  // the document is the caller's alone.
  kit::Error Close() override;

  // Moves the document back to where it stood when the body was made, so that a
  // later upload sends the same bytes; fails for a document that cannot seek.
  // The body itself is spent afterwards (closed).
  kit::Error RewindDocument();

 private:
  MultipartBody() = default;

  std::string boundary_;
  std::string head_;
  std::string tail_;
  std::shared_ptr<kit::Reader> document_;
  int64_t documentLength_ = 0;
  int64_t documentStart_ = -1;  // -1: the document cannot seek
  int64_t documentRead_ = 0;
  size_t headSent_ = 0;
  size_t tailSent_ = 0;
  kit::Error failed_;
  std::mutex mu_;  // Read against Close and RewindDocument
  bool closed_ = false;
};

}  // namespace client::nimbraprint
