/*
 * Builds an HTTP form body around a document that is streamed rather than loaded: New renders
 * everything before and after the document into two strings, and Read hands out head, document and
 * tail in that order. Separate counters record how far each section has got, so a section may span
 * many reads, and one read does not cross into the next section. The total length is fixed before
 * reading starts, so a document that runs short becomes an error. Read, Close and RewindDocument
 * exclude each other through one mutex.
 */
#include "client/nimbraprint/multipart.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "kit/base/format.hpp"

namespace client::nimbraprint {
namespace {

// A backslash and a double quote inside a quoted parameter are escaped.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Advances sent by what fits, so repeated calls walk through src: with 100 bytes in src, sent at
// 90 and a 64-byte buf, 10 bytes are copied and sent becomes 100. A sent beyond src.size() would
// wrap the subtraction.
size_t CopyOut(std::span<char> buf, const std::string& src, size_t& sent) {
  size_t n = std::min(buf.size(), src.size() - sent);
  std::memcpy(buf.data(), src.data() + sent, n);
  sent += n;
  return n;
}

}  // namespace

std::string RandomBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The generator does not fail once seeded; a predictable boundary would
    // only risk a clash with the document's bytes, never a wrong length.
    RAND_poll();
    RAND_bytes(raw, sizeof raw);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  for (unsigned char b : raw) {
    // High half first: the byte 0xA7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string SafeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Compared as unsigned, UTF-8 bytes from 0x80 up are kept; as a signed char they would be
    // negative and count as below 0x20.
    if (u < 0x20 || u == 0x7F) continue;
    out.push_back(c);
  }
  return out;
}

kit::Result<std::unique_ptr<MultipartBody>> MultipartBody::New(const std::vector<FormField>& fields,
                                                               std::string_view fileField, std::string_view fileName,
                                                               std::shared_ptr<kit::Reader> document,
                                                               int64_t documentLength, std::string boundary) {
  if (!document) return kit::Error::New("no document");
  // A negative length would shrink ContentLength and make Read skip the document.
  if (documentLength < 0) return kit::Errorf("negative document length %d", documentLength);
  std::unique_ptr<MultipartBody> body(new MultipartBody());
  body->boundary_ = boundary.empty() ? RandomBoundary() : std::move(boundary);
  const std::string& b = body->boundary_;

  std::string& head = body->head_;
  bool first = true;
  auto beginPart = [&] {
    // The CRLF belongs to the delimiter and not to the value before it, so values need no line end
    // of their own. The first delimiter has nothing to end.
    head += first ? "--" : "\r\n--";
    head += b;
    head += "\r\n";
    first = false;
  };
  for (const auto& f : fields) {
    beginPart();
    head += "Content-Disposition: form-data; name=\"" + EscapeQuotes(f.name) + "\"\r\n\r\n";
    head += f.value;
  }
  beginPart();
  head += "Content-Disposition: form-data; name=\"" + EscapeQuotes(fileField) + "\"; filename=\"" +
          EscapeQuotes(SafeFileName(fileName)) + "\"\r\n";
  head += "Content-Type: application/octet-stream\r\n\r\n";
  body->tail_ = "\r\n--" + b + "--\r\n";

  body->document_ = std::move(document);
  body->documentLength_ = documentLength;
  // Only the current position is asked for, so a document handed over partway through is later
  // rewound to that point, not to byte 0.
  if (auto* seeker = dynamic_cast<kit::Seeker*>(body->document_.get())) {
    auto at = seeker->Seek(0, kit::Whence::Current);
    if (at.Ok()) body->documentStart_ = at.value;
  }
  return body;
}

std::string MultipartBody::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

kit::IoResult MultipartBody::Read(std::span<char> buf) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, kit::ErrClosed};
  if (failed_) return {0, failed_};
  // Must come before the document branch, where a want of 0 could use up all the tries and leave a
  // lasting error.
  if (buf.empty()) return {0, {}};
  if (headSent_ < head_.size()) return {CopyOut(buf, head_, headSent_), {}};

  // With 2 bytes left and a 4096-byte buf, want is 2, so whatever the document holds beyond its
  // announced length stays unread.
  if (documentRead_ < documentLength_) {
    auto want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), documentLength_ - documentRead_));
    kit::IoResult r;
    // A read of nothing would look like the end of the body to the HTTP layer.
    for (int tries = 0; r.n == 0 && !r.err; ++tries) {
      if (tries == 100)
        r.err = kit::Error::New("multiple Read calls return no data or error");
      else
        r = document_->Read(buf.first(want));
    }
    size_t n = std::min(r.n, want);
    const kit::Error& err = r.err;
    documentRead_ += static_cast<int64_t>(n);
    // An error that comes with the last announced byte is dropped, as the body then has all it
    // promised. An earlier one is kept in failed_, so later reads repeat it and the tail is not
    // sent.
    if (err && documentRead_ < documentLength_) {
      failed_ = err.Is(kit::ErrEOF) ? kit::Errorf("document ended after %d of %d bytes: %w", documentRead_,
                                                  documentLength_, kit::ErrUnexpectedEOF)
                                    : kit::Errorf("failed to read the document: %w", err);
      // The bytes of this read still belong to the body; the failure follows.
      if (n > 0) return {n, {}};
      return {0, failed_};
    }
    if (n > 0) return {n, {}};
  }

  if (tailSent_ < tail_.size()) return {CopyOut(buf, tail_, tailSent_), {}};
  return {0, kit::ErrEOF};
}

kit::Error MultipartBody::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {};
}

kit::Error MultipartBody::RewindDocument() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // If only head bytes went out, the document has not moved, and even one that cannot seek is
  // still usable.
  if (documentRead_ == 0) return {};
  auto* seeker = documentStart_ >= 0 ? dynamic_cast<kit::Seeker*>(document_.get()) : nullptr;
  if (!seeker) return kit::Errorf("the document cannot be read again: %d bytes already taken from it", documentRead_);
  auto at = seeker->Seek(documentStart_, kit::Whence::Start);
  if (at.err) return kit::Errorf("failed to rewind the document: %w", at.err);
  // With the count back at 0, a repeated call returns early and does not move the document under a
  // later upload.
  documentRead_ = 0;
  return {};
}

}  // namespace client::nimbraprint
