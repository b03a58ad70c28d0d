// Message framing below DataChannel: gzip, decoding a received message, reassembling chunked transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/peer/datachannel.hpp"
#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace cloud::peer::internal {

// A received message counts as compressed when it starts with 1f 8b 08.
bool LooksCompressed(std::string_view data);
// One gzip member at the given zlib level.
kit::Result<std::string> Gzip(std::string_view data, int level);
// Inflates every gzip member of data; fails past maxOut bytes of output.
kit::Result<std::string> Gunzip(std::string_view data, size_t maxOut);

// Largest inflated size of one received message by default.
inline constexpr size_t kDefaultMaxInflatedBytes = 16u << 20;

// A received data-channel message as callbacks see it: inflated when it looks
// compressed; when inflation fails, an error message ("failed to decompress
// data message: ...", compressed set) and inflateErr says why.
struct Decoded {
  Msg msg;
  kit::Error inflateErr;
};
Decoded DecodeReceived(bool isString, std::string data, size_t maxInflated);

// Reassembles chunked transfers from a run of received messages.
class ChunkAssembler {
 public:
  explicit ChunkAssembler(int64_t maxBytes) : maxBytes_(maxBytes < 0 ? 0 : static_cast<uint64_t>(maxBytes)) {}

  enum class Outcome {
    Buffered,     // a chunk was kept; nothing to deliver
    Overflow,     // the chunk would pass the limit: error delivered, buffer emptied
    Stray,        // a text other than the terminator: error delivered, buffer emptied
    RemoteError,  // a terminated "ERROR:" transfer: error delivered with its text
    Damaged,      // a message that could not be decoded: its error delivered, buffer emptied
    Transfer,     // a terminated transfer: its bytes delivered
  };
  struct Step {
    Outcome outcome = Outcome::Buffered;
    Msg deliver;              // meaningful unless Buffered
    uint64_t totalBytes = 0;  // bytes buffered when a text message arrived
  };

  Step Feed(const Msg& in);
  uint64_t Buffered() const { return buffer_.size(); }
  uint64_t MaxBytes() const { return maxBytes_; }

 private:
  uint64_t maxBytes_;
  std::string buffer_;
};

}  // namespace cloud::peer::internal
