// Walking and stopping a peer's pipeline, whose elements the stack adds from its own threads.
#pragma once

#include <gst/gst.h>

#include <functional>

namespace cloud::peer::internal {

// Calls fn on each element it yields (starting over when the bin changes
// under it) until fn returns false; frees it.
void ForEachElement(GstIterator* it, const std::function<bool(GstElement*)>& fn);

// Stops the pipeline and every element in it. The stack adds elements from
// its own threads (a data channel's source, for one); one added while the
// pipeline went down can be left running, and freeing the pipeline then waits
// for its task for ever.
void StopAll(GstElement* pipeline);

}  // namespace cloud::peer::internal
