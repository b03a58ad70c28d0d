// The keys that print servers whose certificate is not verified present.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kit/tlsutils/tlsutils.hpp"

namespace client::localprint {

using KeyDigest = std::array<uint8_t, 32>;

// A server whose certificate does not verify is used with the certificate it
// presents, whatever its key: such a server renews its own certificate, often
// with a new key, and nothing tells that renewal from another party at its
// address. The last key each server presented is remembered for the life of
// the object only so that a change is logged, with both keys, never refused.
// Safe for use from many tasks.
class PresentedKeys : public std::enable_shared_from_this<PresentedKeys> {
 public:
  // The key of a server: scheme, lower-case host and port (the scheme's
  // default when absent), so that spellings of one address share a record.
  static std::string ServerKey(std::string_view baseURL);

  // Sees every handshake with the server (serverURL as the client was made
  // for), and accepts each. The observer keeps the record alive (make it with make_shared).
  kit::tlsutils::VerifyPeerFunc ObserverFor(std::string serverURL);
  // The key the server presented last, when it presented one.
  std::optional<KeyDigest> Get(const std::string& serverKey) const;
  // True the first time it is called for a server, so that the warning that its
  // certificate is not verified is logged once.
  bool FirstNotice(const std::string& serverKey);

 private:
  void Seen(const std::string& serverURL, const std::string& serverKey, const kit::tlsutils::PeerCertificate& cert);

  mutable std::mutex mu_;
  std::map<std::string, KeyDigest> keys_;
  std::set<std::string> noticed_;
};

}  // namespace client::localprint
