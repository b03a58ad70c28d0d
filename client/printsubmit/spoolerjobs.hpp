// What the machine's print spooler holds of the jobs it handed to the client: asked after a restart, so that a
// kept job that the spooler will send again is not printed twice, and one that ended there asks for no sign-in.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <vector>
#include <string>

#include "kit/base/format.hpp"
#include "kit/base/result.hpp"

namespace client::printsubmit {

enum class SpoolerJobState {
  Pending,     // queued or held: the spooler sends it again
  Processing,  // handed to its port: a job the client answers for, under the id it gave, or one being sent again
  Canceled,    // cancelled there (by its owner or an administrator)
  Ended,       // completed or aborted there: the client's copy is the only one
};

// The spooler's jobs by their job-uuid.
using SpoolerJobs = std::map<std::string, SpoolerJobState>;
using SpoolerJobsFunc = std::function<kit::Result<SpoolerJobs>()>;

// How long one call to the local scheduler may take as a whole: it runs at
// start-up and whenever a kept job ends, and a scheduler that is slow to
// answer makes the spooler unknown rather than hold them.
inline constexpr kit::Duration SchedulerCallLimit = std::chrono::seconds(4);

// The local CUPS scheduler's jobs not completed, and those cancelled, through
// libcups and the caller's server setting; an error when the scheduler has
// not answered whole within limit.
kit::Result<SpoolerJobs> LocalSpoolerJobs(kit::Duration limit = SchedulerCallLimit);

// Ends as not printed, in the spooler, the jobs of these job-uuids it has not
// ended yet, so that it shows that end whatever its port reads of the job
// later; gives the uuids it ended. (CUPS's ipp back end reports an end not
// printed as printed when one of its two pollers reads it alone.)
using EndSpoolerJobsFunc = std::function<kit::Result<std::vector<std::string>>(const std::set<std::string>& jobUUIDs)>;
// The Get-Jobs and Cancel-Job calls of one use are limited together.
kit::Result<std::vector<std::string>> EndLocalSpoolerJobs(const std::set<std::string>& jobUUIDs,
                                                          kit::Duration limit = SchedulerCallLimit);

}  // namespace client::printsubmit
