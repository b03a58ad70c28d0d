// DataChannel: one data channel with callback lists, gzip, byte counters and chunked transfers; Msg.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/context.hpp"
#include "kit/base/error.hpp"
#include "kit/base/result.hpp"
#include "kit/log/log.hpp"

namespace cloud::peer {

// The text message that ends a chunked transfer.
inline constexpr std::string_view kEndChunk = "FINISH";
// A chunked transfer whose body starts with this reports an error.
inline constexpr std::string_view kErrorPrefix = "ERROR:";
inline constexpr int kDefaultChunkSize = 65535;
inline constexpr int kMaxChunkSize = 65535;
inline constexpr int64_t kDefaultChunkedRecvLimit = 1048576;

// One received message, or one whole chunked transfer. Owns its bytes, so a
// callback may keep a copy (copies share the bytes).
class Msg {
 public:
  Msg() = default;
  Msg(bool isString, std::string data, bool error = false, bool compressed = false);

  static Msg Text(std::string text) { return Msg(true, std::move(text)); }
  static Msg Bytes(std::string data) { return Msg(false, std::move(data)); }
  // An error message carrying text (the string flag is set too).
  static Msg Failure(std::string text) { return Msg(true, std::move(text), true); }

  // No error unless this reports one: "peer has signalled an error: <text>"
  // for a text error, "peer has signalled an error but provided no details" otherwise.
  kit::Error AsError() const;
  // True only for the text message "FINISH".
  bool IsEndChunk() const;
  bool IsString() const { return string_; }
  bool IsError() const { return error_; }
  bool IsCompressed() const { return compressed_; }
  // The payload (after inflation); for an error message, the error text.
  const std::string& Binary() const;
  // The payload of a text message; "msg is not string" for a binary one.
  kit::Result<std::string> String() const;

 private:
  bool string_ = false;
  bool error_ = false;
  bool compressed_ = false;
  std::shared_ptr<const std::string> data_;
};

// Byte counters of one direction.
struct TransferStats {
  uint64_t ByteCount = 0;
  uint64_t CompressedByteCount = 0;

  // "ByteCount: %d, CompressedByteCount: %d"
  std::string String() const;
};

// Wraps one data channel of a Peer; shared by the peer and its users. Send
// from any thread (one transfer at a time per channel). Callbacks run one at
// a time on the peer's event thread, under this channel's lock, in
// registration order: a callback must not register callbacks on the same channel.
class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  using Callback = std::function<void()>;
  using MessageCallback = std::function<void(const Msg&)>;

  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::string Label() const;
  // The stream identifier; meaningful once the channel is open.
  uint16_t ID() const;

  // One binary message, gzip-compressed when compression is on and that makes it shorter.
  kit::Error SendBinary(std::string_view data);
  // One text message.
  kit::Error SendString(std::string_view text);
  // The payload as chunks of ChunkSize() bytes, then "FINISH" when terminate is
  // set. Returns the number of chunks sent, also with an error.
  kit::Result<int> SendBinaryChunked(std::string_view data, bool terminate);
  // A chunked transfer of "ERROR:" + text, terminated.
  kit::Error SendError(std::string_view text);

  void UseCompression(bool on);
  // 1 to 65535, else "invalid chunk size: %d" and no change.
  kit::Error UseChunkSize(int size);
  int ChunkSize() const;

  kit::Error Close();
  // Waits until the remote side's stack has acknowledged every message sent
  // on this channel: it holds them then, whatever becomes of the connection.
  // That the stack has taken them from the channel's buffer is not enough: on
  // a slow uplink a megabyte and more waits inside it. Fails when the channel
  // closes or its peer connection fails first, or when the remote side
  // acknowledges nothing for the send stall limit (60 s).
  kit::Error AwaitDelivered();

  // Appended under the lock; never removed. OnOpen and OnClose registered
  // after the event happened run once, on the event thread.
  void OnOpen(Callback cb);
  void OnMessage(MessageCallback cb);
  void OnClose(Callback cb);
  // One Msg per chunked transfer (limit 1 MiB): the joined payload, or an
  // error message for an error transfer, a stray text or an oversized transfer.
  void OnChunkedMessage(MessageCallback cb);
  void OnChunkedMessageWithLimit(MessageCallback cb, int64_t limitBytes);

  TransferStats SentStats() const;
  TransferStats ReceivedStats() const;

  // Largest inflated size of one received gzip message; a larger one is
  // delivered as an error message (like any message that cannot be inflated).
  void SetMaxInflatedBytes(size_t n);

  // Internal: made by Peer.
  struct Private;
  DataChannel(std::shared_ptr<Private> p);
  const std::shared_ptr<Private>& priv() const { return p_; }

 private:
  std::shared_ptr<Private> p_;
};

}  // namespace cloud::peer
