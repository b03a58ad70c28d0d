// FileServer: serves a FileSystem over HTTP with index files, directory
// listings, redirects to canonical paths, and conditional and range requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/util/webutil/filesystem.hpp"
#include "kit/httpserver/handler.hpp"

namespace client::util::webutil {

// Answers GET and HEAD for the request's path within fs:
//   - a directory is served through its "index.html", else as an HTML listing;
//   - ".../index.html" redirects to its directory, a directory without a
//     trailing "/" to the path with one, a file with one to the path without
//     (relative Location values, so the server may sit under a prefix);
//   - Last-Modified from the file's time; If-Match, If-Unmodified-Since,
//     If-None-Match, If-Modified-Since and If-Range are honoured;
//   - Range requests get 206 with one range or multipart/byteranges, 416 when
//     none is satisfiable;
//   - Content-Type, when the handler before left none, from the extension or
//     from the first bytes.
kit::httpserver::Handler FileServer(std::shared_ptr<FileSystem> fs);

// The type the file server gives a file name by its extension, or "".
std::string TypeByExtension(std::string_view name);
// The type of content by its first bytes: HTML, text, a few image and font
// kinds, else "application/octet-stream".
std::string DetectContentType(std::string_view data);

// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT"; the parser also takes the
// RFC 850 and asctime forms.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
kit::Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// One byte range of a file.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};
// Parses a Range header value against a file of size bytes; unsatisfiable
// ranges are dropped, and the error is set when the header is malformed or
// no range is left (ErrNoOverlap).
inline const kit::Error ErrNoOverlap = kit::Error::New("invalid range: failed to overlap");
kit::Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);

}  // namespace client::util::webutil
