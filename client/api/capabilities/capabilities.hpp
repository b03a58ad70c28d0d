// The print-server vocabulary of a job's duplex and colour settings.
#pragma once

#include <string>
#include <string_view>

namespace client::api::capabilities {

// "NO_DUPLEX", "LONG_EDGE", "SHORT_EDGE", or empty.
using DuplexType = std::string;
// "STANDARD_COLOR", "STANDARD_MONOCHROME", or empty.
using ColorType = std::string;

inline constexpr std::string_view NoDuplex = "NO_DUPLEX";
inline constexpr std::string_view LongEdge = "LONG_EDGE";
inline constexpr std::string_view ShortEdge = "SHORT_EDGE";

inline constexpr std::string_view StandardColor = "STANDARD_COLOR";
inline constexpr std::string_view StandardMonochrome = "STANDARD_MONOCHROME";

}  // namespace client::api::capabilities
