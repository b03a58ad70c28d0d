// Placeholder bodies until the stack-backed implementation lands.
#include "cloud/peer/datachannel.hpp"
#include "cloud/peer/peer.hpp"

namespace cloud::peer {

namespace {
kit::Error NotYet() { return kit::Error::New("peer: not implemented yet"); }
}  // namespace

Msg::Msg(bool isString, std::string data, bool error, bool compressed)
    : string_(isString), error_(error), compressed_(compressed),
      data_(std::make_shared<const std::string>(std::move(data))) {}
kit::Error Msg::AsError() const { return {}; }
bool Msg::IsEndChunk() const { return string_ && Binary() == kEndChunk; }
const std::string& Msg::Binary() const {
  static const std::string empty;
  return data_ ? *data_ : empty;
}
kit::Result<std::string> Msg::String() const { return Binary(); }
std::string TransferStats::String() const { return {}; }

struct DataChannel::Private {};
DataChannel::DataChannel(std::shared_ptr<Private> p) : p_(std::move(p)) {}
DataChannel::~DataChannel() = default;
std::string DataChannel::Label() const { return {}; }
uint16_t DataChannel::ID() const { return 0; }
kit::Error DataChannel::SendBinary(std::string_view) { return NotYet(); }
kit::Error DataChannel::SendString(std::string_view) { return NotYet(); }
kit::Result<int> DataChannel::SendBinaryChunked(std::string_view, bool) { return NotYet(); }
kit::Error DataChannel::SendError(std::string_view) { return NotYet(); }
void DataChannel::UseCompression(bool) {}
kit::Error DataChannel::UseChunkSize(int) { return NotYet(); }
int DataChannel::ChunkSize() const { return kDefaultChunkSize; }
kit::Error DataChannel::Close() { return NotYet(); }
void DataChannel::OnOpen(Callback) {}
void DataChannel::OnMessage(MessageCallback) {}
void DataChannel::OnClose(Callback) {}
void DataChannel::OnChunkedMessage(MessageCallback) {}
void DataChannel::OnChunkedMessageWithLimit(MessageCallback, int64_t) {}
TransferStats DataChannel::SentStats() const { return {}; }
TransferStats DataChannel::ReceivedStats() const { return {}; }
void DataChannel::SetMaxInflatedBytes(size_t) {}

std::string CandidateStats::String() const { return {}; }

struct Peer::Private {};
Peer::Peer(std::shared_ptr<Private> p) : p_(std::move(p)) {}
Peer::~Peer() = default;
kit::Result<std::shared_ptr<Peer>> Peer::Create(const kit::Context&, CandidateCallback,
                                                const std::vector<ice::RTCICEServer>&, kit::Duration, kit::Duration,
                                                const Options&) {
  return NotYet();
}
kit::Result<std::string> Peer::CreateOffer() { return NotYet(); }
kit::Result<std::string> Peer::CreateAnswer(std::string_view) { return NotYet(); }
kit::Error Peer::ProvideAnswer(std::string_view) { return NotYet(); }
kit::Error Peer::AddCandidate(std::string_view) { return NotYet(); }
kit::Result<std::shared_ptr<DataChannel>> Peer::CreateDataChannel(std::string_view) { return NotYet(); }
bool Peer::IsConnected() const { return false; }
void Peer::OnConnect(Callback) {}
void Peer::OnConnectFailed(Callback) {}
void Peer::OnDisconnect(Callback) {}
void Peer::OnClose(Callback) {}
void Peer::OnDataChannel(DataChannelCallback) {}
kit::Result<CandidateStats> Peer::FindNominatedLocalCandidateStats() { return NotYet(); }
kit::Result<CandidateStats> Peer::FindNominatedRemoteCandidateStats() { return NotYet(); }
kit::Error Peer::Close() { return {}; }

}  // namespace cloud::peer
