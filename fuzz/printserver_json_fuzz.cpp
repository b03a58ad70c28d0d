// Fuzzes the decoding of the print server's JSON answers: printers, server information, job answers.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "client/api/nimbra/printer.hpp"
#include "client/nimbraprint/client.hpp"
#include "kit/jsonutil/jsonutil.hpp"

namespace jsonutil = kit::jsonutil;
namespace nimbra = client::api::nimbra;

// Each input is tried as all four types, with no selector byte, so one corpus entry can reach
// several decoders.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<nimbra::Printer> printers;
  // A true result here is an error, so printers left by a failed decode are never turned back into
  // JSON.
  if (!jsonutil::Unmarshal(text, printers)) {
    for (const auto& p : printers) (void)jsonutil::Dump(nimbra::ToJSON(p));
  }
  nimbra::ServerInfo info;
  (void)jsonutil::Unmarshal(text, info);
  client::nimbraprint::ResponseMessage message;
  (void)jsonutil::Unmarshal(text, message);
  client::nimbraprint::ResponseToken token;
  (void)jsonutil::Unmarshal(text, token);
  // Refused input also returns 0, which lets libFuzzer keep it when it reaches new code.
  return 0;
}
