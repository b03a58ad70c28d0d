/*
 * Retries resuming the listener's stopped print queues from a detached background thread, seven
 * times in all, whether or not an earlier attempt succeeded.
 */
#include "client/main/queuewatch.hpp"

#include <chrono>
#include <thread>

#include "client/printerinstaller/installer.hpp"
#include "kit/log/log.hpp"

namespace client::main {

void WatchStoppedQueues(const std::string& host, int port) {
  std::thread([host, port] {
    using namespace std::chrono_literals;
    // Pauses add up: attempts start about 0, 5, 15, 30, 60, 120 and 240 seconds in.
    for (auto pause : {0s, 5s, 10s, 15s, 30s, 60s, 120s}) {
      std::this_thread::sleep_for(pause);
      auto resumed = printerinstaller::ResumeListenerQueues(host, port);
      if (!resumed.value.empty())
        kit::log::WithFields("printers", resumed.value)
            .Info("Print queues that stopped when the client service did go on again");
      if (resumed.err) kit::log::WithError(resumed.err).Warn("Cannot resume the stopped print queues");
    }
  }).detach();
}

}  // namespace client::main
