/*
 * Turns patterns into segment lists when routes are added and, for each request, walks the routes
 * in order until one fits. ServeHTTP first redirects unclean paths, then dispatches, then chooses
 * between the wrong-method answer, a redirect to the path with a trailing slash, and not found.
 * Matching splits the escaped path at '/' before decoding, so a %2F stays inside its segment.
 * Routes, middleware and options live in a State shared by router copies and by the handlers from
 * AsHandler; it has no lock, so it must not change while requests are served.
 */
#include "kit/httpserver/router.hpp"

#include <algorithm>
#include <set>

#include "kit/base/format.hpp"
#include "kit/httpserver/status.hpp"
#include "kit/httpserver/url.hpp"

namespace kit::httpserver {

namespace {

struct Segment {
  enum class Kind { Literal, Var, Rest };
  Kind kind = Kind::Literal;
  std::string text;  // the literal, or the variable's name
};

struct Route {
  std::string method;
  std::string pattern;
  std::vector<Segment> segments;  // empty for a matcher route
  // When set, this alone decides whether the path fits, and segments is not looked at.
  Matcher match;
  Handler handler;
};

// Accepts ASCII letters, digits and '_' with no leading digit: "x1" passes, "1x" does not.
bool ValidVarName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return !(name.front() >= '0' && name.front() <= '9');
}

// The views point into the caller's text, which must outlive them; MatchSegments relies on this to
// compute offsets. path must not be empty, because remove_prefix(1) would then be undefined; both
// callers check for a leading '/' first.
std::vector<std::string_view> SplitPath(std::string_view path) {
  // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

Result<std::vector<Segment>> ParsePattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') return Errorf("pattern %q does not start with '/'", pattern);
  std::vector<Segment> segments;
  std::set<std::string, std::less<>> names;
  auto parts = SplitPath(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    bool opens = part.find('{') != std::string_view::npos;
    bool closes = part.find('}') != std::string_view::npos;
    if (!opens && !closes) {
      segments.push_back({Segment::Kind::Literal, std::string(part)});
      continue;
    }
    // The search between the outer braces rejects "{a}{b}", whose first and last characters alone
    // would pass.
    if (part.size() < 2 || part.front() != '{' || part.back() != '}' ||
        part.substr(1, part.size() - 2).find_first_of("{}") != std::string_view::npos) {
      return Errorf("pattern %q: a variable must be a whole segment", pattern);
    }
    std::string_view name = part.substr(1, part.size() - 2);
    Segment::Kind kind = Segment::Kind::Var;
    // "{rest...}" becomes a Rest segment named "rest"; "{...}" is left with an empty name and
    // fails the name check below.
    if (name.size() >= 3 && name.substr(name.size() - 3) == "...") {
      if (i + 1 != parts.size()) return Errorf("pattern %q: a {...} variable must be last", pattern);
      name.remove_suffix(3);
      kind = Segment::Kind::Rest;
    }
    if (!ValidVarName(name)) return Errorf("pattern %q: bad variable name %q", pattern, name);
    if (!names.insert(std::string(name)).second) return Errorf("pattern %q: variable %q appears twice", pattern, name);
    segments.push_back({kind, std::string(name)});
  }
  return segments;
}

std::string Unescaped(std::string_view raw) {
  auto r = PathUnescape(raw);
  // Text that fails to decode is used as sent, so a malformed escape does not by itself reject the
  // request.
  return r.err ? std::string(raw) : r.value;
}

// Matches the escaped request path against a pattern; fills vars on success.
bool MatchSegments(const std::vector<Segment>& segments, std::string_view rawPath,
                   std::vector<std::pair<std::string, std::string>>* vars) {
  if (rawPath.empty() || rawPath.front() != '/') return false;
  auto parts = SplitPath(rawPath);
  size_t i = 0;
  for (const auto& seg : segments) {
    // For "/files/a/b%20c.txt" the remainder starts at offset 7, and "a/b%20c.txt" is stored as
    // "a/b c.txt".
    if (seg.kind == Segment::Kind::Rest) {
      // "/files/{rest...}" needs the slash after "files": "/files" does not fit.
      if (i >= parts.size()) return false;
      // The offset of parts[i] within rawPath gives the remainder without rebuilding it.
      if (vars) vars->emplace_back(seg.text, Unescaped(rawPath.substr(parts[i].data() - rawPath.data())));
      return true;
    }
    if (i >= parts.size()) return false;
    if (seg.kind == Segment::Kind::Literal) {
      if (Unescaped(parts[i]) != seg.text) return false;
    } else {
      // Keeps "/printers/" from fitting "/printers/{name}" with an empty name.
      if (parts[i].empty()) return false;
      if (vars) vars->emplace_back(seg.text, Unescaped(parts[i]));
    }
    ++i;
  }
  // Path segments left over mean the path is longer than the pattern, so it does not fit.
  return i == parts.size();
}

void DefaultMethodNotAllowed(ResponseWriter& w, const std::vector<std::string>& allow) {
  // The set drops methods shared by several fitting routes and sorts the rest, so Allow does not
  // depend on the order of registration.
  std::set<std::string> unique(allow.begin(), allow.end());
  std::string joined;
  for (const auto& m : unique) {
    if (!joined.empty()) joined += ", ";
    joined += m;
  }
  w.Headers().Set("Allow", joined);
  ReplyError(w, StatusText(StatusMethodNotAllowed), StatusMethodNotAllowed);
}

}  // namespace

struct Router::State {
  RouterOptions options;
  std::vector<Route> routes;
  std::vector<Middleware> middleware;
};

Router::Router() : Router(RouterOptions{}) {}

Router::Router(RouterOptions options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

Error Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  auto segments = ParsePattern(pattern);
  // Returning before the push leaves the routes unchanged when the pattern is bad.
  if (segments.err) return segments.err;
  state_->routes.push_back(
      Route{std::string(method), std::string(pattern), std::move(segments.value), nullptr, std::move(handler)});
  return {};
}

void Router::HandleMatch(std::string_view method, Matcher match, Handler handler, std::string name) {
  state_->routes.push_back(Route{std::string(method), std::move(name), {}, std::move(match), std::move(handler)});
}

void Router::Use(Middleware middleware) { state_->middleware.push_back(std::move(middleware)); }

Handler Router::AsHandler() const {
  // Captures the shared state rather than this Router, so the handler stays valid after the Router
  // is gone.
  return [state = state_](ResponseWriter& w, Request& r) {
    Router router;
    router.state_ = state;
    router.ServeHTTP(w, r);
  };
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const auto& opt = state_->options;
  std::string_view raw = r.rawPath.empty() ? std::string_view(r.path) : std::string_view(r.rawPath);

  // CONNECT requests and paths without a leading '/', such as "*", go to the routes uncleaned.
  if (opt.redirectCleanPath && r.method != "CONNECT" && !raw.empty() && raw.front() == '/') {
    std::string clean = CleanPath(raw);
    if (clean != raw) {
      if (!r.rawQuery.empty()) clean += "?" + r.rawQuery;
      Redirect(w, r, clean, StatusMovedPermanently);
      return;
    }
  }

  bool mismatch = false;
  std::vector<std::string> allow;
  std::vector<std::pair<std::string, std::string>> vars;
  for (const auto& route : state_->routes) {
    // A route that failed partway may have left values: "/printers/x/other" stores name for
    // "/printers/{name}/jobs" before the last literal fails.
    vars.clear();
    bool pathFits = route.match ? route.match(r) : MatchSegments(route.segments, raw, &vars);
    bool methodFits = route.method.empty() || route.method == r.method;
    if (pathFits && methodFits) {
      // Variables reach the request only once path and method both fit. They and the pattern are
      // set before the chain runs, so middleware can read them too.
      for (auto& [name, value] : vars) r.SetPathValue(name, std::move(value));
      r.pattern = route.pattern;
      Handler h = state_->middleware.empty() ? route.handler : Chain(route.handler, state_->middleware);
      h(w, r);
      return;
    }
    if (pathFits) {
      mismatch = true;
      // The method did not fit, so it is not "" here and can be listed in Allow.
      allow.push_back(route.method);
    } else if (methodFits && !route.method.empty() && opt.mismatchRule == MethodMismatchRule::LaterMethodMatchClears) {
      // GET on a path that fits only an earlier POST route loses its mark at the next GET route,
      // even one for another path, and ends as not found.
      mismatch = false;
      allow.clear();
    }
  }

  // This comes before the slash redirect: under AnyRoute, with POST "/dir" and GET "/dir/", a GET
  // of "/dir" gets the wrong-method answer.
  if (mismatch) {
    if (opt.methodNotAllowed) {
      opt.methodNotAllowed(w, r);
    } else {
      DefaultMethodNotAllowed(w, allow);
    }
    return;
  }

  if (opt.redirectCleanPath && !raw.empty() && raw.back() != '/') {
    std::string withSlash = std::string(raw) + "/";
    for (const auto& route : state_->routes) {
      bool methodFits = route.method.empty() || route.method == r.method;
      // The method must fit too, so POST "/dir" is not redirected to a route that takes only GET.
      // Matcher routes are skipped because they test the request itself and would not see
      // withSlash.
      if (!route.match && methodFits && MatchSegments(route.segments, withSlash, nullptr)) {
        // The query is added only after the match, which would otherwise take it for part of the
        // path.
        if (!r.rawQuery.empty()) withSlash += "?" + r.rawQuery;
        Redirect(w, r, withSlash, StatusMovedPermanently);
        return;
      }
    }
  }

  if (opt.notFound) {
    opt.notFound(w, r);
  } else {
    NotFound(w, r);
  }
}

}  // namespace kit::httpserver
