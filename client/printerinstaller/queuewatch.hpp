// The listener's queues that CUPS stopped while the service was away, resumed after the start.
#pragma once

#include <string>

namespace client::printerinstaller {

// Looks at the start and a few times in the next minutes, on a task that lives
// until the process ends: the port of a job cut off by the stop of the last
// run may stop its queue only some seconds after this run started.
void WatchStoppedQueues(const std::string& host, int port);

}  // namespace client::printerinstaller
