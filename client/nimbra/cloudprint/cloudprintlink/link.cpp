/*
 * Turns the text of a cloud print link into a checked record and keeps such records for the
 * process. ParseLink checks the host first and then the token, whose claims supply the
 * organisation and server IDs. Two in-memory maps hold the results: one leads from a printer name
 * to a link URL, the other from that URL to the full record. Each map has its own reader-writer
 * lock and returns copies, so a changed record must be stored again to take effect.
 */
#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"

#include <mutex>
#include <set>

#include <boost/url/parse.hpp>

#include "cloud/restclient/settings.hpp"
#include "kit/base/format.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/jwt/jwt.hpp"
#include "kit/log/log.hpp"

namespace client::nimbra::cloudprint::cloudprintlink {

using kit::jsonutil::Json;
using kit::jsonutil::ObjectReader;
using kit::jsonutil::OrderedJson;

namespace {

struct shareToken {
  std::string tokenStr;
  std::string orgID;
  std::string serverID;
};

// A missing claim and one that is not text both give an empty string, so the IDs are optional and
// do not make a token invalid.
std::string textClaim(const Json& claims, const char* key) {
  auto v = claims.find(key);
  if (v == claims.end() || !v->is_string()) return "";
  return v->get<std::string>();
}

// Reads the token without verifying its signature, so the claims are just what the token says
// about itself. The subject must match exactly, while "org" and "srv" may be absent.
kit::Result<shareToken> parseToken(std::string_view token) {
  auto jwt = kit::jwt::DecodeUnverified(token);
  if (jwt.err) return kit::Errorf("JWT parse error: %s", jwt.err.Text());
  const std::string& alg = jwt.value.header["alg"].get_ref<const std::string&>();
  if (alg == "none") return kit::Errorf("token signed by disallowed algorithm: %s", alg);
  auto sub = jwt.value.claims.find("sub");
  if (sub == jwt.value.claims.end() || !sub->is_string()) return kit::Error::New("failed to get subject from token");
  if (sub->get_ref<const std::string&>() != "tokenCreation") {
    return kit::Errorf("unexpected token subject: %s", sub->get_ref<const std::string&>());
  }
  return shareToken{std::string(token), textClaim(jwt.value.claims, "org"), textClaim(jwt.value.claims, "srv")};
}

}  // namespace

std::string Link::String() const {
  return kit::Sprintf("Hostname: %s, OrgID, %s, ServerID: %s", Hostname, OrgID, ServerID);
}

std::vector<std::string> Links::ServerIDs() const {
  std::vector<std::string> ids;
  ids.reserve(size());
  for (const auto& l : *this) ids.push_back(l.ServerID);
  return ids;
}

// Leaves this list as it is and returns a copy. On a duplicate URL the existing entry wins: a link
// that differs only in a newer PrintToken is dropped, not merged.
Links Links::Append(const Link& link) const {
  Links out = *this;
  for (const auto& l : *this) {
    if (l.URL == link.URL) return out;
  }
  out.push_back(link);
  return out;
}

// Includes both tokens, unlike String(), so the output must not be logged.
OrderedJson ToJSON(const Link& l) {
  OrderedJson j = OrderedJson::object();
  j["URL"] = l.URL;
  j["Hostname"] = l.Hostname;
  j["ShareToken"] = l.ShareToken;
  j["PrintToken"] = l.PrintToken;
  j["OrgID"] = l.OrgID;
  j["ServerID"] = l.ServerID;
  return j;
}

OrderedJson ToJSON(const Links& l) { return kit::jsonutil::ToJSONList<Link>(l); }

kit::Error FromJSON(const Json& j, Link& out) {
  return ObjectReader(j, "Link")
      .Read("URL", out.URL)
      .Read("Hostname", out.Hostname)
      .Read("ShareToken", out.ShareToken)
      .Read("PrintToken", out.PrintToken)
      .Read("OrgID", out.OrgID)
      .Read("ServerID", out.ServerID)
      .Err();
}

kit::Error FromJSON(const Json& j, Links& out) {
  // Decoded into a separate list first, so out keeps its old content when decoding fails.
  std::vector<Link> items;
  if (kit::Error err = kit::jsonutil::Decode(j, items)) return err;
  out.assign(items.begin(), items.end());
  return {};
}

// Each check ends the parse with its own error, and the host is checked before the token is looked
// at. The scheme is not checked.
kit::Result<Link> ParseLink(std::string_view text) {
  // Relative references are accepted as well, so text without a host gets past this step and meets
  // the domain check with an empty host name.
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return kit::Errorf("invalid Cloud Print link: %w", kit::Error::New(u.error().message()));
  // The host name becomes the address of signalling requests: an escaped
  // byte could smuggle a delimiter into it, so none is accepted.
  if (u->encoded_host().find('%') != boost::urls::pct_string_view::npos) {
    return kit::Errorf("invalid Cloud Print link: %w", kit::Error::New("invalid escape in host name"));
  }
  // As no escapes are left at this point, the encoded form is the plain host name.
  std::string hostname(u->encoded_host_address());
  if (!cloud::restclient::InCloudDomains(hostname)) return kit::Errorf("unexpected link domain: %s", hostname);

  std::string token;
  // Boost 1.81 reads past the end iterating the params of an empty query
  // before a fragment ("…?#…"); an empty query has no token anyway.
  if (!u->encoded_query().empty()) {
    for (auto p : u->params()) {
      if (p.key == "token") {
        if (p.has_value) token = p.value;
        // Stops at the first "token" even when it has no value: "?token&token=abc" leaves token
        // empty and ends in the missing token error.
        break;
      }
    }
  }
  if (token.empty()) return kit::Error::New("missing Cloud Print token in link");
  auto parsed = parseToken(token);
  if (parsed.err) return kit::Errorf("unable to parse link token: %w", parsed.err);
  // Keeps the link's text exactly as given, because the maps compare URLs as plain strings; a
  // normalised URL would not be found by the caller's original one.
  return Link{std::string(u->buffer()), hostname, parsed.value.tokenStr, "", parsed.value.orgID, parsed.value.serverID};
}

void PrinterLinkMap::StoreForPrinter(const std::string& printerName, const std::string& linkURL) {
  std::unique_lock lock(mu_);
  auto it = links_.find(printerName);
  // An unchanged entry returns before the log line, so storing the same link repeatedly stays
  // silent. The exclusive lock spans the comparison and the write, so no other thread can change
  // the entry in between.
  if (it != links_.end() && it->second == linkURL) return;
  links_[printerName] = linkURL;
  // The line gives the printer's name but not the link, whose URL contains the share token.
  kit::log::WithFields("printerName", printerName, "total", links_.size()).Debug("PrinterLinkMap: updated link map");
}

std::optional<std::string> PrinterLinkMap::GetForPrinter(const std::string& printerName) const {
  std::shared_lock lock(mu_);
  auto it = links_.find(printerName);
  bool ok = it != links_.end();
  kit::log::WithFields("printerName", printerName, "ok", ok).Debug("PrinterLinkMap: retrieved printer link");
  if (!ok) return std::nullopt;
  return it->second;
}

std::vector<std::string> PrinterLinkMap::PrinterNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(links_.size());
  for (const auto& [name, link] : links_) names.push_back(name);
  return names;
}

std::vector<std::string> PrinterLinkMap::PrinterLinks() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> urls;
  std::set<std::string> taken;
  for (const auto& [name, link] : links_) {
    // insert reports true just the first time a link is seen: printers A, B and C with links x, y
    // and x give x, y.
    if (taken.insert(link).second) urls.push_back(link);
  }
  return urls;
}

void ServerLinkMap::StoreServerLink(const Link& link) {
  std::unique_lock lock(mu_);
  // Replaces the whole record, print token included, so storing a freshly parsed link over an
  // existing one would lose its print token. NewClient parses only when the look-up finds nothing.
  links_[link.URL] = link;
}

std::optional<Link> ServerLinkMap::GetServerLink(const std::string& linkURL) const {
  std::shared_lock lock(mu_);
  auto it = links_.find(linkURL);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

PrinterLinkMap& DefaultPrinterLinkMap() {
  // Built at the first call, which C++ makes thread-safe, so it can be used during the start-up of
  // other static objects; the server link map below works the same way.
  static PrinterLinkMap map;
  return map;
}

ServerLinkMap& DefaultServerLinkMap() {
  static ServerLinkMap map;
  return map;
}

void StoreForPrinter(const std::string& printerName, const std::string& linkURL) {
  DefaultPrinterLinkMap().StoreForPrinter(printerName, linkURL);
}

std::optional<std::string> GetForPrinter(const std::string& printerName) {
  return DefaultPrinterLinkMap().GetForPrinter(printerName);
}

std::vector<std::string> PrinterNames() { return DefaultPrinterLinkMap().PrinterNames(); }
std::vector<std::string> PrinterLinks() { return DefaultPrinterLinkMap().PrinterLinks(); }
void StoreServerLink(const Link& link) { DefaultServerLinkMap().StoreServerLink(link); }
std::optional<Link> GetServerLink(const std::string& linkURL) { return DefaultServerLinkMap().GetServerLink(linkURL); }

}  // namespace client::nimbra::cloudprint::cloudprintlink
