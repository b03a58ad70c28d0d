/*
 * Connects the watcher's two session queries to an OS layer; both functions share ownership of the
 * layer, so it lives as long as the options do.
 */
#include "client/util/osutil/sessionwatcher.hpp"

namespace client::util::osutil {

SessionWatcher::Options SessionWatcher::OptionsFor(std::shared_ptr<kit::osutils::API> api) {
  Options options;
  options.getCurrentSessionID = [api] { return kit::osutils::GetCurrentUserSessionID(*api); };
  options.enumerateSessions = [api] { return kit::osutils::EnumerateSessions(*api); };
  return options;
}

SessionWatcher::Options SessionWatcher::DefaultOptions() { return OptionsFor(kit::osutils::NewAPI()); }

}  // namespace client::util::osutil
