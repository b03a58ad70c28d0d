/*
 * Keeps a list of print links in one JSON file, with the URL and both tokens of a link protected
 * on disk and in the clear in memory. AddLinks protects copies of the links, encodes them and
 * replaces the file whole; GetLinks reads and decodes it, then unprotects the same three members.
 * A shared mutex guards the path and the file, so reads may overlap while a write or a change of
 * path runs alone. The free functions at the end pass their calls on to one store for the whole
 * process.
 */
#include "usercontextservice/cloudprintlinks/cloudprintlinks.hpp"

#include <fcntl.h>

#include <mutex>

#include "kit/base/io.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/log/log.hpp"
#include "usercontextservice/storeutil/storeutil.hpp"

namespace usercontextservice::cloudprintlinks {

namespace {

using kit::jsonutil::Json;
using kit::jsonutil::ObjectReader;
using kit::jsonutil::OrderedJson;

// Read and write for the owner, read for the group, nothing for others.
constexpr unsigned kFileMode = 0640;

// A failed close is only logged: the caller has read the text by then, so its result still stands.
void closeFile(kit::File& file) {
  if (kit::Error err = file.Close()) {
    kit::log::WithError(err).WithFields("filename", file.Name()).Info("CloudPrintLinks: failed to close file");
  }
}

}  // namespace

std::string Link::GoFormat(const kit::FmtSpec& spec) const {
  return kit::FormatStruct(spec, "cloudprintlinks.Link",
                           {{"URL", URL},
                            {"PrintToken", PrintToken},
                            {"OrgID", OrgID},
                            {"ServerID", ServerID},
                            {"Hostname", Hostname},
                            {"ShareToken", ShareToken}});
}

Link Link::Redacted() const {
  Link out = *this;
  // The query goes because it may carry secrets: "host/print?t=1" becomes "host/print". Without a
  // '?' find gives npos and the URL is kept whole.
  out.URL = URL.substr(0, URL.find('?'));
  out.PrintToken.clear();
  out.ShareToken.clear();
  return out;
}

OrderedJson ToJSON(const Link& l) {
  // An ordered object writes its members in the order they are set here, so moving a line changes
  // the file's text.
  OrderedJson j = OrderedJson::object();
  j["url"] = l.URL;
  j["printToken"] = l.PrintToken;
  j["orgID"] = l.OrgID;
  j["serverID"] = l.ServerID;
  j["hostname"] = l.Hostname;
  j["shareToken"] = l.ShareToken;
  return j;
}

// The member names must match those in ToJSON, or a saved link does not read back. The chain
// reports its outcome once, through Err.
kit::Error FromJSON(const Json& j, Link& out) {
  return ObjectReader(j, "Link")
      .Read("url", out.URL)
      .Read("printToken", out.PrintToken)
      .Read("orgID", out.OrgID)
      .Read("serverID", out.ServerID)
      .Read("hostname", out.Hostname)
      .Read("shareToken", out.ShareToken)
      .Err();
}

Store::Store(std::string path, std::shared_ptr<dataprotection::Protector> protector)
    : protector_(std::move(protector)), path_(std::move(path)) {}

void Store::SetFilePath(std::string path) {
  std::unique_lock lock(mu_);
  path_ = std::move(path);
}

std::string Store::Path() const {
  std::shared_lock lock(mu_);
  return path_;
}

kit::Result<std::vector<Link>> Store::GetLinks() {
  std::shared_lock lock(mu_);
  // No file yet means no links, not an error.
  if (!storeutil::FileExists(path_)) return std::vector<Link>{};
  auto file = kit::File::Open(path_, O_RDONLY | O_CLOEXEC);
  if (file.err) return kit::Errorf("failed to open destination file %s, error: %w", path_, file.err);
  auto text = kit::ReadAll(*file.value);
  closeFile(*file.value);
  std::vector<Link> links;
  // A failed read skips the decoding and is reported below with the same message as a failed
  // decode.
  kit::Error err = text.err;
  if (!err) {
    auto value = storeutil::DecodeFirst(text.value);
    err = value.err ? value.err : kit::jsonutil::Decode(value.value, links);
  }
  if (err) return kit::Errorf("failed to decode links file %s, error: %w", path_, err);
  // The counterpart of the loop in AddLinks: a member protected there must also be listed here, or
  // callers get its stored form.
  for (auto& l : links) {
    l.URL = dataprotection::UnprotectText(*protector_, l.URL);
    l.PrintToken = dataprotection::UnprotectText(*protector_, l.PrintToken);
    l.ShareToken = dataprotection::UnprotectText(*protector_, l.ShareToken);
  }
  return links;
}

kit::Error Store::AddLinks(const std::optional<std::vector<Link>>& links) {
  // An absent list is refused before anything is touched. An empty one is valid and leaves a file
  // holding an empty array.
  if (!links) return kit::Error::New("receivedLinks cannot be nil");
  std::unique_lock lock(mu_);
  OrderedJson list = OrderedJson::array();
  // Each link is taken by value, so protecting it does not change the caller's list.
  for (Link l : *links) {
    for (std::string* secret : {&l.URL, &l.PrintToken, &l.ShareToken}) {
      // An empty member stays empty in the file instead of becoming a protected empty text.
      if (secret->empty()) continue;
      auto value = dataprotection::ProtectText(*protector_, *secret);
      // Returning here comes before the file is touched, so one link that cannot be protected
      // leaves the earlier list in place.
      if (value.err) return kit::Errorf("failed to encode links to file %s, error: %w", FileName, value.err);
      *secret = std::move(value.value);
    }
    list.push_back(ToJSON(l));
  }
  // The new list takes the place of the old one; links already in the file are not merged in.
  if (kit::Error err = storeutil::ReplaceFile(path_, storeutil::EncodeLine(list), kFileMode)) {
    return kit::Errorf("failed to open destination file %s, error: %w", path_, err);
  }
  return {};
}

Store& DefaultStore() {
  static Store* store = new Store();  // never destroyed: request tasks may still use it at exit
  return *store;
}

void SetFilePath(std::string path) { DefaultStore().SetFilePath(std::move(path)); }
kit::Result<std::vector<Link>> GetLinks() { return DefaultStore().GetLinks(); }
kit::Error AddLinks(const std::optional<std::vector<Link>>& links) { return DefaultStore().AddLinks(links); }

}  // namespace usercontextservice::cloudprintlinks
