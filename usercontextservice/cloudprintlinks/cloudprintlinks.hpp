// The cloud print link store: the links the client service has received, in
// "cloudprintlinks.json", their addresses and tokens in protected form.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/jsonutil/jsonfwd.hpp"
#include "usercontextservice/dataprotection/dataprotection.hpp"

namespace usercontextservice::cloudprintlinks {

inline constexpr std::string_view FileName = "cloudprintlinks.json";

struct Link {
  std::string URL;
  std::string PrintToken;
  std::string OrgID;
  std::string ServerID;
  std::string Hostname;
  std::string ShareToken;

  // Go's default form "{url printToken orgID serverID hostname shareToken}"; %+v with field names.
  std::string GoFormat(const kit::FmtSpec& spec) const;
  // A copy fit for log lines: the tokens empty, the URL without everything from its first "?".
  Link Redacted() const;
  bool operator==(const Link&) const = default;
};

// "url", "printToken", "orgID", "serverID", "hostname", "shareToken".
kit::jsonutil::OrderedJson ToJSON(const Link& l);
// Keys matched without regard to case (so the client service's "URL",
// "PrintToken", ... are read too); other keys are ignored.
kit::Error FromJSON(const kit::jsonutil::Json& j, Link& out);

// Reads share the lock, writes take it alone. Nothing is cached.
class Store {
 public:
  explicit Store(std::string path = "",
                 std::shared_ptr<dataprotection::Protector> protector = dataprotection::Default());

  void SetFilePath(std::string path);
  // No file: an empty list. A file that cannot be opened or decoded: an error.
  kit::Result<std::vector<Link>> GetLinks();
  // Replaces the file (mode 0640) with exactly the list; an absent list is an error.
  kit::Error AddLinks(const std::optional<std::vector<Link>>& links);
  std::string Path() const;

 private:
  const std::shared_ptr<dataprotection::Protector> protector_;
  mutable std::shared_mutex mu_;
  std::string path_;
};

// The process-wide store and its operations; start-up sets its file.
Store& DefaultStore();
void SetFilePath(std::string path);
kit::Result<std::vector<Link>> GetLinks();
kit::Error AddLinks(const std::optional<std::vector<Link>>& links);

}  // namespace usercontextservice::cloudprintlinks
