// The maker's cloud as the client reaches it: the default signalling host, the
// domain suffixes that a link's host must end with, and the transport of
// signalling requests. One process-wide record; tests replace it for a while.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/httputils/http.hpp"

namespace cloud::restclient {

struct CloudSettings {
  // The signalling host used when a link names none.
  std::string DefaultHost = "signal.cloud.nimbraprint.com";
  // A link's host name must end with one of these (each begins with a dot).
  std::vector<std::string> DomainSuffixes = {".nimbraprint.com", ".zentrel.cloud"};
  // Carries every signalling request; empty: the kit's default transport.
  std::shared_ptr<kit::httputils::RoundTripper> Transport;
};

// A copy of the record in force.
CloudSettings Settings();
void SetSettings(CloudSettings settings);

// True when hostname ends with one of the domain suffixes in force (exact,
// case-sensitive comparison; a host equal to a suffix without its dot does not count).
bool InCloudDomains(std::string_view hostname);

// Puts settings in force for its lifetime and the previous record back after.
class ScopedSettings {
 public:
  explicit ScopedSettings(CloudSettings settings);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  CloudSettings previous_;
};

}  // namespace cloud::restclient
