// The page files' route: its header sets, its content types and the prefix.
#include <string>

#include "client/server/server.hpp"
#include "kit/httpserver/request.hpp"
#include "kit/httpserver/response.hpp"

namespace client::server {

namespace hs = kit::httpserver;

namespace {

void SetNoCache(hs::Header& h) {
  h.Set("X-UA-Compatible", "IE=edge");
  h.Set("Cache-Control", "no-cache, no-store, must-revalidate, private");
  h.Set("Pragma", "no-cache");
  h.Set("Expires", "0");
}

// A path without the prefix comes back unchanged; the caller detects that by comparing lengths.
std::string StripPrefix(const std::string& p) {
  if (!p.starts_with(PagePrefix)) return p;
  return p.substr(PagePrefix.size());
}

// One trailing slash is ignored, but "/" alone is kept as it is. The rest must match a route
// exactly, so a path below a route does not count.
bool IsPageRoute(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  for (std::string_view route : PageRoutes) {
    if (p == route) return true;
  }
  return false;
}

}  // namespace

// Looks up the part from the last dot of the last path element. The match is exact and
// case-sensitive: "main.js" gives the script type, while "main.js.map" has ".map" and gives an
// empty string, as does a name without a dot.
std::string getMimeType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "application/javascript"},
      {".mjs", "application/javascript"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view base =
      path.empty() ? "." : path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (base.empty()) base = "/";
  std::string_view ext;
  for (size_t i = base.size(); i-- > 0;) {
    if (base[i] == '.') {
      ext = base.substr(i);
      break;
    }
    // A backslash ends the search as a separator would, so a dot before it starts no extension.
    if (base[i] == '\\') break;
  }
  if (ext.empty()) return "";
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return "";
}

bool frontendAssets(const hs::Request& r) { return r.target.starts_with(PagePrefix); }

void setHeadersToDisableIECompatMode(hs::ResponseWriter& w) {
  SetNoCache(w.Headers());
  w.Headers().Set("Access-Control-Allow-Origin", "*");
}

// Sets the headers, cuts the prefix off the path and passes the request on to next, which sees
// paths relative to the page's root.
void customHeaderFilterHandler::operator()(hs::ResponseWriter& w, hs::Request& r) const {
  auto& h = w.Headers();
  SetNoCache(h);
  h.Set("X-Frame-Options", "sameorigin");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Xss-Protection", "1; mode=block");
  h.Set("Referrer-Policy", "same-origin");
  // Chosen from the path as requested, before it is rewritten below. An unknown extension leaves
  // Content-Type unset here.
  if (std::string type = getMimeType(r.path); !type.empty()) h.Set("Content-Type", type);

  std::string path = StripPrefix(r.path);
  std::string rawPath = StripPrefix(r.rawPath);
  // An unchanged length means that the prefix was not there. The raw path is tested only when it
  // is set, and must then carry the prefix too.
  if (path.size() == r.path.size() || (!r.rawPath.empty() && rawPath.size() == r.rawPath.size())) {
    return hs::NotFound(w, r);
  }
  bool route = IsPageRoute(path);
  // Every page route becomes "/", so next handles them all as the root. The raw path is emptied
  // with it, or it would still name the old route.
  r.path = route ? std::string(1, '/') : std::move(path);
  r.rawPath = route ? std::string() : std::move(rawPath);
  next(w, r);
}

}  // namespace client::server
