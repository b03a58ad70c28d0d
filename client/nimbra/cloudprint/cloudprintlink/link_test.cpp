/*
 * Checks how Cloud Print links are parsed, written as JSON, collected in lists and kept in maps.
 * Tokens built here are put into link URLs, and ParseLink must turn each into a filled Link or
 * give an error with the expected opening text. The parsing and map tests also capture the log,
 * because what is logged, and that no link appears there, is part of the behaviour under test. The
 * last test writes to the process-wide maps and expects to find only its own printers there.
 */
#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "kit/jsonutil/jsonutil.hpp"
#include "kit/jwt/jwt.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace client::nimbra::cloudprint::cloudprintlink {
namespace {

// Joins the encoded header, the encoded claims and a fixed third segment with dots. That segment
// is the same whatever the claims are, so the tests built on it exercise decoding and claim
// checks, not signature verification.
std::string Token(std::string_view claims, std::string_view header = R"({"alg":"HS256","typ":"JWT"})") {
  return kit::jwt::EncodeBase64URL(header) + "." + kit::jwt::EncodeBase64URL(claims) + ".c2lnbmF0dXJl";
}

// Used by valid and refused links alike: since this token is accepted in ValidLinks, a refusal
// that carries it must come from the rest of the link.
const std::string kShare = Token(R"({"sub":"tokenCreation","org":"org-1","srv":"srv-1"})");

TEST(Link, WrittenUnderFieldNamesReadInAnyCase) {
  // The second link has only a URL and a ServerID. Its stored form below omits the other keys, so
  // the comparison also shows that absent keys read as empty strings.
  Links links{{"nimbraprint://a", "cloud.example", "share", "print", "org", "srv1"}, {"u2", "", "", "", "", "srv2"}};
  EXPECT_EQ(kit::jsonutil::Dump(ToJSON(links[0])),
            R"({"URL":"nimbraprint://a","Hostname":"cloud.example","ShareToken":"share","PrintToken":"print",)"
            R"("OrgID":"org","ServerID":"srv1"})");
  EXPECT_EQ(links.ServerIDs(), (std::vector<std::string>{"srv1", "srv2"}));
  // The text form leaves out the URL and both tokens.
  EXPECT_EQ(links[0].String(), "Hostname: cloud.example, OrgID, org, ServerID: srv1");

  Links stored;
  ASSERT_FALSE(kit::jsonutil::Unmarshal(
      R"([{"url":"nimbraprint://a","hostname":"cloud.example","shareToken":"share","printToken":"print",)"
      R"("orgID":"org","serverID":"srv1"},{"URL":"u2","ServerId":"srv2"}])",
      stored));
  EXPECT_EQ(stored, links);
  // A number where a string is expected is an error; it is not converted.
  EXPECT_TRUE(kit::jsonutil::Unmarshal(R"([{"url":1}])", stored));
}

TEST(Links, AppendKeepsOneLinkPerExactURL) {
  Links links{{"https://a.nimbraprint.com/l?token=x", "", "", "", "", "1"}};
  // Only the URL decides. The existing link stays as it was, and the new ServerID "other" is
  // dropped.
  Links same = links.Append({"https://a.nimbraprint.com/l?token=x", "", "", "", "", "other"});
  EXPECT_EQ(same, links);
  // The host differs only in the case of one letter, which is enough for a second entry: URLs are
  // compared as text, not normalised.
  Links more = links.Append({"https://A.nimbraprint.com/l?token=x", "", "", "", "", "2"});
  EXPECT_EQ(more.ServerIDs(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(links.size(), 1u);  // unchanged
  EXPECT_EQ(Links{}.ServerIDs(), std::vector<std::string>{});
}

// The port case has ":8443", which stays in the URL but not in Hostname, and two token parameters,
// of which the first counts. The last case shows that an org that is a number and a missing srv
// both give empty fields, not an error.
TEST(ParseLink, ValidLinks) {
  struct Case {
    std::string name, text, hostname, org, srv;
  } cases[] = {
      {"plain", "https://print.nimbraprint.com/link?token=" + kShare, "print.nimbraprint.com", "org-1", "srv-1"},
      {"port kept in URL only", "https://print.zentrel.cloud:8443/l?x=1&token=" + kShare + "&token=second",
       "print.zentrel.cloud", "org-1", "srv-1"},
      {"any other algorithm, claims not text",
       "nimbraprint://x.nimbraprint.com/?token=" + Token(R"({"sub":"tokenCreation","org":5})", R"({"alg":"ES512"})"),
       "x.nimbraprint.com", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the check for an empty log at the end of the loop covers this
    // case alone.
    testing_logcapture::LogCapture logs;
    auto got = ParseLink(c.text);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value.URL, c.text);
    EXPECT_EQ(got.value.Hostname, c.hostname);
    EXPECT_EQ(got.value.OrgID, c.org);
    EXPECT_EQ(got.value.ServerID, c.srv);
    // The 6 steps over "token=". Cutting to the length of the result leaves out what follows the
    // first token, such as "&token=second" in the port case.
    EXPECT_EQ(got.value.ShareToken, c.text.substr(c.text.find("token=") + 6, got.value.ShareToken.size()));
    // Parsing fills in the share token only; a print token has to be added later, as the
    // ServerLinkMap test does.
    EXPECT_TRUE(got.value.PrintToken.empty());
    EXPECT_TRUE(logs.Lines().empty());
  }
}

// The cases follow a link inwards: URL syntax, domain, presence of a token, then the token's form,
// algorithm and subject. The domain must match as a suffix, with its leading dot and in lower
// case.
TEST(ParseLink, Refusals) {
  // Ends in "token=", so that a case appends just its token; used alone, it is the empty token
  // case.
  const std::string host = "https://print.nimbraprint.com/l?token=";
  struct Case {
    std::string name, text, err;
  } cases[] = {
      {"not a URL", "https://print.nimbraprint.com/a b", "invalid Cloud Print link: "},
      {"escaped host", "https://print%2fx.nimbraprint.com/?token=" + kShare,
       "invalid Cloud Print link: invalid escape in host name"},
      {"suffix in the middle", "https://print.nimbraprint.com.evil.example/?token=" + kShare,
       "unexpected link domain: print.nimbraprint.com.evil.example"},
      {"domain without its dot", "https://nimbraprint.com/?token=" + kShare, "unexpected link domain: nimbraprint.com"},
      {"case differs", "https://print.NimbraPrint.com/?token=" + kShare,
       "unexpected link domain: print.NimbraPrint.com"},
      {"no host", "/l?token=" + kShare, "unexpected link domain: "},
      {"no token", "https://print.nimbraprint.com/l", "missing Cloud Print token in link"},
      {"empty token", host, "missing Cloud Print token in link"},
      // The token in the fragment is not the link's; the empty query once read past the text.
      {"empty query before a fragment", "https://print.nimbraprint.com/p?#token=" + kShare,
       "missing Cloud Print token in link"},
      {"empty first token", "https://print.nimbraprint.com/l?token=&token=" + kShare,
       "missing Cloud Print token in link"},
      {"not a JWT", host + "abc",
       "unable to parse link token: JWT parse error: token contains an invalid number of segments"},
      {"bad claims", host + kit::jwt::EncodeBase64URL(R"({"alg":"HS256"})") + ".e30x.sig",
       "unable to parse link token: JWT parse error: could not JSON decode claim"},
      // An escaped byte in the signature would be stored and sent on as a non-ASCII token.
      {"escaped byte in the signature", host + Token(R"({"sub":"tokenCreation"})") + "%c2ln",
       "unable to parse link token: JWT parse error: could not base64 decode signature"},
      {"algorithm none", host + Token(R"({"sub":"tokenCreation"})", R"({"alg":"none"})"),
       "unable to parse link token: token signed by disallowed algorithm: none"},
      {"subject a number", host + Token(R"({"sub":7})"),
       "unable to parse link token: failed to get subject from token"},
      {"no subject", host + Token(R"({"org":"o"})"), "unable to parse link token: failed to get subject from token"},
      {"other subject", host + Token(R"({"sub":"printToken"})"),
       "unable to parse link token: unexpected token subject: printToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseLink(c.text);
    ASSERT_TRUE(got.err);
    // Only the start is compared. The "not a URL" case stops after the colon, so the wording of
    // the cause may vary there; the full text is printed on a mismatch.
    EXPECT_EQ(got.err.Text().substr(0, c.err.size()), c.err) << got.err.Text();
    // A refusal gives back an empty Link, even when it comes as late as the subject check, after
    // the host was accepted.
    EXPECT_EQ(got.value, Link{});
  }
  // The cause stays reachable for callers that unwrap.
  auto sub = ParseLink(host + Token(R"({"sub":"x"})"));
  // Innermost leaves out the "unable to parse link token: " context that the outer error adds.
  EXPECT_EQ(sub.err.Innermost().Text(), "unexpected token subject: x");
}

TEST(PrinterLinkMap, StoresLooksUpAndLists) {
  testing_logcapture::LogCapture logs;
  PrinterLinkMap map;
  // This miss writes the first of the log lines examined below.
  EXPECT_FALSE(map.GetForPrinter("Office").has_value());
  map.StoreForPrinter("Office", "nimbraprint://a");
  map.StoreForPrinter("Office", "nimbraprint://a");
  map.StoreForPrinter("Office", "nimbraprint://b");
  map.StoreForPrinter("Lab", "nimbraprint://b");
  map.StoreForPrinter("Hall", "nimbraprint://c");
  EXPECT_EQ(map.GetForPrinter("Office"), "nimbraprint://b");

  EXPECT_EQ(logs.Count("PrinterLinkMap: updated link map"), 4u);  // the repeat is not logged
  auto lines = logs.Lines();
  // The miss, the four stores that changed something and the last look-up make six. The two
  // listing calls come after this snapshot.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].message, "PrinterLinkMap: retrieved printer link");
  EXPECT_EQ(lines[0].Field("printerName"), "Office");
  EXPECT_EQ(lines[0].Field("ok"), "false");
  EXPECT_EQ(lines[1].Field("total"), "1");
  EXPECT_EQ(lines[4].Field("printerName"), "Hall");
  // The total counts printers, not stores: the fourth logged store brings it to 3, because Office
  // was stored twice with different links.
  EXPECT_EQ(lines[4].Field("total"), "3");
  EXPECT_EQ(lines[5].Field("ok"), "true");
  // Links can carry tokens, so no part of the log may contain one.
  EXPECT_EQ(logs.AllText().find("nimbraprint://"), std::string::npos);

  auto names = map.PrinterNames();
  // Sorted so that the check does not depend on the order in which the map lists its entries.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Hall", "Lab", "Office"}));
  auto urls = map.PrinterLinks();
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"nimbraprint://b", "nimbraprint://c"}));
}

TEST(ServerLinkMap, KeepsWholeRecordsByURL) {
  testing_logcapture::LogCapture logs;
  ServerLinkMap map;
  EXPECT_FALSE(map.GetServerLink("u"));
  Link l{"u", "h", "share", "", "o", "s"};
  map.StoreServerLink(l);
  auto copy = map.GetServerLink("u");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, l);
  l.PrintToken = "print";
  // Storing under a URL already present replaces the record, which is how a print token gets added
  // to a known link.
  map.StoreServerLink(l);
  EXPECT_EQ(map.GetServerLink("u")->PrintToken, "print");
  // Unlike PrinterLinkMap, this map logs nothing, not even for the miss at the start.
  EXPECT_TRUE(logs.Lines().empty());

  // The process-wide maps behave alike.
  StoreServerLink(l);
  EXPECT_EQ(GetServerLink("u"), l);
  StoreForPrinter("P", "u");
  EXPECT_EQ(GetForPrinter("P"), "u");
  // An exact list, so it holds only if no other test in the same process has stored a printer
  // before.
  EXPECT_EQ(PrinterNames(), std::vector<std::string>{"P"});
  EXPECT_EQ(PrinterLinks(), std::vector<std::string>{"u"});
}

}  // namespace
}  // namespace client::nimbra::cloudprint::cloudprintlink
