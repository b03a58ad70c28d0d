// Set-up shared by the IPP fuzz targets.
#pragma once

#include <cstdlib>
#include <ctime>

#include "kit/base/format.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace ipp_fuzz {

// Legacy lines are formatted, as in production, but not written: a line per
// rejected input would slow the fuzzer down to the speed of the terminal. The
// clock's zone is fixed so that local times convert both ways.
inline void Setup() {
  setenv("TZ", "UTC", 1);
  tzset();
  kit::ztlog::SetLogAppender([](kit::ztlog::Logger&, kit::ztlog::Level, const kit::ztlog::FormatLoc& format,
                                const std::vector<kit::Arg>& args) { (void)kit::SprintfArgs(format.format, args); });
}

}  // namespace ipp_fuzz
