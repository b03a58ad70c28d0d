/*
 * Gives the SCTP decoder and encoder of one bin the same association number, drawn from a
 * process-wide counter. The decoder's call leaves the number on the bin and the encoder's call
 * picks it up, so the decoder has to come first.
 */
#include "cloud/peer/association.hpp"

#include <atomic>
#include <string_view>

namespace cloud::peer::internal {

namespace {

constexpr const char* kAssociationKey = "nimbra-sctp-association";

}  // namespace

void NumberAssociation(GstBin* bin, GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  std::string_view kind = GST_OBJECT_NAME(factory);
  GObjectClass* klass = G_OBJECT_GET_CLASS(element);
  if (kind == "sctpdec") {
    if (g_object_class_find_property(klass, "automatic-association-id") ||
        !g_object_class_find_property(klass, "sctp-association-id"))
      return;
    static std::atomic<guint> next{0};
    guint id = next.fetch_add(1) % (G_MAXUINT16 + 1u);
    // Stored as id + 1 because an id of 0 would look like a bin with no number; the encoder
    // subtracts the 1 again.
    g_object_set_data(G_OBJECT(bin), kAssociationKey, GUINT_TO_POINTER(id + 1));
    g_object_set(element, "sctp-association-id", id, nullptr);
  } else if (kind == "sctpenc") {
    guint assigned = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(bin), kAssociationKey));
    if (assigned && g_object_class_find_property(klass, "sctp-association-id"))
      g_object_set(element, "sctp-association-id", assigned - 1, nullptr);
  }
}

}  // namespace cloud::peer::internal
