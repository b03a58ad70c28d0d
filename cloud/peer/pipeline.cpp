#include "cloud/peer/pipeline.hpp"

namespace cloud::peer::internal {

void ForEachElement(GstIterator* it, const std::function<bool(GstElement*)>& fn) {
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        more = fn(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        more = false;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

void StopAll(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_NULL);
  ForEachElement(gst_bin_iterate_recurse(GST_BIN(pipeline)), [](GstElement* e) {
    gst_element_set_state(e, GST_STATE_NULL);
    return true;
  });
}

}  // namespace cloud::peer::internal
