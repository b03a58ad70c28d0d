// Set-up shared by the loopback servers' fuzz targets.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/base/io.hpp"
#include "kit/log/log.hpp"

namespace loopback_fuzz {

// Log lines are formatted, as in production, but go nowhere.
class Sink final : public kit::Writer {
 public:
  kit::IoResult Write(std::string_view data) override { return {data.size(), {}}; }
};

inline void Setup() {
  auto logger = kit::log::Logger::New();
  logger->SetWriter(std::make_shared<Sink>());
  kit::log::SetDefault(logger);
}

// The input's first bytes choose; the rest is the body.
struct Input {
  const uint8_t* data;
  size_t size;
  unsigned Take() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string Rest() const { return std::string(reinterpret_cast<const char*>(data), size); }
};

}  // namespace loopback_fuzz
