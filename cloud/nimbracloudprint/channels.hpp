// The seven labelled data channels of a cloud print session, their reply handlers and the wait until all are open.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/peer/datachannel.hpp"
#include "cloud/peer/peer.hpp"
#include "kit/base/context.hpp"
#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace cloud::nimbracloudprint {

inline constexpr std::string_view LabelServerInfo = "SERVERINFO";
inline constexpr std::string_view LabelToken = "TOKEN";
inline constexpr std::string_view LabelPrinter = "PRINTER";
inline constexpr std::string_view LabelCapabilities = "CAPABILITIES";
inline constexpr std::string_view LabelJobDetails = "JOBDETAILS";
inline constexpr std::string_view LabelJob = "JOB";
inline constexpr std::string_view LabelPing = "PING";

// The receive limit of the channels when the options give none.
inline constexpr int64_t DefaultChunkedRecvLimit = 10485760;

// Receives the next complete message of a channel.
using MessageHandler = std::function<void(const peer::Msg&)>;

// The handler of a channel on which no request waits: logs the message.
void noOpHandler(const peer::Msg& msg);

// Message counts by channel label.
using messageStats = std::map<std::string, uint64_t>;

// One channel of the set: the data channel and its replaceable reply handler.
class cloudPrintChannel {
 public:
  cloudPrintChannel() = default;
  explicit cloudPrintChannel(std::shared_ptr<peer::DataChannel> dc);

  peer::DataChannel* operator->() const { return dc_.get(); }
  const std::shared_ptr<peer::DataChannel>& DataChannel() const { return dc_; }

  // Replaces the handler that the next complete message reaches.
  void SetMessageHandler(MessageHandler h);
  // Hands msg to the handler in the slot at this moment.
  void Deliver(const peer::Msg& msg) const;

 private:
  // Shared with the callbacks registered on the data channel, which may run
  // after the channel set itself is gone.
  struct slot {
    std::mutex mu;
    MessageHandler handler = noOpHandler;
  };
  std::shared_ptr<peer::DataChannel> dc_;
  std::shared_ptr<slot> slot_ = std::make_shared<slot>();
};

// Tasks that share a context, cancelled at the first failure; Wait gives that failure.
class taskGroup {
 public:
  explicit taskGroup(const kit::Context& parent);
  // Cancels the group's context and joins its tasks.
  ~taskGroup();
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  const kit::Context& Context() const { return ctx_; }
  void Go(std::function<kit::Error(const kit::Context&)> task);
  // Joins every task; the first failure, or none.
  kit::Error Wait();

 private:
  kit::Context ctx_;
  kit::CancelFunc cancel_;
  std::mutex mu_;
  kit::Error first_;
  std::vector<std::jthread> tasks_;
};

class cloudPrintChannels {
 public:
  std::shared_ptr<peer::Peer> peerConnection;
  cloudPrintChannel serverInfoChannel;
  cloudPrintChannel tokenChannel;
  cloudPrintChannel printerChannel;
  cloudPrintChannel capabilitiesChannel;
  cloudPrintChannel jobDetailsChannel;
  cloudPrintChannel jobChannel;
  cloudPrintChannel pingChannel;

  // Registers the chunked receivers (limit in bytes) on the first six channels
  // and the plain, counted receiver on PING.
  void configureChannelHandlers(int64_t limitBytes);
  // One waiting task per channel; a channel that closes before it opens fails
  // the group with "channel could not be opened: <label>".
  std::unique_ptr<taskGroup> startWaitingForChannels(const kit::Context& ctx) const;
  // Closes the channels in waiting order; the first failure stops it and is returned.
  kit::Error Close() const;
  // Messages received so far, by label (PING only).
  messageStats RecvStats() const;

  // The channels in the order they are waited for and closed.
  std::array<const cloudPrintChannel*, 7> waitOrder() const;

 private:
  std::shared_ptr<std::atomic<uint64_t>> pingCount_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// Creates the seven channels on the peer connection in table order; the first
// failure is returned at once.
kit::Result<std::shared_ptr<cloudPrintChannels>> newChannels(const std::shared_ptr<peer::Peer>& peerConnection);

// True once the channel opened; false when it closed first or ctx ended first.
// A channel that opens after ctx ended is closed.
bool waitForChannelReady(const kit::Context& ctx, const std::shared_ptr<peer::DataChannel>& dc);

}  // namespace cloud::nimbracloudprint
