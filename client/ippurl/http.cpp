#include "client/ippurl/http.hpp"

namespace client::ippurl {

namespace {

// The escaped path as sent, so that an escaped "/" in a name stays inside its
// segment and a query never reaches the pattern.
std::string_view Target(const kit::httpserver::Request& r) { return r.rawPath.empty() ? r.target : r.rawPath; }

}  // namespace

kit::Result<IPPURL> FromRequest(const kit::httpserver::Request& r) {
  return FromContextOrTarget(r.Context(), Target(r));
}

kit::httpserver::Request& ToRequest(const IPPURL& u, kit::httpserver::Request& r) {
  r.SetContext(u.ToContext(r.Context()));
  return r;
}

kit::httpserver::Handler URLParsingMiddleware(kit::httpserver::Handler next) {
  return [next = std::move(next)](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) {
    auto u = NewIPPURL(Target(r));
    if (!u.err) ToRequest(u.value, r);
    next(w, r);
  };
}

}  // namespace client::ippurl
