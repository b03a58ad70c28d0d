// WriteJSON: a JSON answer with its Content-Type.
#pragma once

#include "kit/httpserver/response.hpp"
#include "kit/jsonutil/jsonfwd.hpp"

namespace client::util::webutil {

inline constexpr std::string_view JSONContentType = "application/json; charset=utf-8";

// Adds Content-Type "application/json; charset=utf-8" (beside any value already
// set), writes the status unless it is 200, then the compact JSON text without
// a line end. A failed write is answered 500 "failed to write JSON to response, error %v".
void WriteJSON(kit::httpserver::ResponseWriter& w, int status, const kit::jsonutil::OrderedJson& value);

}  // namespace client::util::webutil
