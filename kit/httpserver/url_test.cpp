/*
 * Checks path cleaning, URL escaping, query parsing, HTML escaping and header fields against
 * literal expected texts. Each test builds its own inputs and shares no state with the others.
 */
#include "kit/httpserver/url.hpp"

#include <gtest/gtest.h>

#include "kit/httpserver/header.hpp"
#include "kit/httpserver/response.hpp"

namespace kit::httpserver {
namespace {

// Among the cases, "..." is an ordinary name, a ".." at the root is dropped, and "/a/b/.." gets no
// trailing slash because its last character is a dot.
TEST(UrlTest, CleanPathMatchesServeMuxRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},          {"/", "/"},           {"//", "/"},     {"/a//b", "/a/b"},    {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"},  {"/../a", "/a"}, {"/a/b/.", "/a/b"},   {"a/b", "/a/b"},
      {"/a/b/", "/a/b/"}, {"/a/../../b", "/b"}, {"/./", "/"},    {"/a/...", "/a/..."},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, since all cases share one expectation line.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(UrlTest, UnescapesAndParsesQueries) {
  EXPECT_EQ(PathUnescape("/a%20b+c%2F").value, "/a b+c/");
  EXPECT_EQ(QueryUnescape("a%20b+c").value, "a b c");
  EXPECT_EQ(PathUnescape("%zz").err.Text(), "invalid URL escape \"%zz\"");
  // The escape is cut short by the end of the text, so the error quotes two characters instead of
  // three.
  EXPECT_EQ(PathUnescape("abc%4").err.Text(), "invalid URL escape \"%4\"");

  // The undecodable pair stands before "flag" to show that parsing goes on after a failure.
  auto q = ParseQuery("url=http%3A%2F%2Fh%2Fapp%3Fx%3D1&fullsize=true&k=1&k=2&bad=%zz&flag");
  EXPECT_EQ(q.err.Text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(q.value.Get("url"), "http://h/app?x=1");
  EXPECT_EQ(q.value.Get("fullsize"), "true");
  EXPECT_EQ(q.value.GetAll("k"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(q.value.Has("bad"));
  EXPECT_TRUE(q.value.Has("flag"));
  // Sorted by name, without the dropped pair, and "flag" gains a '=' because Encode writes one for
  // each pair.
  EXPECT_EQ(q.value.Encode(), "flag=&fullsize=true&k=1&k=2&url=http%3A%2F%2Fh%2Fapp%3Fx%3D1");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
}

TEST(UrlTest, HtmlEscapeReplacesMarkupCharacters) {
  EXPECT_EQ(HtmlEscape(R"(<a href="x?a=1&b='2'">)"), "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;");
  EXPECT_EQ(HtmlEscape("plain ü"), "plain ü");
}

TEST(HeaderTest, NamesAreCaseInsensitiveAndCanonical) {
  Header h;
  h.Add("content-type", "text/plain");
  h.Add("X-MULTI", "1");
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Fields()[0].first, "Content-Type");
  EXPECT_EQ(h.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  h.Set("x-multi", "3");
  EXPECT_EQ(h.Values("X-Multi"), (std::vector<std::string>{"3"}));
  // One field with two tokens: "close" has to be found after the comma and despite its capital.
  h.Add("Connection", "keep-alive, Close");
  EXPECT_TRUE(HeaderHasToken(h, "connection", "close"));
  EXPECT_FALSE(HeaderHasToken(h, "connection", "upgrade"));
  h.Del("X-Multi");
  EXPECT_FALSE(h.Has("x-multi"));
  EXPECT_EQ(CanonicalHeaderKey("x-zentrel-director-error"), "X-Zentrel-Director-Error");
}

}  // namespace
}  // namespace kit::httpserver
