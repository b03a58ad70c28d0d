#include "client/printerinstaller/queuewatch.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/printerinstaller/installer.hpp"
#include "kit/log/log.hpp"

namespace client::printerinstaller {

void WatchStoppedQueues(const std::string& host, int port) {
  std::thread([host, port] {
    using namespace std::chrono_literals;
    // Back ends that were at work when the service went stop their queues
    // up to some seconds after it is back: each second for a minute, then
    // less often.
    std::vector<std::chrono::seconds> pauses(60, 1s);
    pauses.insert(pauses.end(), {30s, 30s, 60s, 60s});
    std::string lastErr;
    for (auto pause : pauses) {
      std::this_thread::sleep_for(pause);
      auto resumed = ResumeListenerQueues(host, port);
      if (!resumed.value.empty())
        kit::log::WithFields("printers", resumed.value)
            .Info("Print queues that stopped when the client service did go on again");
      // Said once while it stays the same: a scheduler that is not there fails every look.
      if (resumed.err && resumed.err.Text() != lastErr)
        kit::log::WithError(resumed.err).Warn("Cannot resume the stopped print queues");
      lastErr = resumed.err ? resumed.err.Text() : "";
    }
  }).detach();
}

}  // namespace client::printerinstaller
