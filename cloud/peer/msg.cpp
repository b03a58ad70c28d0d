#include "cloud/peer/datachannel.hpp"
#include "kit/base/format.hpp"

namespace cloud::peer {

Msg::Msg(bool isString, std::string data, bool error, bool compressed)
    : string_(isString),
      error_(error),
      compressed_(compressed),
      data_(std::make_shared<const std::string>(std::move(data))) {}

kit::Error Msg::AsError() const {
  if (!error_) return {};
  if (string_) return kit::Errorf("peer has signalled an error: %w", kit::Error::New(Binary()));
  return kit::Error::New("peer has signalled an error but provided no details");
}

bool Msg::IsEndChunk() const { return string_ && Binary() == kEndChunk; }

const std::string& Msg::Binary() const {
  static const std::string empty;
  return data_ ? *data_ : empty;
}

kit::Result<std::string> Msg::String() const {
  if (!string_) return kit::Result<std::string>(std::string(), kit::Error::New("msg is not string"));
  return Binary();
}

std::string TransferStats::String() const {
  return kit::Sprintf("ByteCount: %d, CompressedByteCount: %d", ByteCount, CompressedByteCount);
}

}  // namespace cloud::peer
