// Chunked request bodies whose framing never ends (a chunk-size line that goes
// on, a trailer that goes on, a trailer of countless small fields), sent to a
// server on loopback while this process's resident memory is watched: the
// server under test runs in this process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing::httptest {

struct FramingShape {
  std::string name;
  std::string start;   // the body's first bytes
  std::string filler;  // repeated for the rest
  int64_t endless;     // filler bytes that stand for "endless" in a memory check
};
const std::vector<FramingShape>& FramingShapes();

struct ShapeOutcome {
  int64_t baseKiB = -1;       // VmRSS before the request
  int64_t peakGrowthKiB = 0;  // the most VmRSS rose above base while it was sent
  int status = 0;             // the answer's status; 0 when none was read
  bool closed = false;        // the server closed the connection after its answer
};

// Sends "POST path" with a chunked body of shape.start and fillerBytes of
// filler, then reads the answer (when the server still lets it be read) and
// waits for the close.
ShapeOutcome SendFramingShape(int port, std::string_view path, const FramingShape& shape, int64_t fillerBytes);

}  // namespace testing::httptest
