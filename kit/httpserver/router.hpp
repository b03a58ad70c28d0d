// Router: dispatches requests by method and path pattern, with path variables,
// middleware, and the stock 404, 405 and clean-path 301 answers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/httpserver/handler.hpp"

namespace kit::httpserver {

// How a request whose path fits a route but whose method does not is told apart
// from an unknown path.
enum class MethodMismatchRule {
  // 405 whenever some route's path fits.
  AnyRoute,
  // Routes are tried in order: one whose path fits but whose method does not
  // marks the request, and any later route whose method fits (whatever its
  // path) clears the mark again; 405 only when the mark stands at the end.
  LaterMethodMatchClears,
};

struct RouterOptions {
  // Answers a request no route accepts; NotFound ("404 page not found") when unset.
  Handler notFound;
  // Answers a wrong-method request; when unset: 405 "Method Not Allowed" as
  // plain text with an Allow header naming the methods of the fitting routes.
  Handler methodNotAllowed;
  // A path with doubled slashes or "." / ".." segments is answered 301 with
  // the cleaned path (query kept) before any route is tried; a path without a
  // trailing slash that only fits a route with one is redirected to it.
  bool redirectCleanPath = true;
  MethodMismatchRule mismatchRule = MethodMismatchRule::AnyRoute;
};

// A route's own test of a request, for routes that a path pattern cannot say.
using Matcher = std::function<bool(const Request& r)>;

// Routes are tried in the order they were added; the first whose method and
// path fit handles the request. A method of "" fits every method; methods are
// compared exactly (a GET route does not serve HEAD).
//
// Patterns match the whole path, segment by segment, after percent-decoding:
//   "/printers"                 only that path
//   "/printers/{name}/jobs"     {name} is one non-empty segment (no '/')
//   "/files/{rest...}"          {rest...} is the remainder, possibly empty, possibly with '/'
// A pattern ending in '/' fits only paths ending in '/'.
//
// Copies share their routes. Add routes before serving; serving is then safe
// from any number of tasks.
class Router {
 public:
  Router();
  explicit Router(RouterOptions options);

  // Fails on a malformed pattern: one not starting with '/', a brace that
  // does not span a whole segment, an empty or repeated variable name, or a
  // "..." variable that is not last.
  Error Handle(std::string_view method, std::string_view pattern, Handler handler);
  // A route decided by match instead of a pattern; name is what r.pattern gets.
  void HandleMatch(std::string_view method, Matcher match, Handler handler, std::string name = "");
  // Middleware around the handlers of matched routes (not the 404, 405 and
  // 301 answers), the first added outermost.
  void Use(Middleware middleware);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The router as a handler for a Server (it shares the routes).
  Handler AsHandler() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kit::httpserver
