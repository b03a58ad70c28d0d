/*
 * Tests the UI server from outside: each fixture test starts a real UIServer on a free loopback
 * port and talks to it with curl, or with a raw connection where curl would do too much. Published
 * events and the configuration live in the fixture behind a mutex, because the server reaches them
 * from its own thread. The tests compare statuses, headers and bodies, then look at the recorded
 * events, the credentials store and captured log lines for side effects. The last tests call the
 * package functions directly. Credentials store, dev flag and package server are process-wide, so
 * tests that change the first two put them back.
 */
#include "client/server/server.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "client/auth/repo/logincredentials.hpp"
#include "client/event/event.hpp"
#include "kit/base/flag.hpp"
#include "kit/httpserver/status.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/jwt/jwt.hpp"
#include "testing/httptest/client.hpp"
#include "testing/httptest/server.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace client::server {
namespace {

namespace hs = kit::httpserver;

// Status 0 means that no complete response head was found in curl's output.
struct Answer {
  int status = 0;
  hs::Header header;
  std::string body;
};

// One exchange by curl; args come before the URL.
Answer Curl(const std::string& url, std::vector<std::string> args = {}) {
  // Parsing below depends on -i, which prints the status line and headers ahead of the body. The
  // time limit turns a server that never answers into a failed test instead of a hanging one.
  std::vector<std::string> all{"-sS", "-i", "--max-time", "10"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(url);
  auto run = testing::httptest::RunCurl(all);
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  Answer a;
  std::string_view out = run.out;
  // The first head in the output is the one parsed. If -L follows a redirect, the Answer therefore
  // holds the 301 and not the final status.
  auto end = out.find("\r\n\r\n");
  if (end == std::string_view::npos) return a;
  std::string_view head = out.substr(0, end);
  a.body = std::string(out.substr(end + 4));
  auto line = head.substr(0, head.find("\r\n"));
  // For "HTTP/1.1 200 OK" the three characters after the first space are "200".
  a.status = std::atoi(std::string(line.substr(line.find(' ') + 1, 3)).c_str());
  // A head that is only a status line has no line break after it, so line.size() + 2 would exceed
  // what is left; min keeps remove_prefix within bounds.
  head.remove_prefix(std::min(head.size(), line.size() + 2));
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    auto colon = field.find(':');
    if (colon != std::string_view::npos) {
      // Splitting at the first colon keeps values such as URLs whole. Add keeps repeated headers
      // apart, which the branding test needs to count two Cache-Control values.
      a.header.Add(field.substr(0, colon), kit::httputils::TrimSpace(field.substr(colon + 1)));
    }
    // The last field has no line break, as the head was cut before the blank line; this is the
    // normal way out of the loop when there are fields.
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 2);
  }
  return a;
}

// The payload's org and srv values are the ones that come back in the log line expected by the
// parseUrl test; the token as a whole must not appear in any log.
const std::string kShareToken = kit::jwt::EncodeBase64URL(R"({"alg":"HS256","typ":"JWT"})") + "." +
                                kit::jwt::EncodeBase64URL(R"({"sub":"tokenCreation","org":"org-7","srv":"srv-9"})") +
                                ".c2ln";

// Gives each test its own server and event list. Options that SetUp leaves empty take their
// defaults, so link parsing, page files and the branding transport are the real ones.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // Port 0 lets the system pick a free port, so tests don't collide with each other or with a
    // running service; the real port is read back from Addr below.
    o.address = "127.0.0.1:0";
    // Called on the server's side while the test thread may be reading, hence the lock here and in
    // the config function.
    o.publish = [this](std::any e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    };
    o.config = [this] {
      std::lock_guard lock(mu_);
      return cfg_;
    };
    server_ = std::make_unique<UIServer>(std::move(o));
    // Start has bound the address when it returns, so requests can follow without waiting. A fatal
    // failure here keeps the test body from running.
    ASSERT_TRUE(server_->Start().Ok());
    base_ = "http://" + server_->Addr();
  }

  // Returns a copy, so the caller can go through the events without holding the lock.
  std::vector<std::any> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::string Post(const std::string& path, const std::string& body, int* status) {
    // The explicit type replaces the form type curl would send, which the POST routes answer with
    // 415. A body starting with "@" would be taken as a file name by curl.
    auto a = Curl(base_ + path, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
    *status = a.status;
    return a.body;
  }

  // Works in the middle of a test because the branding route asks for the configuration at each
  // request.
  void SetKnownHost(std::string url) {
    std::lock_guard lock(mu_);
    cfg_.KnownHostBaseURL = std::move(url);
  }

  // Guards cfg_ and events_, which the server's callbacks share with the test thread.
  std::mutex mu_;
  config::NPClientConfig cfg_;
  std::vector<std::any> events_;
  // Declared after the mutex, configuration and events, and so destroyed before them: its
  // destructor joins the serving thread while everything the callbacks use still exists.
  std::unique_ptr<UIServer> server_;
  std::string base_;
};

TEST_F(ServerTest, RoutesAnswerByMethodAndPath) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  // The 404 and 405 rows pin down the router's mismatch rule. GET /authenticateJob is 404 because
  // GET routes registered later clear the mismatch, while PUT on the same path stays 405 since no
  // route has that method. The 405 answers have an empty body, the 404 ones a fixed text.
  const Case cases[] = {
      {"ping", "GET", "/ping", 200, ""},
      {"ping by POST", "POST", "/ping", 405, ""},
      {"authenticateJob by GET: the GET routes come later", "GET", "/authenticateJob", 404, "404 page not found\n"},
      {"authenticateJob by PUT", "PUT", "/authenticateJob", 405, ""},
      {"parseUrl by OPTIONS", "OPTIONS", "/parseUrl", 405, ""},
      {"login by DELETE", "DELETE", "/login", 405, ""},
      {"i18n by POST", "POST", "/i18n/de", 405, ""},
      {"brands by DELETE", "DELETE", "/brands/logo.svg", 405, ""},
      {"page by POST", "POST", "/app/index.html", 405, ""},
      {"page by HEAD", "HEAD", "/app", 405, ""},
      {"page in capitals", "GET", "/APP", 404, "404 page not found\n"},
      {"a word that begins like the prefix", "GET", "/apple", 404, "404 page not found\n"},
      {"unknown path", "GET", "/nothing", 404, "404 page not found\n"},
      {"missing page file", "GET", "/app/static/js/nothing.js", 404, "404 page not found\n"},
      {"below a page route", "GET", "/app/login/x", 404, "404 page not found\n"},
      {"a word that begins like a page route", "GET", "/app/errors", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-X", c.method};
    // With -X HEAD curl would still wait for the body that Content-Length announces; -I makes it a
    // real HEAD exchange.
    if (c.method == "HEAD") args = {"-I"};
    auto a = Curl(base_ + c.path, args);
    EXPECT_EQ(a.status, c.status);
    if (c.method != "HEAD") {
      EXPECT_EQ(a.body, c.body);
    }
    // No answer may offer methods to a cross-origin preflight, the OPTIONS row included.
    EXPECT_FALSE(a.header.Has("Access-Control-Allow-Methods"));
  }
}

// A page in a browser on this machine can send simple requests here (a text
// or form body, its own Origin) and can rebind its own name to 127.0.0.1 to
// read the answers; the sign-in page, served from here, posts JSON as itself.
TEST_F(ServerTest, OnlyThisServersOwnCallersAreServed) {
  const std::string port = std::to_string(server_->Port());
  // Sent with every POST of the table, also to /parseUrl, whose only row is refused by its content
  // type before the body matters.
  const std::string creds = R"({"username":"attacker","password":"p"})";
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::string> headers;
    int status;
  };
  // The 415 rows fail on the content type, the 403 rows on Host or Origin. A charset parameter
  // after application/json is accepted. "Content-Type:" with nothing after it makes curl drop the
  // header altogether, where it would otherwise send its form type.
  const Case cases[] = {
      {"the page's own sign-in", "POST", "/authenticateJob",
       {"Content-Type: application/json", "Origin: http://127.0.0.1:" + port}, 200},
      {"the hand-off of a second instance", "POST", "/login", {"Content-Type: application/json; charset=utf-8"}, 200},
      {"a text body", "POST", "/authenticateJob", {"Content-Type: text/plain;charset=UTF-8"}, 415},
      {"a form", "POST", "/parseUrl", {"Content-Type: application/x-www-form-urlencoded"}, 415},
      {"no type", "POST", "/login", {"Content-Type:"}, 415},
      {"a page elsewhere", "POST", "/authenticateJob",
       {"Content-Type: application/json", "Origin: http://attacker.example"}, 403},
      {"a rebound name posting", "POST", "/authenticateJob",
       {"Content-Type: application/json", "Host: attacker.example:" + port}, 403},
      {"a rebound name reading the page", "GET", "/app/", {"Host: attacker.example:" + port}, 403},
      {"a rebound name reading translations", "GET", "/i18n/en", {"Host: attacker.example:" + port}, 403},
      {"a page elsewhere reading translations", "GET", "/i18n/en", {"Origin: http://attacker.example"}, 403},
      {"the page by name", "GET", "/app/", {"Host: localhost:" + port}, 200},
  };
  int wantEvents = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-X", c.method};
    for (const auto& h : c.headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    if (c.method == "POST") {
      args.push_back("--data-binary");
      args.push_back(creds);
    }
    auto a = Curl(base_ + c.path, args);
    EXPECT_EQ(a.status, c.status);
    // Without this header a browser withholds the answer from a page of another origin, so even a
    // refusal tells such a page nothing.
    if (c.status >= 400) {
      EXPECT_FALSE(a.header.Has("Access-Control-Allow-Origin"));
    }
    // Three kinds of request in the table succeed, but only /authenticateJob publishes, so one
    // event is expected: /login stores its credentials and the page is just read.
    if (c.status == 200 && c.path == "/authenticateJob") ++wantEvents;
  }
  EXPECT_EQ(Events().size(), static_cast<size_t>(wantEvents));
  EXPECT_EQ(auth::repo::LoginCredentialsStore().Get().Username, "attacker") << "the hand-off's /login";
  // The store outlives the fixture, so it is emptied for the tests that follow.
  auth::repo::LoginCredentialsStore().Clear();
}

// Bodies are read once, through the cap: a declared length past it is
// answered before a byte of the body is taken, a chunked one once the cap is
// passed.
TEST_F(ServerTest, BodiesPastTheCapAre413) {
  // A raw connection is used so that the headers can be sent alone; curl would go on to send a
  // body.
  auto conn = testing::httptest::RawConn::Dial(server_->Port());
  ASSERT_FALSE(conn.err);
  // Announces 512 << 20 = 536870912 bytes and sends none of them. An answer can only come if the
  // server decides by the declared length.
  ASSERT_FALSE(conn.value->Send(kit::Sprintf("POST /login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: "
                                             "application/json\r\nContent-Length: %d\r\n\r\n",
                                             server_->Port(), int64_t{512} << 20)));
  auto declared = conn.value->ReadResponse();
  ASSERT_FALSE(declared.err);
  EXPECT_EQ(declared.value.status, 413);

  // The JSON around the name takes 15 bytes, 13 before and 2 after, so this body is 15 bytes over
  // the cap.
  std::string big = "{\"username\":\"" + std::string(MaxBodyBytes, 'a') + "\"}";
  // Chunked encoding declares no length, so the cap has to be noticed while reading. The body goes
  // through stdin because an argument of this size can exceed the system's limit. Just the status
  // is compared, since the server may answer while curl is still sending.
  auto run = testing::httptest::RunCurl({"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                         "Content-Type: application/json", "-H", "Transfer-Encoding: chunked",
                                         "--data-binary", "@-", base_ + "/authenticateJob"},
                                        big);
  EXPECT_EQ(run.out, "413");
  // With the same 15 bytes around it, MaxBodyBytes - 16 letters make 1048575 bytes, one below the
  // cap, which must pass.
  std::string atCap = "{\"username\":\"" + std::string(MaxBodyBytes - 16, 'a') + "\"}";
  run = testing::httptest::RunCurl({"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                    "Content-Type: application/json", "--data-binary", "@-", base_ + "/authenticateJob"},
                                   atCap);
  EXPECT_EQ(run.out, "200");
  // The one event comes from the last request; neither refused body reached publish.
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(ServerTest, UncleanPathsAreRedirectedWithTheirQuery) {
  // Without --path-as-is curl would remove the "/./" itself, and the server would not see the path
  // as written.
  auto a = Curl(base_ + "/app//static/./js?x=1", {"--path-as-is"});
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.header.Get("Location"), "/app/static/js?x=1");
}

TEST_F(ServerTest, TranslationsAreAnEmptyObjectWithTheNoCacheSet) {
  // A made-up locale gets the same answer as a real one: the route doesn't look the name up.
  for (const char* locale : {"de", "xx-YY"}) {
    SCOPED_TRACE(locale);
    auto a = Curl(base_ + "/i18n/" + locale);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{}");
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-cache, no-store, must-revalidate, private");
    EXPECT_EQ(a.header.Get("Pragma"), "no-cache");
    EXPECT_EQ(a.header.Get("Expires"), "0");
    EXPECT_EQ(a.header.Get("X-UA-Compatible"), "IE=edge");
  }
}

TEST_F(ServerTest, PageIsServedUnderItsPrefixWithThePageHeaders) {
  // The page's own routes too, where a reload asks for them.
  for (const char* path : {"/app", "/app/", "/app/login", "/app/error/", "/app/error?error=x"}) {
    SCOPED_TRACE(path);
    // As Curl parses the first head, expecting 200 here also shows that none of these paths is
    // redirected, the ones without a trailing slash included.
    auto a = Curl(base_ + path, {"-L"});
    EXPECT_EQ(a.status, 200);
    // This element marks the page's shell, so finding it for /app/login and /app/error/ shows that
    // page routes are answered with the root document.
    EXPECT_NE(a.body.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.header.Get("X-Frame-Options"), "sameorigin");
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header.Get("X-Xss-Protection"), "1; mode=block");
    EXPECT_EQ(a.header.Get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(a.header.Get("X-UA-Compatible"), "IE=edge");
    // The translations route allows any origin, the page does not.
    EXPECT_FALSE(a.header.Has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(a.header.Get("Last-Modified").empty());
  }
  auto shell = Curl(base_ + "/app/").body;

  // Every script, stylesheet and icon the shell names is there, with the table's type.
  size_t pos = 0, scripts = 0;
  while ((pos = shell.find("/app/static/", pos)) != std::string::npos) {
    // A reference runs up to the closing quote of its attribute. Moving pos on by its length makes
    // the next search start behind it, so the loop ends.
    std::string ref = shell.substr(pos, shell.find('"', pos) - pos);
    pos += ref.size();
    auto a = Curl(base_ + ref);
    EXPECT_EQ(a.status, 200) << ref;
    if (ref.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(a.header.Get("Content-Type"), "application/javascript") << ref;
    } else if (ref.ends_with(".svg")) {
      EXPECT_EQ(a.header.Get("Content-Type"), "image/svg+xml") << ref;
    } else {
      // Whatever is neither script nor icon is expected to be a stylesheet, so a shell that names
      // another kind of file needs a branch of its own here.
      EXPECT_EQ(a.header.Get("Content-Type"), "text/css; charset=utf-8") << ref;
    }
  }
  // If the shell named no files at all, the loop would check nothing and pass; this catches that.
  EXPECT_GE(scripts, 1u);

  auto robots = Curl(base_ + "/app/robots.txt");
  EXPECT_EQ(robots.status, 200);
  // getMimeType has no entry for .txt, as the MIME test below shows, so this type is supplied
  // further down by the file server.
  EXPECT_EQ(robots.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // These are translation files of the page, served under its prefix; they are separate from the
  // /i18n/{locale} route, which answers an empty object.
  auto table = Curl(base_ + "/app/i18n/de.json");
  EXPECT_EQ(table.status, 200);
  EXPECT_NE(table.body.find("SignInBtn"), std::string::npos);
}

TEST_F(ServerTest, FileServerRedirectsToCanonicalPathsAndListsFolders) {
  struct Case {
    const char* path;
    std::string location;
  };
  // Locations are relative, so they hold even though the file server works below the stripped
  // prefix: "static/" seen from /app/static gives /app/static/, and "../robots.txt" seen from
  // /app/robots.txt/ gives /app/robots.txt. The query is carried along.
  const Case cases[] = {
      {"/app/index.html", "./"},
      {"/app/static", "static/"},
      {"/app/robots.txt/", "../robots.txt"},
      {"/app/static/index.html?x=1", "./?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = Curl(base_ + c.path);
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.header.Get("Location"), c.location);
  }
  auto listing = Curl(base_ + "/app/static/js/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(
      listing.body.starts_with("<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"));
  size_t links = 0;
  // Stepping one past each match keeps find from returning the same link again.
  for (size_t p = 0; (p = listing.body.find("<a href=\"", p)) != std::string::npos; ++p) ++links;
  auto files = server_ ? Curl(base_ + "/app/static/").body : "";
  // A lower bound, so adding page files doesn't break the test, while losing a good part of them
  // does.
  EXPECT_GE(links, 27u);
  EXPECT_NE(files.find("<a href=\"js/\">js/</a>"), std::string::npos);
}

TEST_F(ServerTest, ConditionalAndRangeRequests) {
  auto full = Curl(base_ + "/app/robots.txt");
  ASSERT_EQ(full.status, 200);
  // Taken from a real answer and sent back unchanged below, which makes it an exact match for the
  // file's date.
  std::string lastModified = full.header.Get("Last-Modified");
  ASSERT_FALSE(lastModified.empty());
  EXPECT_EQ(full.header.Get("Accept-Ranges"), "bytes");
  const std::string& body = full.body;
  int64_t size = static_cast<int64_t>(body.size());

  auto notModified = Curl(base_ + "/app/robots.txt", {"-H", "If-Modified-Since: " + lastModified});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  // The file is newer than this 2006 date: it counts as modified since then, giving 200, and for
  // the opposite condition below as not unmodified, giving 412.
  auto modified = Curl(base_ + "/app/robots.txt", {"-H", "If-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT"});
  EXPECT_EQ(modified.status, 200);
  auto failed = Curl(base_ + "/app/robots.txt", {"-H", "If-Unmodified-Since: Mon, 02 Jan 2006 15:04:05 GMT"});
  EXPECT_EQ(failed.status, 412);

  auto part = Curl(base_ + "/app/robots.txt", {"-H", "Range: bytes=2-5"});
  EXPECT_EQ(part.status, 206);
  // Both ends of a byte range are included, so 2-5 is 4 bytes starting at offset 2.
  EXPECT_EQ(part.body, body.substr(2, 4));
  EXPECT_EQ(part.header.Get("Content-Range"), kit::Sprintf("bytes 2-5/%d", size));
  // A range without a start counts from the end: the last 3 bytes.
  auto suffix = Curl(base_ + "/app/robots.txt", {"-H", "Range: bytes=-3"});
  EXPECT_EQ(suffix.body, body.substr(body.size() - 3));

  // More than one range changes the answer to a multipart body, in which each part states its own
  // Content-Range; 4-6 is the 3 bytes from offset 4.
  auto two = Curl(base_ + "/app/robots.txt", {"-H", "Range: bytes=0-1,4-6"});
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(two.header.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(two.body.find("Content-Range: bytes 0-1/" + std::to_string(size) + "\r\n"), std::string::npos);
  EXPECT_NE(two.body.find(body.substr(4, 3)), std::string::npos);

  auto past = Curl(base_ + "/app/robots.txt", {"-H", "Range: bytes=99999-"});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header.Get("Content-Range"), kit::Sprintf("bytes */%d", size));

  // If-Range asks for the part only if the file is unchanged. With an older date the Range header
  // is ignored and the whole file comes with 200; with the matching date the part comes with 206.
  auto staleIfRange =
      Curl(base_ + "/app/robots.txt", {"-H", "Range: bytes=0-1", "-H", "If-Range: Mon, 02 Jan 2006 15:04:05 GMT"});
  EXPECT_EQ(staleIfRange.status, 200);
  EXPECT_EQ(staleIfRange.body, body);
  auto freshIfRange = Curl(base_ + "/app/robots.txt", {"-H", "Range: bytes=0-1", "-H", "If-Range: " + lastModified});
  EXPECT_EQ(freshIfRange.status, 206);

  // A date the clock cannot hold counts as no date: the condition is absent,
  // and an If-Range on it cannot match.
  for (const char* date : {"Sat, 01 Jan 3000 00:00:00 GMT", "Sat, 01 Jan 1600 00:00:00 GMT"}) {
    SCOPED_TRACE(date);
    // The year 3000 is the telling case: if it were honoured, the file would count as unmodified
    // and the answer would be 304.
    EXPECT_EQ(Curl(base_ + "/app/robots.txt", {"-H", std::string("If-Modified-Since: ") + date}).status, 200);
    // Here the year 1600 is the telling one: honoured, it would make the file modified since then
    // and the answer 412.
    EXPECT_EQ(Curl(base_ + "/app/robots.txt", {"-H", std::string("If-Unmodified-Since: ") + date}).status, 200);
    auto ranged = Curl(base_ + "/app/robots.txt", {"-H", "Range: bytes=0-1", "-H", std::string("If-Range: ") + date});
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.body, body);
  }
}

TEST_F(ServerTest, AuthenticateJobPublishesTheCredentialsAndNeverLogsThePassword) {
  testing_logcapture::LogCapture logs;
  int status = 0;
  // Keys match without regard to case and unknown ones are ignored, so "USERNAME" fills the
  // username and "other" does no harm.
  EXPECT_EQ(Post("/authenticateJob", R"({"USERNAME":"alice","password":"pa55-w0rd!","other":1})", &status), "");
  EXPECT_EQ(status, 200);
  // Missing fields are no error: they stay empty and the event is published all the same. An empty
  // body and a field of the wrong type are refused with 400 below.
  Post("/authenticateJob", "{}", &status);
  EXPECT_EQ(status, 200);
  Post("/authenticateJob", "", &status);
  EXPECT_EQ(status, 400);
  Post("/authenticateJob", R"({"username":5})", &status);
  EXPECT_EQ(status, 400);

  // No waiting is needed: the handler publishes before it writes the status, so the event is
  // recorded once curl has the answer.
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  // any_cast throws if the event has another type, which fails the test.
  auto first = std::any_cast<event::PrintJobCredentialsReceived>(events[0]);
  EXPECT_EQ(first.JobID, "");
  EXPECT_EQ(first.Username, "alice");
  EXPECT_EQ(first.Password, "pa55-w0rd!");
  auto empty = std::any_cast<event::PrintJobCredentialsReceived>(events[1]);
  EXPECT_EQ(empty.Username, "");
  EXPECT_EQ(empty.Password, "");
  auto line = logs.Find("HandleSubmitCredentials: authentication credentials");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Field("username"), "alice");
  // Searches every captured line, so it also covers what the refused requests logged.
  EXPECT_EQ(logs.AllText().find("pa55-w0rd!"), std::string::npos);
}

TEST_F(ServerTest, LoginKeepsTheCredentials) {
  testing_logcapture::LogCapture logs;
  int status = 0;
  Post("/login", R"({"username":"bob","password":"hunter2","install":true})", &status);
  EXPECT_EQ(status, 200);
  auto kept = auth::repo::LoginCredentialsStore().Get();
  EXPECT_EQ(kept.Username, "bob");
  EXPECT_EQ(kept.Password, "hunter2");
  // The credentials were read before this request, so its failure has no part in the checks on
  // them.
  Post("/login", "not json", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(logs.Count("HandleLogin: failed to read login details form request body"), 1u);
  EXPECT_EQ(logs.AllText().find("hunter2"), std::string::npos);
  // Leaves the process-wide store empty for later tests.
  auth::repo::LoginCredentialsStore().Clear();
}

TEST_F(ServerTest, ParseURLValidatesAndPublishesTheLinkWithoutLoggingItsToken) {
  testing_logcapture::LogCapture logs;
  const std::string link = "nimbraprint://eu.nimbraprint.com/share?token=" + kShareToken;
  int status = 0;
  // ToJSON writes the body that FromJSON reads on the server, so this also checks that both agree
  // on the "url" key.
  EXPECT_EQ(Post("/parseUrl", kit::jsonutil::Text(ToJSON(URLParseRequest{link})), &status), "");
  EXPECT_EQ(status, 200);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::any_cast<event::CloudPrintLinkReceived>(events[0]).Link, link);
  auto parsed = logs.Find("HandleParseURL: CloudPrint link parsed");
  ASSERT_TRUE(parsed);
  // The log names the link by host, organisation and server, the latter two from the token's
  // payload, without the token itself.
  EXPECT_EQ(parsed->Field("link"), "Hostname: eu.nimbraprint.com, OrgID, org-7, ServerID: srv-9");
  EXPECT_TRUE(logs.Find("HandleParseURL: publishing ShareTokenReceivedEvent... "));
  EXPECT_EQ(logs.AllText().find(kShareToken), std::string::npos);

  // Well-formed JSON with a link to a foreign domain: decoding succeeds and the link parser
  // refuses, so its message comes back as the body.
  std::string body = Post("/parseUrl", R"({"url":"nimbraprint://evil.example.com/?token=x"})", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, "handleURL: tokenParsing failed, error unexpected link domain: evil.example.com\n");
  // Valid JSON, but an array where an object is needed, so it fails one step earlier than the link
  // above. Only the fixed start of the message is compared, as the rest is the decoder's wording.
  body = Post("/parseUrl", "[1,2]", &status);
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(body.starts_with("handleURL: url parsing failed, error ")) << body;
  // Still the single event of the first request: neither refused one published anything.
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(logs.Count("handleParseURL: token parsing failed"), 1u);
  EXPECT_EQ(logs.Count("handleParseURL: url request parsing failed"), 1u);
}

TEST_F(ServerTest, BrandsGoToTheKnownServer) {
  // The default configuration names no server. The target passes parsing and the proxy call itself
  // fails, hence 502 and not 500.
  auto a = Curl(base_ + "/brands/logo.svg");
  EXPECT_EQ(a.status, 502) << "no known server";
  EXPECT_EQ(a.body, "");

  // The print server's handler runs on another thread than the test, so what it saw is passed over
  // under a lock.
  std::mutex seenMu;
  std::string seen;
  testing::httptest::TestServer printServer([&](hs::ResponseWriter& w, hs::Request& r) {
    {
      std::lock_guard lock(seenMu);
      seen = r.target;
    }
    w.Headers().Set("Content-Type", "image/svg+xml");
    w.Headers().Set("Cache-Control", "max-age=60");
    (void)w.Write("<svg/>");
  });
  // The base has a path and a query of its own, to show how they are joined: "/base" goes in front
  // of the request path, and "v=2" in front of "size=2".
  SetKnownHost(printServer.URL() + "/base?v=2");
  a = Curl(base_ + "/brands/logo.svg?size=2");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<svg/>");
  EXPECT_EQ(a.header.Get("Content-Type"), "image/svg+xml");
  // One value was set by the route before proxying, the other is the print server's max-age.
  EXPECT_EQ(a.header.Values("Cache-Control").size(), 2u) << "the server's headers are added to the no-cache set";
  {
    std::lock_guard lock(seenMu);
    EXPECT_EQ(seen, "/base/brands/logo.svg?v=2&size=2");
  }

  // The bracket is never closed, so the base URL can't be parsed and the route answers 500 without
  // trying to connect.
  SetKnownHost("http://[bad");
  EXPECT_EQ(Curl(base_ + "/brands/logo.svg").status, 500);
}

TEST(ServerPackage, LoginPageAddressFollowsTheDevSwitch) {
  // Starts the process-wide server, which stays up after this test. The page address repeats the
  // address passed in, which is why ":0" is expected.
  InitialiseCustom("127.0.0.1:0", [](std::any) {});
  EXPECT_EQ(LoginPageURL().value, "http://127.0.0.1:0/app");
  ASSERT_TRUE(kit::flag::CommandLine().Set("dev", "true").Ok());
  EXPECT_EQ(LoginPageURL().value, "http://127.0.0.1:3001/app");
  // The flag belongs to the whole process; left on, it would change the allowed hosts of each
  // handler built afterwards.
  ASSERT_TRUE(kit::flag::CommandLine().Set("dev", "false").Ok());
}

// "http:///app" would be host "app" to a browser: an address without a host or port gives no page address.
TEST(ServerPackage, LoginPageAddressNeedsAHostAndPort) {
  struct Case {
    const char* address;
    const char* want;  // empty: refused
  };
  const Case cases[] = {
      {"127.0.0.1:9166", "http://127.0.0.1:9166/app"},
      {"[::1]:9166", "http://[::1]:9166/app"},
      {"localhost:80", "http://localhost:80/app"},
      {"", ""},
      {":9166", ""},
      {"[]:9166", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:port", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = LoginPageURLFor(c.address);
    if (*c.want) {
      EXPECT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(got.value, c.want);
    } else {
      // Prints the unexpected URL when an address that should be refused is accepted.
      EXPECT_TRUE(got.err) << got.value;
      EXPECT_EQ(got.value, "");
    }
  }
}

TEST(ServerPackage, MimeTypesByTheLastElementsExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // An unlisted extension gives "" instead of a default type, and so does ".MJS" in capitals. A
  // trailing slash is ignored, so "a.css/" still counts as a stylesheet.
  const Case cases[] = {
      {"/app/static/js/main.js", "application/javascript"},
      {"/app/x.MJS", ""},
      {"/app/static/css/a.css/", "text/css; charset=utf-8"},
      {"/app", ""},
      {"", ""},
      {"/app/robots.txt", ""},
      {"/app/a.b\\c", ""},
      {"/app/logo.svg", "image/svg+xml"},
      {"/app/index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(getMimeType(c.path), c.type);
  }
  // The cut is at the first "?", so a second one inside the query can't leave part of the token
  // behind.
  EXPECT_EQ(RedactLink("nimbraprint://a.nimbraprint.com/x?token=abc?d"), "nimbraprint://a.nimbraprint.com/x");
}

}  // namespace
}  // namespace client::server
