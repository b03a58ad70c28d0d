// Fuzzes what the file server reads from request headers: HTTP dates (the
// conditions on a file's time) and byte ranges.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/util/webutil/fileserver.hpp"

namespace webutil = client::util::webutil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto date = webutil::ParseHTTPDate(text);
  if (!date.err) {
    // A date that was read is one the server can write and read back.
    auto again = webutil::ParseHTTPDate(webutil::FormatHTTPDate(date.value));
    if (again.err || again.value != std::chrono::floor<std::chrono::seconds>(date.value)) __builtin_trap();
  }
  for (int64_t fileSize : {int64_t{0}, int64_t{1000}, INT64_MAX}) {
    auto ranges = webutil::ParseRange(text, fileSize);
    if (ranges.err) continue;
    for (const auto& r : ranges.value) {
      if (r.start < 0 || r.length < 0 || r.start > fileSize || r.length > fileSize - r.start) __builtin_trap();
    }
  }
  return 0;
}
