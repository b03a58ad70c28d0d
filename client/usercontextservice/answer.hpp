// Reading the answers of the user context service: error texts and JSON bodies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kit/jsonutil/jsonutil.hpp"
#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/base/result.hpp"
#include "kit/httputils/http.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace client::usercontextservice {

// At most this much of a plain-text error answer goes into an error text.
inline constexpr size_t MaxErrorBodyBytes = 1024;

// The media type of a Content-Type value in lower case, parameters dropped;
// an error for a missing or malformed value.
kit::Result<std::string> ParseMediaType(std::string_view contentType);

// The text of an error answer for error texts: the first 1024 bytes of a
// "text/plain" body, else "none".
std::string ErrorBodyText(const kit::httputils::Response& resp);

// Reads the whole body, within the answer cap, and parses it as JSON.
kit::Error ReadJSONBody(kit::Reader& body, kit::jsonutil::Json& out);
// The same for an answer: a declared length over the cap is refused before any byte is read.
kit::Error ReadJSONBody(const kit::httputils::Response& resp, kit::jsonutil::Json& out);

// Reads and decodes the body into out, then closes it; a failed close is only logged.
template <class T>
kit::Error JSONUnmarshal(const kit::httputils::Response& resp, T& out) {
  kit::jsonutil::Json j;
  kit::Error err = ReadJSONBody(resp, j);
  if (!err) {
    if (kit::Error e = kit::jsonutil::Decode(j, out)) err = kit::Errorf("failed to unmarshal body onto JSON: %w", e);
  }
  if (kit::Error closeErr = resp.Close()) kit::ztlog::Errorf("failed to close request body");
  return err;
}

}  // namespace client::usercontextservice
