/*
 * Takes a printer's URL apart, switches a job between ways to sign in, checks and describes the
 * job, and turns its data into JSON and back. The setters clear credentials they replace, and the
 * Has methods judge by which fields are filled. ToJSON and FromJSON come in pairs that must use
 * the same keys; the job's details nest the parameters, which nest the credentials.
 */
#include "client/api/nimbra/jobparams.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "kit/base/format.hpp"
#include "kit/boosturl/parse.hpp"
#include "kit/jsonutil/jsonutil.hpp"

namespace client::api::nimbra {

using kit::jsonutil::Json;
using kit::jsonutil::ObjectReader;
using kit::jsonutil::OrderedJson;

namespace {

// AuthorizedToken is a reserved value that counts as no token, just as an empty string does; job
// parameters and responses share this rule.
bool IsToken(std::string_view token) { return !token.empty() && token != AuthorizedToken; }

}  // namespace

// Takes what follows the first "/printers/" in the path, up to a second one if there is one:
// "/printers/a/printers/b" has start 10 and next 11 and gives "a". A URL that does not parse, or a
// path without the separator, gives an empty name. Nothing else ends the name, so
// "/printers/a/jobs" gives "a/jobs".
std::string JobParams::PrinterNameOnly() const {
  auto parsed = kit::boosturl::ParseURLReference(PrinterName);
  if (parsed.err) return "";
  std::string path = parsed.value.path();
  constexpr std::string_view sep = "/printers/";
  size_t first = path.find(sep);
  if (first == std::string::npos) return "";
  size_t start = first + sep.size();
  size_t next = path.find(sep, start);
  return path.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

// Keeps only the scheme and the host with its port; path, query and any user part are dropped. A
// reference with neither gives an empty string, while nullopt means that it did not parse.
std::optional<std::string> JobParams::ServerURL() const {
  auto parsed = kit::boosturl::ParseURLReference(PrinterName);
  if (parsed.err) return std::nullopt;
  std::string out;
  if (parsed.value.has_scheme()) out += std::string(parsed.value.scheme()) + ":";
  if (!parsed.value.encoded_host_and_port().empty()) out += "//" + std::string(parsed.value.encoded_host_and_port());
  return out;
}

void JobParams::SetUsernamePassword(std::string user, std::string password) {
  Credentials.Username = std::move(user);
  Credentials.Password = std::move(password);
  // A remembered token left here would still make String report "token", which it tests first.
  RememberedToken.clear();
}

bool JobParams::HasUsernamePassword() const { return !Credentials.Username.empty() && !Credentials.Password.empty(); }

void JobParams::SetRememberedToken(std::string token) {
  Credentials.Username.clear();
  Credentials.Password.clear();
  RememberedToken = std::move(token);
}

bool JobParams::HasRememberedToken() const { return IsToken(RememberedToken); }

// A token without its user ID does not count, nor the reverse; the provider is not looked at here.
bool JobParams::HasSignInToken() const { return !Credentials.Token.empty() && !Credentials.UserID.empty(); }

void JobParams::SetSignInToken(std::string provider, std::string userID, std::string token) {
  Credentials.Username.clear();
  Credentials.Password.clear();
  RememberedToken.clear();
  Credentials.Provider = std::move(provider);
  Credentials.UserID = std::move(userID);
  Credentials.Token = std::move(token);
}

bool JobParams::IsSignInWithGoogle() const { return HasSignInToken() && Credentials.Provider == ProviderGoogle; }

bool JobParams::IsSignInWithMicrosoft() const { return HasSignInToken() && Credentials.Provider == ProviderMicrosoft; }

kit::Error JobParams::Validate() const {
  if (ID.empty()) return kit::Error::New("missing job ID");
  if (PrinterName.empty()) return kit::Error::New("missing printer name");
  return {};
}

// Names the kind of authentication, not the username, password or token fields. Color is printed
// even when empty, the other settings only when set: "STANDARD_COLOR" with Copies "2" gives
// "Color=STANDARD_COLOR, Copies=2".
std::string JobParams::String() const {
  const char* auth = HasRememberedToken() ? "token" : HasUsernamePassword() ? "username-password" : "none";
  std::string meta = "Color=" + Color;
  if (!Duplex.empty()) meta += ", Duplex=" + Duplex;
  if (!Copies.empty()) meta += ", Copies=" + Copies;
  if (!MediaSize.empty()) meta += ", MediaSize=" + MediaSize;
  // The two measures go together: one without the other is left out.
  if (!MediaHeightMicrons.empty() && !MediaWidthMicrons.empty()) {
    meta += ", MediaHeightMicrons=" + MediaHeightMicrons + ", MediaWidthMicrons=" + MediaWidthMicrons;
  }
  return kit::Sprintf("JobParams{ID=%s, Printer=%s, Document=%s, Authentication=%s, Metadata={%s}}", ID, PrinterName,
                      DocumentName, auth, meta);
}

bool JobResponse::HasToken() const { return IsToken(RememberedToken); }

std::string JobResponse::Token() const { return HasToken() ? RememberedToken : ""; }

// Empty fields are written too, so the keys are the same whatever the way to sign in.
OrderedJson ToJSON(const Credentials& c) {
  OrderedJson j = OrderedJson::object();
  j["username"] = c.Username;
  j["password"] = c.Password;
  j["provider"] = c.Provider;
  j["userID"] = c.UserID;
  j["token"] = c.Token;
  return j;
}

OrderedJson ToJSON(const JobParams& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.ID;
  j["printerName"] = p.PrinterName;
  j["documentName"] = p.DocumentName;
  j["duplex"] = p.Duplex;
  j["color"] = p.Color;
  j["copies"] = p.Copies;
  j["mediaSize"] = p.MediaSize;
  j["mediaHeightMicrons"] = p.MediaHeightMicrons;
  j["mediaWidthMicrons"] = p.MediaWidthMicrons;
  j["pageRange"] = p.PageRange;
  j["contentType"] = p.ContentType;
  j["credentials"] = ToJSON(p.Credentials);
  j["remember"] = p.Remember;
  j["rememberedToken"] = p.RememberedToken;
  return j;
}

OrderedJson ToJSON(const JobDetails& d) {
  OrderedJson j = OrderedJson::object();
  j["clientVersion"] = d.ClientVersion;
  j["printToken"] = d.PrintToken;
  j["params"] = ToJSON(d.Params);
  j["fileSize"] = d.FileSize;
  return j;
}

// The reads are chained and the outcome is asked for once, at the end; check it before using out.
kit::Error FromJSON(const Json& j, Credentials& out) {
  return ObjectReader(j, "Credentials")
      .Read("username", out.Username)
      .Read("password", out.Password)
      .Read("provider", out.Provider)
      .Read("userID", out.UserID)
      .Read("token", out.Token)
      .Err();
}

kit::Error FromJSON(const Json& j, JobParams& out) {
  return ObjectReader(j, "JobParams")
      .Read("id", out.ID)
      .Read("printerName", out.PrinterName)
      .Read("documentName", out.DocumentName)
      .Read("duplex", out.Duplex)
      .Read("color", out.Color)
      .Read("copies", out.Copies)
      .Read("mediaSize", out.MediaSize)
      .Read("mediaHeightMicrons", out.MediaHeightMicrons)
      .Read("mediaWidthMicrons", out.MediaWidthMicrons)
      .Read("pageRange", out.PageRange)
      .Read("contentType", out.ContentType)
      .Read("credentials", out.Credentials)
      .Read("remember", out.Remember)
      .Read("rememberedToken", out.RememberedToken)
      .Err();
}

kit::Error FromJSON(const Json& j, JobDetails& out) {
  return ObjectReader(j, "JobDetails")
      .Read("clientVersion", out.ClientVersion)
      .Read("printToken", out.PrintToken)
      .Read("params", out.Params)
      .Read("fileSize", out.FileSize)
      .Err();
}

}  // namespace client::api::nimbra
