#include "client/util/osutil/sessionwatcher.hpp"

namespace client::util::osutil {

SessionWatcher::Options SessionWatcher::DefaultOptions() {
  Options options;
  options.getCurrentSessionID = []() -> kit::Result<uint64_t> {
    return {NoSessionList, kit::Error::New("session list not available")};
  };
  options.enumerateSessions = []() -> kit::Result<std::vector<SessionInfo>> {
    return kit::Error::New("session list not available");
  };
  return options;
}

}  // namespace client::util::osutil
