/*
 * Turns a JSON value into an HTTP answer. The Content-Type is added and the body text built before
 * the status goes out, because header fields no longer count once the status or the first body
 * bytes are sent.
 */
#include "client/util/webutil/writejson.hpp"

#include "kit/base/format.hpp"
#include "kit/httpserver/status.hpp"
#include "kit/jsonutil/jsonutil.hpp"

namespace client::util::webutil {

void WriteJSON(kit::httpserver::ResponseWriter& w, int status, const kit::jsonutil::OrderedJson& value) {
  w.Headers().Add("Content-Type", std::string(JSONContentType));
  // Dump never fails: text that is not UTF-8 is replaced, not refused.
  std::string body = kit::jsonutil::Dump(value);
  if (status != kit::httpserver::StatusOK) w.WriteHeader(status);
  if (auto wr = w.Write(body); wr.err) {
    kit::httpserver::ReplyError(w, kit::Sprintf("failed to write JSON to response, error %v", wr.err),
                                kit::httpserver::StatusInternalServerError);
  }
}

}  // namespace client::util::webutil
