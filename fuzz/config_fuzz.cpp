// Fuzzes the configuration file reader, and the writer on what it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = client::config::Decode(text, "client.conf.toml");
  if (cfg.err) return 0;
  (void)cfg.value.String();
  // A record that was read is written so that it reads back the same.
  auto again = client::config::Decode(client::config::Encode(cfg.value), "client.conf.toml");
  if (again.err || !(again.value == cfg.value)) __builtin_trap();
  return 0;
}
