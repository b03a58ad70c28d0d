/*
 * Builds SCTP packets byte by byte, plays each table row's packets in order into its own
 * Deliveries, and compares the acknowledged count per stream, the message ends still pending and
 * the progress count with the row. Put16 and Put32 write the fields, Data and Sack form chunks
 * from them, and Packet joins chunks behind a common header. A step's direction picks Sent or
 * Received. The order of steps is part of each case, since what an acknowledgement covers depends
 * on what was sent and acknowledged before it.
 */
#include "cloud/peer/delivery.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace cloud::peer::internal {
namespace {

using Bytes = std::vector<uint8_t>;

// High byte first, the order in which U16 in delivery.cpp reads it: 0x0102 becomes 01 02.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

// The same bits as kBeginFragment and kEndFragment, which are local to delivery.cpp. Both together
// mark an unfragmented message, 0 a middle fragment.
constexpr uint8_t B = 0x02, E = 0x01;

// A DATA chunk (or I-DATA with idata) of payload bytes, padded to four.
Bytes Data(uint32_t tsn, uint16_t stream, uint8_t flags, uint32_t protocol = 53, size_t payload = 5,
           bool idata = false) {
  Bytes c{static_cast<uint8_t>(idata ? 64 : 0), flags};
  // The length field leaves the padding out: 5 payload bytes make a DATA chunk of length 21 that
  // occupies 24 bytes. EachChunk does the same rounding to find the next chunk.
  size_t length = (idata ? 20 : 16) + payload;
  Put16(c, static_cast<uint16_t>(length));
  Put32(c, tsn);
  Put16(c, stream);
  Put16(c, 0);             // stream sequence number, or reserved
  // These four bytes move the protocol from offset 12 to 16, where Sent looks for it in an I-DATA
  // chunk.
  if (idata) Put32(c, 0);  // message identifier
  Put32(c, protocol);
  c.insert(c.end(), payload, 0xAB);
  while (c.size() % 4) c.push_back(0);
  return c;
}

// Type 16 makes an NR-SACK. One layout serves both, because Received asks for 16 bytes and reads
// just the cumulative TSN at offset 4.
Bytes Sack(uint32_t cumulative, uint8_t type = 3) {
  Bytes c{type, 0};
  Put16(c, 16);
  Put32(c, cumulative);
  Put32(c, 1 << 20);  // receiver window
  Put16(c, 0);
  Put16(c, 0);
  return c;
}

Bytes Packet(const std::vector<Bytes>& chunks) {
  // EachChunk skips these 12 bytes without checking them, so zeros will do.
  Bytes p(12, 0);
  for (const auto& c : chunks) p.insert(p.end(), c.begin(), c.end());
  return p;
}

struct Step {
  bool out;  // a packet we sent; else one from the remote side
  Bytes packet;
};

// In the wrap row the first TSN, 0xFFFFFFFE, gives the three messages distances 0, 1 and 2.
// Sack(0xFFFFFFFF) covers the first two, the older Sack(0xFFFFFFFE) changes nothing, and Sack(0)
// covers the third: three messages, progress 2. Progress can also move without a delivery, as with
// Sack(99) ahead of TSN 100.
TEST(Deliveries, CountsAMessageOnceTheCumulativeAcknowledgementCoversItsLastFragment) {
  Bytes truncated = Packet({Data(11, 1, B | E)});
  // Six bytes reach beyond the 3 of padding: the packet shrinks from 36 to 30 while its chunk
  // claims to end at 33. Cutting only 3 would leave a chunk that still counts.
  truncated.resize(truncated.size() - 6);
  Bytes overlong = Packet({Sack(10)});
  // Changes the low length byte from 16 to 200 in a packet of 28 bytes. Were this Sack(10)
  // accepted, its row would end with progress 2, not 1.
  overlong[12 + 3] = 200;  // a chunk length past the packet's end
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<uint16_t, uint64_t> acknowledged;
    size_t unacknowledged;
    uint64_t progress;
  } cases[] = {
      {"unfragmented, not yet and then acknowledged",
       {{true, Packet({Data(100, 3, B | E)})}, {false, Packet({Sack(99)})}, {false, Packet({Sack(100)})}},
       {{3, 1}},
       0,
       2},
      {"nothing before the acknowledgement",
       {{true, Packet({Data(100, 3, B | E), Data(101, 3, B | E)})}, {false, Packet({Sack(100)})}},
       {{3, 1}},
       1,
       1},
      {"fragments count once, at their end",
       {{true, Packet({Data(100, 3, B)})},
        {true, Packet({Data(101, 3, 0)})},
        {false, Packet({Sack(101)})},
        {true, Packet({Data(102, 3, E)})},
        {false, Packet({Sack(102)})}},
       {{3, 1}},
       0,
       2},
      {"a retransmission counts once, before and after its acknowledgement",
       {{true, Packet({Data(100, 3, B | E)})},
        {true, Packet({Data(100, 3, B | E)})},
        {false, Packet({Sack(100)})},
        {true, Packet({Data(100, 3, B | E)})},
        {false, Packet({Sack(100)})}},
       {{3, 1}},
       0,
       1},
      {"channel control messages are left out",
       {{true, Packet({Data(100, 3, B | E, 50), Data(101, 3, B | E, 51)})}, {false, Packet({Sack(101)})}},
       {{3, 1}},
       0,
       1},
      {"streams apart, several chunks to a packet",
       {{true, Packet({Data(7, 1, B | E), Data(8, 2, B | E), Data(9, 2, B | E)})},
        {false, Packet({Data(500, 1, B | E), Sack(9)})}},
       {{1, 1}, {2, 2}},
       0,
       1},
      {"through the wrap of the TSN space",
       {{true, Packet({Data(0xFFFFFFFE, 4, B | E), Data(0xFFFFFFFF, 4, B | E), Data(0, 4, B | E)})},
        {false, Packet({Sack(0xFFFFFFFF)})},
        {false, Packet({Sack(0xFFFFFFFE)})},
        {false, Packet({Sack(0)})}},
       {{4, 3}},
       0,
       2},
      {"an acknowledgement from before the first send",
       {{false, Packet({Sack(41)})}, {true, Packet({Data(42, 1, B | E)})}, {false, Packet({Sack(41)})}},
       {},
       1,
       1},
      {"an acknowledgement beyond the highest TSN sent counts nothing",
       {{true, Packet({Data(100, 3, B | E), Data(101, 3, B | E)})},
        {false, Packet({Sack(150)})},
        {false, Packet({Sack(0x7FFFFFFF)})},
        {false, Packet({Sack(100)})}},
       {{3, 1}},
       1,
       1},
      {"one beyond what was sent then is good once the rest has left",
       {{true, Packet({Data(100, 3, B | E)})},
        {false, Packet({Sack(101)})},
        {true, Packet({Data(101, 3, B)})},
        {false, Packet({Sack(102)})},
        {true, Packet({Data(102, 3, E)})},
        {false, Packet({Sack(102)})}},
       {{3, 2}},
       0,
       1},
      {"beyond the highest TSN sent, across the wrap",
       {{true, Packet({Data(0xFFFFFFFE, 4, B | E), Data(0xFFFFFFFF, 4, B | E)})},
        {false, Packet({Sack(0)})},
        {false, Packet({Sack(0x10)})},
        {false, Packet({Sack(0xFFFFFFFF)})}},
       {{4, 2}},
       0,
       1},
      {"an acknowledgement before the first send that claims it covers nothing",
       {{false, Packet({Sack(500)})},
        {true, Packet({Data(100, 2, B | E), Data(101, 2, B | E)})},
        {false, Packet({Sack(100)})}},
       {{2, 1}},
       1,
       2},
      {"I-DATA and NR-SACK",
       {{true, Packet({Data(5, 6, B, 53, 5, true), Data(6, 6, E, 0, 5, true)})}, {false, Packet({Sack(6, 16)})}},
       {{6, 1}},
       0,
       1},
      {"malformed packets are left alone",
       {{true, Bytes(5, 0)},
        {true, truncated},
        {false, overlong},
        {true, Packet({Data(20, 1, B | E)})},
        {false, Bytes{}},
        {false, Packet({Sack(20)})}},
       {{1, 1}},
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker per row, since the first TSN seen stays the base for all later distances.
    Deliveries d;
    for (const auto& s : c.steps) {
      // The malformed row also passes an empty vector, whose data() may be null; EachChunk returns
      // before reading it.
      if (s.out)
        d.Sent(s.packet.data(), s.packet.size());
      else
        d.Received(s.packet.data(), s.packet.size());
    }
    // Has to list every stream the table uses, or its count goes unchecked. A stream missing from
    // a row's map must read 0, which also catches counts booked on the wrong stream.
    for (uint16_t stream : {1, 2, 3, 4, 6}) {
      auto want = c.acknowledged.count(stream) ? c.acknowledged.at(stream) : 0;
      EXPECT_EQ(d.Acknowledged(stream), want) << "stream " << stream;
    }
    EXPECT_EQ(d.Unacknowledged(), c.unacknowledged);
    EXPECT_EQ(d.Progress(), c.progress);
  }
}

}  // namespace
}  // namespace cloud::peer::internal
