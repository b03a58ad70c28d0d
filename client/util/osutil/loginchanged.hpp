// The event of a change of the active session.
#pragma once

namespace client::util::osutil {

// Put straight into the session watcher's listener queues (not through the event bus).
struct LoginChangedEvent {};

}  // namespace client::util::osutil
