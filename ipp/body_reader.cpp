#include "ipp/body_reader.hpp"

#include <cstring>

namespace ipp {

size_t BodyReader::TakeBuffered(char* p, size_t n) {
  n = std::min(n, Buffered());
  std::memcpy(p, buf_.get() + pos_, n);
  pos_ += n;
  readCount_ += static_cast<int64_t>(n);
  if (pos_ == end_) {
    // A job may keep its request (and this reader) long after the document went.
    buf_.reset();
    pos_ = end_ = 0;
  }
  return n;
}

void BodyReader::Fill() {
  if (pending_) return;
  if (!body_) {
    pending_ = kit::ErrEOF;
    return;
  }
  if (!buf_) buf_ = std::make_unique<char[]>(kBlockSize);
  if (pos_ == end_) pos_ = end_ = 0;
  kit::IoResult r = body_->Read(std::span<char>(buf_.get() + end_, kBlockSize - end_));
  end_ += r.n;
  if (r.err) pending_ = r.err;
}

kit::IoResult BodyReader::Read(std::span<char> buf) {
  if (Buffered() > 0) {
    size_t n = TakeBuffered(buf.data(), buf.size());
    return {n, {}};
  }
  // The end seen while decoding is asked for again: the stream may answer it
  // differently now (a body that refuses reads after its exchange).
  if (pending_ && !pending_.Is(kit::ErrEOF)) return {0, pending_};
  if (!body_) return {0, kit::ErrEOF};
  kit::IoResult r = body_->Read(buf);
  readCount_ += static_cast<int64_t>(r.n);
  return r;
}

kit::Error BodyReader::ReadExact(char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (Buffered() == 0) {
      if (pending_) {
        if (pending_.Is(kit::ErrEOF)) return got == 0 ? kit::ErrEOF : kit::ErrUnexpectedEOF;
        return pending_;
      }
      Fill();
      continue;
    }
    got += TakeBuffered(p + got, n - got);
  }
  return {};
}

kit::Error BodyReader::Close() {
  if (auto* c = dynamic_cast<kit::Closer*>(body_.get())) return c->Close();
  return {};
}

}  // namespace ipp
