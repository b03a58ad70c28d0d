// Fuzzes what a remote peer controls on a data channel: received messages
// (gzip inflation and chunk reassembly under a byte limit) and the candidate
// and session description texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/peer/framing.hpp"
#include "cloud/peer/sdptext.hpp"

using cloud::peer::internal::ChunkAssembler;

// Input: one byte of limit (times 64), then records of
// [flags][length low][length high][payload]; flags bit 0 marks text, bit 1
// gzips the payload first (to reach inflation with valid streams), bit 2 also
// parses the payload as a candidate and a session description.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t limit = int64_t(data[0]) * 64;
  ChunkAssembler assembler(limit);
  size_t pos = 1;
  while (pos + 3 <= size) {
    uint8_t flags = data[pos];
    size_t len = size_t(data[pos + 1]) | (size_t(data[pos + 2]) << 8);
    pos += 3;
    if (len > size - pos) len = size - pos;
    std::string payload(reinterpret_cast<const char*>(data + pos), len);
    pos += len;
    if (flags & 4) {
      auto c = cloud::peer::internal::DecodeCandidate(payload);
      if (c.Ok()) (void)cloud::peer::internal::CheckCandidateLine(c.value.candidate);
      (void)cloud::peer::internal::CheckCandidateLine(payload);
      (void)cloud::peer::internal::DecodeDescription(payload);
      (void)cloud::peer::internal::ToStackURL(payload, payload, payload);
    }
    if (flags & 2) payload = cloud::peer::internal::Gzip(payload, 1).value;
    auto decoded = cloud::peer::internal::DecodeReceived(flags & 1, std::move(payload), 1 << 16);
    if (decoded.msg.Binary().size() > (1u << 16) && decoded.msg.IsCompressed() && !decoded.inflateErr) __builtin_trap();
    auto step = assembler.Feed(decoded.msg);
    if (assembler.Buffered() > assembler.MaxBytes()) __builtin_trap();
    if (step.outcome == ChunkAssembler::Outcome::Transfer && step.deliver.Binary().size() > assembler.MaxBytes())
      __builtin_trap();
  }
  return 0;
}
