// Handler and Middleware: the function types every server and router is built from.
#pragma once

#include <functional>
#include <vector>

#include "kit/httpserver/request.hpp"
#include "kit/httpserver/response.hpp"

namespace kit::httpserver {

// Answers one request. It runs on the connection's own task and may block
// (reading a large body, waiting on a back end); it should return soon after
// r.Context() is cancelled.
using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// Wraps a handler into another (logging, authorisation, ...).
using Middleware = std::function<Handler(Handler next)>;

// h wrapped by the middleware, the first of the list outermost: a request
// passes middleware[0], then middleware[1], ..., then h.
inline Handler Chain(Handler h, const std::vector<Middleware>& middleware) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace kit::httpserver
