#include "kit/boosturl/parse.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include <boost/url/parse.hpp>

#include "kit/base/format.hpp"

namespace kit::boosturl {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The authority text of text ("//" right after "scheme:"), if it has one.
std::optional<std::string_view> AuthorityText(std::string_view text, size_t* end) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (text.substr(0, colon).find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  if (text.substr(colon + 1, 2) != "//") return std::nullopt;
  size_t start = colon + 3;
  size_t stop = text.find_first_of("/?#", start);
  if (stop == std::string_view::npos) stop = text.size();
  *end = stop;
  return text.substr(start, stop - start);
}

struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// One part of a parsed curl URL, empty when the URL has none.
std::string Part(CURLU* u, CURLUPart part) {
  CurlText t;
  if (curl_url_get(u, part, &t.p, 0) != CURLUE_OK || !t.p) return "";
  return t.p;
}

// Rebuilds text whose authority Boost.URL does not take whole.
Result<boost::urls::url> Rebuild(std::string_view text, std::string_view authority, size_t authorityEnd) {
  auto fail = [&](std::string_view why) { return Errorf("parse %q: %s", text, why); };
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return fail("out of memory");
  std::string whole(text.substr(0, authorityEnd));
  if (curl_url_set(u.get(), CURLUPART_URL, whole.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail("invalid authority");
  }
  std::string user = Part(u.get(), CURLUPART_USER);
  std::string password = Part(u.get(), CURLUPART_PASSWORD);
  std::string host = Part(u.get(), CURLUPART_HOST);
  std::string port = Part(u.get(), CURLUPART_PORT);
  // libcurl rewrites some hosts (numeric IPv4 forms); only the text as written is taken.
  std::string again = user;
  if (!password.empty()) again += ":" + password;
  if (!user.empty() || !password.empty()) again += "@";
  again += host;
  if (!port.empty()) again += ":" + port;
  if (host.empty() || !EqualFold(again, authority)) return fail("ambiguous authority");
  // libcurl takes raw bytes beyond ASCII as a host; a URL's host never has them.
  if (std::any_of(host.begin(), host.end(), [](char c) { return c <= ' ' || c > '~'; })) return fail("invalid host");

  // Boost.URL reads the rest right once the host is one it cannot mistake;
  // the real host goes in afterwards, where it is taken whole.
  std::string stand(text.substr(0, text.find(':')));
  stand += "://";
  if (!user.empty() || !password.empty()) stand += authority.substr(0, authority.rfind('@') + 1);
  stand += "x";
  if (!port.empty()) stand += ":" + port;
  stand += text.substr(authorityEnd);
  auto rest = boost::urls::parse_uri_reference(stand);
  if (!rest) return fail(rest.error().message());
  try {
    boost::urls::url out(*rest);
    out.set_encoded_host(host);
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<boost::urls::url> Parse(std::string_view text, bool absolute) {
  auto parsed = absolute ? boost::urls::parse_uri(text) : boost::urls::parse_uri_reference(text);
  size_t end = 0;
  auto authority = AuthorityText(text, &end);
  if (!authority || (parsed && parsed->encoded_authority() == *authority)) {
    if (!parsed) return Errorf("parse %q: %s", text, parsed.error().message());
    return boost::urls::url(*parsed);
  }
  return Rebuild(text, *authority, end);
}

}  // namespace

Result<boost::urls::url> ParseURLReference(std::string_view text) { return Parse(text, false); }

Result<boost::urls::url> ParseAbsoluteURL(std::string_view text) { return Parse(text, true); }

}  // namespace kit::boosturl
