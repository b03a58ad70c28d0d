// The port address of HTTP requests: parsed once by the listener's first step and carried in the request's context.
#pragma once

#include "client/ippurl/ippurl.hpp"
#include "kit/base/result.hpp"
#include "kit/httpserver/handler.hpp"
#include "kit/httpserver/request.hpp"

namespace client::ippurl {

// The address the request's context carries, else NewIPPURL of its target.
kit::Result<IPPURL> FromRequest(const kit::httpserver::Request& r);
// The request with a context that also carries u.
kit::httpserver::Request& ToRequest(const IPPURL& u, kit::httpserver::Request& r);
// Parses every request's target; a port path goes on carried in the request's
// context, any other request goes on unchanged. Logs nothing.
kit::httpserver::Handler URLParsingMiddleware(kit::httpserver::Handler next);

}  // namespace client::ippurl
