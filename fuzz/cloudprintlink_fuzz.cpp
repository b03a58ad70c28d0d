// Fuzzes cloud print link parsing: the URL, its token parameter and the share token inside it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"
#include "kit/jsonutil/jsonutil.hpp"

namespace cpl = client::nimbra::cloudprint::cloudprintlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = cpl::ParseLink(text);
  if (!parsed.err) {
    // A valid link is stored as JSON and read back unchanged.
    auto json = kit::jsonutil::Dump(cpl::ToJSON(parsed.value));
    cpl::Link back;
    if (kit::jsonutil::Unmarshal(json, back) || !(back == parsed.value)) __builtin_trap();
    (void)parsed.value.String();
  }
  // The stored list of links, as the user context service hands it over.
  cpl::Links links;
  (void)kit::jsonutil::Unmarshal(text, links);
  return 0;
}
