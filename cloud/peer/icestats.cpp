#include "cloud/peer/icestats.hpp"

#include <nice/agent.h>

#include "cloud/peer/channel_private.hpp"
#include "cloud/peer/sdptext.hpp"

namespace cloud::peer::internal {

bool IceStream(GstElement* conn, GstWebRTCICE** agent, GObject** stream) {
  *agent = nullptr;
  *stream = nullptr;
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(conn, "sctp-transport", &sctp, nullptr);
  if (!sctp) return false;
  GstWebRTCDTLSTransport* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  gst_object_unref(sctp);
  if (!dtls) return false;
  GstWebRTCICETransport* iceTransport = nullptr;
  g_object_get(dtls, "transport", &iceTransport, nullptr);
  gst_object_unref(dtls);
  if (!iceTransport) return false;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceTransport), "stream"))
    g_object_get(iceTransport, "stream", stream, nullptr);
  gst_object_unref(iceTransport);
  if (!*stream) return false;
  g_object_get(conn, "ice-agent", agent, nullptr);
  if (*agent) return true;
  g_object_unref(*stream);
  *stream = nullptr;
  return false;
}

kit::Result<CandidateStats> Nominated(GstElement* conn, bool local, const kit::log::EntryBuilder& log) {
  const kit::Error notFound = kit::Error::New("unable to get nominated candidateID");
  GstWebRTCICE* agent = nullptr;
  GObject* stream = nullptr;
  if (!IceStream(conn, &agent, &stream)) return notFound;
  GstWebRTCICECandidateStats *l = nullptr, *r = nullptr;
  bool have = gst_webrtc_ice_get_selected_pair(agent, GST_WEBRTC_ICE_STREAM(stream), &l, &r);
  gst_object_unref(agent);
  g_object_unref(stream);
  if (!have) return notFound;
  GstWebRTCICECandidateStats* c = local ? l : r;
  kit::Result<CandidateStats> out = notFound;
  if (c) {
    CandidateStats s;
    s.IP = Text(c->ipaddr);
    std::string type = Text(c->type);
    auto kind = KindOf(type);
    if (!kind.known)
      log.WithError(kit::Errorf("unknown ICE candidate type: %s", type)).Error("Unable to determine protocol.");
    s.ConnProtocol = kind.protocol;
    s.IceCandidateType = kind.type;
    out = s;
  }
  if (l) gst_webrtc_ice_candidate_stats_free(l);
  if (r) gst_webrtc_ice_candidate_stats_free(r);
  return out;
}

std::optional<ProbeTarget> DirectRemote(GstElement* conn) {
  GstWebRTCICE* agent = nullptr;
  GObject* stream = nullptr;
  if (!IceStream(conn, &agent, &stream)) return std::nullopt;
  GstWebRTCICECandidateStats *l = nullptr, *r = nullptr;
  bool have = gst_webrtc_ice_get_selected_pair(agent, GST_WEBRTC_ICE_STREAM(stream), &l, &r);
  gst_object_unref(agent);
  g_object_unref(stream);
  std::optional<ProbeTarget> out;
  auto is = [](const char* s, std::string_view v) { return s && v == s; };
  if (have && l && r && is(l->proto, "udp") && is(r->proto, "udp") && !is(l->type, "relay") && !is(r->type, "relay") &&
      r->ipaddr && r->port != 0)
    out = ProbeTarget{r->ipaddr, r->port};
  if (l) gst_webrtc_ice_candidate_stats_free(l);
  if (r) gst_webrtc_ice_candidate_stats_free(r);
  return out;
}

bool HasLocalRelayCandidate(GstElement* conn) {
  GstWebRTCICE* ice = nullptr;
  GObject* stream = nullptr;
  if (!IceStream(conn, &ice, &stream)) return false;
  guint streamID = 0;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(stream), "stream-id"))
    g_object_get(stream, "stream-id", &streamID, nullptr);
  NiceAgent* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  gst_object_unref(ice);
  g_object_unref(stream);
  if (!agent) return false;
  bool relay = false;
  GSList* all = streamID ? nice_agent_get_local_candidates(agent, streamID, NICE_COMPONENT_TYPE_RTP) : nullptr;
  for (GSList* c = all; c; c = c->next) {
    auto* cand = static_cast<NiceCandidate*>(c->data);
    relay = relay || cand->type == NICE_CANDIDATE_TYPE_RELAYED;
    nice_candidate_free(cand);
  }
  g_slist_free(all);
  g_object_unref(agent);
  return relay;
}

}  // namespace cloud::peer::internal
