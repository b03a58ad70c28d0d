#include "cloud/peer/framing.hpp"

#include <zlib.h>

#include <cstring>

#include "kit/base/format.hpp"

namespace cloud::peer::internal {

bool LooksCompressed(std::string_view data) {
  return data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b && static_cast<unsigned char>(data[2]) == 0x08;
}

kit::Result<std::string> Gzip(std::string_view data, int level) {
  z_stream zs{};
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return kit::Error::New("gzip: cannot initialise compressor");
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return kit::Errorf("gzip: compression failed (%d)", rc);
  out.resize(produced);
  return out;
}

kit::Result<std::string> Gunzip(std::string_view data, size_t maxOut) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return kit::Error::New("gzip: cannot initialise decompressor");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  kit::Error err;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof buf - zs.avail_out;
    if (got > maxOut - out.size()) {
      err = kit::Errorf("gzip: inflated data exceeds %d bytes", maxOut);
      break;
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows (concatenated gzip); anything else is an error.
      if (!LooksCompressed(std::string_view(reinterpret_cast<const char*>(zs.next_in), zs.avail_in))) {
        err = kit::Error::New("gzip: invalid header");
        break;
      }
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = kit::ErrUnexpectedEOF;
      break;
    }
    err = kit::Errorf("gzip: %s", zs.msg ? zs.msg : "invalid data");
    break;
  }
  inflateEnd(&zs);
  if (err) return err;
  return out;
}

Decoded DecodeReceived(bool isString, std::string data, size_t maxInflated) {
  if (!LooksCompressed(data)) return {Msg(isString, std::move(data)), {}};
  auto inflated = Gunzip(data, maxInflated);
  // Bytes that were meant to be inflated are no message of their own: the
  // waiting request gets an error rather than the gzip bytes.
  if (inflated.err)
    return {Msg(true, kit::Errorf("failed to decompress data message: %w", inflated.err).Text(), true, true),
            inflated.err};
  return {Msg(isString, std::move(inflated.value), false, true), {}};
}

ChunkAssembler::Step ChunkAssembler::Feed(const Msg& in) {
  Step step;
  const std::string& data = in.Binary();
  if (in.IsError()) {
    // A damaged message spoils the transfer it belongs to.
    step.outcome = Outcome::Damaged;
    step.deliver = in;
    step.totalBytes = buffer_.size();
    buffer_ = std::string();
    return step;
  }
  // GStreamer 1.22 hands over an empty binary message (as aiortc sends it,
  // for an empty chunk) as an empty text: either is an empty chunk.
  if (!in.IsString() || data.empty()) {
    // Written as a subtraction: buffer_.size() never exceeds maxBytes_.
    if (data.size() <= maxBytes_ - buffer_.size()) {
      buffer_.append(data);
      return step;
    }
    step.outcome = Outcome::Overflow;
    step.deliver = Msg::Failure(kit::Sprintf("exceeded max buffer limit for chunking: %d bytes", maxBytes_));
    buffer_.clear();
    return step;
  }
  step.totalBytes = buffer_.size();
  if (!in.IsEndChunk()) {
    step.outcome = Outcome::Stray;
    step.deliver = Msg::Failure("unexpected string chunk data");
  } else if (buffer_.size() >= kErrorPrefix.size() && std::string_view(buffer_).starts_with(kErrorPrefix)) {
    step.outcome = Outcome::RemoteError;
    step.deliver = Msg::Failure(buffer_.substr(kErrorPrefix.size()));
  } else {
    step.outcome = Outcome::Transfer;
    // The buffer moves into the message: the callback may keep it.
    step.deliver = Msg::Bytes(std::move(buffer_));
  }
  buffer_ = std::string();
  return step;
}

}  // namespace cloud::peer::internal
