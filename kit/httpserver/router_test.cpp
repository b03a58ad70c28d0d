/*
 * Checks routing through recorded answers, and in the last test over the wire with curl. Most
 * routes use handlers from Named, which write their own name and the path variables they see, so
 * the body tells which route ran. Serve sends one request through a router and gathers the code,
 * the body and the two headers that redirects and wrong-method answers set. Tables of requests and
 * expected answers cover dispatch and its fallbacks; separate tests cover stock headers, malformed
 * patterns, middleware order and the clearing of wrong-method marks.
 */
#include "kit/httpserver/router.hpp"

#include <gtest/gtest.h>

#include "kit/base/format.hpp"
#include "kit/httpserver/status.hpp"
#include "testing/httptest/client.hpp"
#include "testing/httptest/recorder.hpp"
#include "testing/httptest/server.hpp"

namespace kit::httpserver {
namespace {

using ::testing::httptest::NewRequest;
using ::testing::httptest::ResponseRecorder;

// Answers with the route and its variables so tests can see what matched.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    // Only these three variables are reported, so a route with another one, such as {locale},
    // answers with its name alone.
    for (const char* var : {"name", "id", "rest"}) {
      if (!r.PathValue(var).empty()) out += Sprintf(" %s=%s", var, r.PathValue(var));
    }
    w.Write(out);
  };
}

Router PrinterRoutes() {
  Router router;
  // An Error tests true when it holds a failure, so EXPECT_FALSE means the pattern was accepted.
  EXPECT_FALSE(router.Handle("GET", "/printers", Named("list")));
  EXPECT_FALSE(router.Handle("POST", "/printers", Named("save")));
  EXPECT_FALSE(router.Handle("GET", "/printers/{name}/jobs", Named("jobs")));
  EXPECT_FALSE(router.Handle("DELETE", "/printers/{name}/jobs/{id}", Named("cancel")));
  EXPECT_FALSE(router.Handle("GET", "/files/{rest...}", Named("files")));
  // The empty method fits every request, so this path cannot end in a 405.
  EXPECT_FALSE(router.Handle("", "/any", Named("any")));
  EXPECT_FALSE(router.Handle("GET", "/dir/", Named("dir")));
  return router;
}

// The empty defaults are expectations as well: a row that leaves out location and allow demands
// that neither header was sent with a value.
struct Answer {
  int code;
  std::string body;
  std::string location = "";
  std::string allow = "";
};

Answer Serve(const Router& router, std::string_view method, std::string_view target) {
  auto r = NewRequest(method, target);
  ResponseRecorder w;
  router.ServeHTTP(w, r);
  return {w.Code(), w.Body(), w.SentHeaders().Get("Location"), w.SentHeaders().Get("Allow")};
}

// Cleaning runs before routing, which is why "/printers//jobs" gives 301 and not the 404 of an
// empty {name}. In the "%2F" row the path is split before it is decoded, so name becomes "a b/c"
// from a single segment.
TEST(RouterTest, DispatchesByMethodAndPatternWithGoStyleDefaults) {
  Router router = PrinterRoutes();
  struct Case {
    const char* method;
    const char* target;
    Answer want;
  };
  // In "/a/./b/../../printers" the "." drops out and the two ".." remove b and then a, leaving
  // "/printers". The POST redirect has an empty body because Redirect writes its link only for
  // GET.
  const Case cases[] = {
      {"GET", "/printers", {200, "list"}},
      {"POST", "/printers?x=1", {200, "save"}},
      {"GET", "/printers/office/jobs", {200, "jobs name=office"}},
      {"GET", "/printers/a%20b%2Fc/jobs", {200, "jobs name=a b/c"}},
      {"DELETE", "/printers/office/jobs/17", {200, "cancel name=office id=17"}},
      {"GET", "/files/", {200, "files"}},
      {"GET", "/files/a/b%20c.txt", {200, "files rest=a/b c.txt"}},
      {"PATCH", "/any", {200, "any"}},
      {"GET", "/dir/", {200, "dir"}},
      // Unknown paths, and a variable that would be empty.
      {"GET", "/", {404, "404 page not found\n"}},
      {"GET", "/printers//jobs", {301, "<a href=\"/printers/jobs\">Moved Permanently</a>.\n\n", "/printers/jobs"}},
      {"GET", "/printers/office", {404, "404 page not found\n"}},
      {"GET", "/printers/office/jobs/17/more", {404, "404 page not found\n"}},
      // Known paths, other methods; HEAD is not GET.
      {"PUT", "/printers", {405, "Method Not Allowed\n", "", "GET, POST"}},
      {"HEAD", "/printers/x/jobs", {405, "Method Not Allowed\n", "", "GET"}},
      // Unclean paths are redirected before any route is tried, query kept.
      {"POST", "//printers", {301, "", "/printers"}},
      {"GET",
       "/a/./b/../../printers?q=1",
       {301, "<a href=\"/printers?q=1\">Moved Permanently</a>.\n\n", "/printers?q=1"}},
      {"GET", "/dir/../dir/", {301, "<a href=\"/dir/\">Moved Permanently</a>.\n\n", "/dir/"}},
      // A path that only fits with a trailing slash.
      {"GET", "/files?x", {301, "<a href=\"/files/?x\">Moved Permanently</a>.\n\n", "/files/?x"}},
      {"GET", "/dir", {301, "<a href=\"/dir/\">Moved Permanently</a>.\n\n", "/dir/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%s %s", c.method, c.target));
    Answer got = Serve(router, c.method, c.target);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.body, c.want.body);
    EXPECT_EQ(got.location, c.want.location);
    EXPECT_EQ(got.allow, c.want.allow);
  }
}

TEST(RouterTest, StockAnswersCarryPlainTextHeaders) {
  Router router = PrinterRoutes();
  // No route takes PUT for these targets: "/nothing" ends in the 404 branch and "/printers" in the
  // 405 branch, and both answers go through ReplyError.
  for (const char* target : {"/nothing", "/printers"}) {
    SCOPED_TRACE(target);
    auto r = NewRequest("PUT", target);
    ResponseRecorder w;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.SentHeaders().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(RouterTest, RejectsMalformedPatterns) {
  Router router;
  // In order: no leading '/', a brace inside a segment, an empty name, a repeated name, a "..."
  // variable that is not last, a name starting with a digit, and nested braces.
  for (const char* pattern : {"printers", "/a{b}", "/{}", "/{x}/{x}", "/{rest...}/more", "/{1x}", "/{a{b}}"}) {
    SCOPED_TRACE(pattern);
    EXPECT_TRUE(router.Handle("GET", pattern, Named("x")));
  }
}

TEST(RouterTest, MiddlewareWrapsMatchedRoutesOnlyInOrder) {
  std::vector<std::string> trace;
  // Makes a middleware that records a mark before and after the handler it wraps. trace is held by
  // reference and must outlive the handlers; name and next are copied, because the calls that
  // supplied them have returned by the time a request runs.
  auto tag = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](ResponseWriter& w, Request& r) {
        trace.push_back(name + ">");
        next(w, r);
        trace.push_back("<" + name);
      };
    };
  };
  Router router;
  router.Use(tag("log"));
  router.Use(tag("auth"));
  ASSERT_FALSE(router.Handle("GET", "/ping", [&](ResponseWriter& w, Request& r) {
    trace.push_back("handler " + r.pattern);
    w.WriteHeader(StatusOK);
  }));
  EXPECT_EQ(Serve(router, "GET", "/ping").code, 200);
  EXPECT_EQ(trace, (std::vector<std::string>{"log>", "auth>", "handler /ping", "<auth", "<log"}));
  // ServeHTTP gives the next three answers without building the chain, so trace must still be
  // empty after all of them.
  trace.clear();
  EXPECT_EQ(Serve(router, "GET", "/nope").code, 404);
  EXPECT_EQ(Serve(router, "POST", "/ping").code, 405);
  EXPECT_EQ(Serve(router, "GET", "//ping").code, 301);
  EXPECT_TRUE(trace.empty());

  // Chain gives the same order outside a router.
  Handler chained = Chain([&](ResponseWriter&, Request&) { trace.push_back("h"); }, {tag("a"), tag("b")});
  auto r = NewRequest("GET", "/");
  ResponseRecorder w;
  chained(w, r);
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "h", "<b", "<a"}));
}

// Routes in the order a web front registers them, with a predicate route last
// and an empty-bodied 405: a wrong-method mark that a later route of the
// request's method clears gives 404 instead.
TEST(RouterTest, LaterMethodMatchClearsTheWrongMethodMark) {
  RouterOptions options;
  options.mismatchRule = MethodMismatchRule::LaterMethodMatchClears;
  // Sends a status and no body, which is why the 405 rows below expect empty text.
  options.methodNotAllowed = [](ResponseWriter& w, Request&) { w.WriteHeader(StatusMethodNotAllowed); };
  Router router(options);
  // These POST routes come before the GET routes on purpose of the rule under test: only a later
  // route can clear a mark.
  for (const char* p : {"/login", "/authenticateJob", "/parseUrl"}) ASSERT_FALSE(router.Handle("POST", p, Named(p)));
  ASSERT_FALSE(router.Handle("GET", "/ping", Named("ping")));
  ASSERT_FALSE(router.Handle("GET", "/i18n/{locale}", Named("i18n")));
  // The predicate is a case-sensitive prefix test, so "/apple" fits and "/APP" does not.
  router.HandleMatch(
      "GET", [](const Request& r) { return r.target.starts_with("/app"); }, Named("app"), "/app");
  struct Case {
    const char* method;
    const char* target;
    int code;
    std::string body;
  };
  // GET "/authenticateJob" is marked by its POST route and cleared by the GET route for "/ping",
  // giving 404. POST "/ping" is marked after the last POST route, so nothing clears it and 405
  // stands. OPTIONS, DELETE, HEAD and PUT are no route's method, so their marks stand too.
  const Case cases[] = {
      {"GET", "/authenticateJob", 404, "404 page not found\n"},
      {"POST", "/ping", 405, ""},
      {"OPTIONS", "/parseUrl", 405, ""},
      {"DELETE", "/login", 405, ""},
      {"HEAD", "/i18n/de", 405, ""},
      {"PUT", "/apple", 405, ""},
      {"GET", "/apple", 200, "app"},
      {"GET", "/APP", 404, "404 page not found\n"},
      {"POST", "/parseUrl", 200, "/parseUrl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%s %s", c.method, c.target));
    Answer got = Serve(router, c.method, c.target);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(RouterTest, CurlSeesTheStockAnswersOnTheWire) {
  Router router = PrinterRoutes();
  ::testing::httptest::TestServer srv(router.AsHandler());
  ASSERT_FALSE(srv.StartError());
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Without --path-as-is curl would resolve the ".." itself, and the server would not see an
  // unclean path.
  const Case cases[] = {
      {{"/printers/x/jobs"}, "200 jobs name=x"},
      {{"/missing"}, "404 404 page not found\n"},
      {{"-X", "PUT", "/printers"}, "405 Method Not Allowed\n"},
      {{"--path-as-is", "/printers/../printers"}, "301 <a href=\"/printers\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"-sS", "-w", "%{http_code}"};
    // The last element of args is the path and gets the server's URL in front; those before it are
    // curl options, passed on unchanged.
    args.insert(args.end(), c.args.begin(), c.args.end() - 1);
    args.push_back(srv.URL() + c.args.back());
    auto res = ::testing::httptest::RunCurl(args);
    ASSERT_EQ(res.exitCode, 0) << res.err;
    // With fewer than three characters, size() - 3 would wrap around and substr would throw.
    ASSERT_GE(res.out.size(), 3u);
    // -w prints the code after the body.
    std::string code = res.out.substr(res.out.size() - 3);
    std::string body = res.out.substr(0, res.out.size() - 3);
    // The code is put in front, so "404 404 page not found\n" is the code followed by a body that
    // itself begins with 404.
    EXPECT_EQ(code + " " + body, c.want);
  }
  // Location and Allow reach the client too.
  auto head = ::testing::httptest::RunCurl({"-sS", "-o", "/dev/null", "-D", "-", "-X", "PUT", srv.URL() + "/printers"});
  // "-D -" sends the headers to standard output while -o discards the body. GET precedes POST
  // because the methods are joined in sorted order.
  EXPECT_NE(head.out.find("Allow: GET, POST\r\n"), std::string::npos) << head.out;
}

}  // namespace
}  // namespace kit::httpserver
