#include "cloud/peer/packetwatch.hpp"

#include <algorithm>
#include <string_view>
#include <thread>

#include "cloud/peer/pipeline.hpp"

namespace cloud::peer::internal {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

namespace {

using Notes = std::shared_ptr<PacketNotes>;

// Calls fn on the bytes of each packet that a probe sees.
template <class Fn>
void EachPacket(GstPadProbeInfo* info, Fn fn) {
  auto one = [&fn](GstBuffer* b) {
    GstMapInfo map;
    if (!b || !gst_buffer_map(b, &map, GST_MAP_READ)) return;
    fn(map.data, map.size);
    gst_buffer_unmap(b, &map);
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) one(GST_PAD_PROBE_INFO_BUFFER(info));
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; list && i < gst_buffer_list_length(list); i++) one(gst_buffer_list_get(list, i));
  }
}

void Probe(GstElement* element, const char* padName, const Notes& notes, GstPadProbeCallback cb) {
  GstPad* pad = gst_element_get_static_pad(element, padName);
  if (!pad) return;
  gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), cb,
                    new Notes(notes), [](gpointer d) { delete static_cast<Notes*>(d); });
  gst_object_unref(pad);
}

}  // namespace

void WatchInbound(GstElement* sctpdec, const std::shared_ptr<PacketNotes>& notes) {
  Probe(sctpdec, "sink", notes, [](GstPad*, GstPadProbeInfo* info, gpointer d) {
    auto& n = **static_cast<Notes*>(d);
    EachPacket(info, [&n](const uint8_t* data, size_t size) { n.deliveries.Received(data, size); });
    n.lastInbound.store(NowNs());
    return GST_PAD_PROBE_OK;
  });
}

void WatchOutbound(GstElement* sctpenc, const std::shared_ptr<PacketNotes>& notes) {
  Probe(sctpenc, "src", notes, [](GstPad*, GstPadProbeInfo* info, gpointer d) {
    auto& n = **static_cast<Notes*>(d);
    EachPacket(info, [&n](const uint8_t* data, size_t size) { n.deliveries.Sent(data, size); });
    return GST_PAD_PROBE_OK;
  });
}

OutboundWatch::OutboundWatch(GstElement* conn) : last_(std::make_shared<std::atomic<int64_t>>(0)) {
  ForEachElement(gst_bin_iterate_elements(GST_BIN(conn)), [this](GstElement* e) {
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::string_view(GST_OBJECT_NAME(f)) == "sctpenc") pad_ = gst_element_get_static_pad(e, "src");
    return pad_ == nullptr;
  });
  if (!pad_) return;
  probe_ = gst_pad_add_probe(
      pad_, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer d) {
        (*static_cast<Stamp*>(d))->store(NowNs());
        return GST_PAD_PROBE_OK;
      },
      new Stamp(last_), [](gpointer d) { delete static_cast<Stamp*>(d); });
}

OutboundWatch::~OutboundWatch() {
  if (!pad_) return;
  if (probe_) gst_pad_remove_probe(pad_, probe_);
  gst_object_unref(pad_);
}

void OutboundWatch::WaitQuiet(kit::Duration quiet, Clock::time_point deadline) const {
  if (!pad_) return;
  int64_t from = NowNs();
  int64_t quietNs = std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count();
  while (Clock::now() < deadline && NowNs() - std::max(from, last_->load()) < quietNs)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace cloud::peer::internal
