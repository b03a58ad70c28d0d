#include "ipp/body_reader.hpp"

namespace ipp {

kit::IoResult BodyReader::Read(std::span<char> buf) {
  if (!body_) return {0, kit::ErrEOF};
  kit::IoResult r = body_->Read(buf);
  readCount_ += static_cast<int64_t>(r.n);
  return r;
}

kit::Error BodyReader::Close() {
  if (auto* c = dynamic_cast<kit::Closer*>(body_.get())) return c->Close();
  return {};
}

}  // namespace ipp
