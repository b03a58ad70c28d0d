/*
 * Opens a chunked POST and pours framing bytes at a server in this process while a second thread
 * samples resident memory about once a millisecond. SendFramingShape takes the base figure after
 * connecting, sends a block of filler again and again until fillerBytes are out or a send fails,
 * then tries to read the answer. The sampler is joined before the peak is turned into growth, so
 * no later sample can change the result.
 */
#include "testing/httptest/shapes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "kit/base/format.hpp"
#include "testing/httptest/client.hpp"

namespace testing::httptest {

namespace {

int64_t RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The rest of the line is blanks, a number and a unit; stoll skips the blanks and stops at the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

}  // namespace

const std::vector<FramingShape>& FramingShapes() {
  static const std::vector<FramingShape> shapes = {
      {"endless chunk extension", "1;ext=", "a", 64 << 20},
      {"endless trailer", "0\r\nX-T: ", "v", 64 << 20},
      {"trailer of many small fields", "0\r\n", "X-T: v\r\n", 16 << 20},
  };
  return shapes;
}

ShapeOutcome SendFramingShape(int port, std::string_view path, const FramingShape& shape, int64_t fillerBytes) {
  using namespace std::chrono_literals;
  ShapeOutcome out;
  auto dialed = RawConn::Dial(port, 10s);
  if (!dialed.Ok()) return out;
  RawConn& conn = *dialed.value;

  out.baseKiB = RSSKiB();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> peak{out.baseKiB};
  std::jthread sampler([&] {
    while (!stop) {
      int64_t now = RSSKiB();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(1ms);
    }
  });

  // Whole copies are added until one MiB is reached, so filler must not be empty. The 8-byte "X-T:
  // v\r\n" takes 131072 copies.
  std::string block;
  while (block.size() < (1u << 20)) block += shape.filler;
  std::string head = kit::Sprintf(
      "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/octet-stream\r\n"
      "Transfer-Encoding: chunked\r\n\r\n%s",
      std::string(path), port, shape.start);
  if (!conn.Send(head)) {
    for (int64_t sent = 0; sent < fillerBytes;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), fillerBytes - sent));
      if (conn.Send(std::string_view(block).substr(0, n))) break;  // the server stopped reading
      sent += static_cast<int64_t>(n);
    }
  }
  // Tried even after a failed send, since a server may answer before it stops reading.
  auto resp = conn.ReadResponse();
  if (resp.Ok()) {
    out.status = resp.value.status;
    out.closed = conn.ClosedWithin(10s);
  }
  stop = true;
  sampler.join();
  out.peakGrowthKiB = std::max<int64_t>(0, peak - out.baseKiB);
  return out;
}

}  // namespace testing::httptest
