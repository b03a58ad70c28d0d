// What the stack's ICE agent says of a connection: the nominated pair and the local relay addresses.
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <optional>

#include "cloud/peer/peer.hpp"
#include "cloud/peer/remoteprobe.hpp"
#include "kit/base/result.hpp"
#include "kit/log/log.hpp"

namespace cloud::peer::internal {

// The ICE agent and the stream under the data channels of conn (a
// webrtcbin), both referenced; false when there is none yet.
bool IceStream(GstElement* conn, GstWebRTCICE** agent, GObject** stream);
// The local or remote candidate of the nominated pair; "unable to get nominated candidateID" without one.
kit::Result<CandidateStats> Nominated(GstElement* conn, bool local, const kit::log::EntryBuilder& log);
// Asked of the ICE agent itself: the stack's list of local candidates
// cannot be read for relay addresses (it fails on them).
bool HasLocalRelayCandidate(GstElement* conn);
// The remote address of the nominated pair when both ends of it are UDP
// sockets of the two sides themselves (no relay on either side); none otherwise.
std::optional<ProbeTarget> DirectRemote(GstElement* conn);

}  // namespace cloud::peer::internal
