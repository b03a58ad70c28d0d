// The numbering of a peer's SCTP association among the process's associations.
#pragma once

#include <gst/gst.h>

namespace cloud::peer::internal {

// This stack's webrtcbin draws each SCTP transport's association number at
// random from 65536, and the SCTP elements share associations process-wide by
// that number: a transport that draws the number of one still alive (or not
// yet freed) gets no association, and none of its channels ever opens. The
// numbers are handed out in turn instead; the decoder is added first and
// decides, the encoder takes the same number. A stack whose decoder picks a
// free number itself ("automatic-association-id") is left alone.
//
// Call for every element added to the peer's webrtcbin (bin); others than
// the SCTP decoder and encoder are left alone.
void NumberAssociation(GstBin* bin, GstElement* element);

}  // namespace cloud::peer::internal
