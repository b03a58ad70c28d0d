// The bridge that turns legacy ztlog messages into entries of the default structured logger.
#pragma once

#include <vector>

#include "kit/log/log.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace kit::log::ztlogbridge {

// An appender for ztlog: ERROR becomes ErrorLevel, SUPPORT InfoLevel, DEV
// DebugLevel; NONE is dropped. Fields arguments become the entry's fields (and
// print as empty text in the message), an error argument becomes its error.
// The default structured logger's writer is pointed at the ztlog logger's
// ErrorOut (ERROR) or Out (the rest) when it differs.
void DefaultLogAppender(kit::ztlog::Logger& logger, kit::ztlog::Level level, const kit::ztlog::FormatLoc& format,
                        const std::vector<Arg>& args);

// The structured level of a ztlog level.
Level MapLogLevel(kit::ztlog::Level level);

// Makes DefaultLogAppender the appender of the default ztlog logger.
void Install();

}  // namespace kit::log::ztlogbridge
