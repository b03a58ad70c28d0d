// Certificate pins for print servers whose certificate chain is not verified.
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

using Pin = std::array<uint8_t, 32>;

// Trust on first use: the first certificate that a server presents while its
// chain is not verified is pinned by the SHA-256 of its public key, and for the
// life of the object any other key is refused before a request goes out, so
// that a second party cannot step in later. Safe for use from many tasks.
class CertificatePins : public std::enable_shared_from_this<CertificatePins> {
 public:
  // The key of a server: scheme, lower-case host and port (the scheme's
  // default when absent), so that spellings of one address share a pin.
  static std::string ServerKey(std::string_view baseURL);

  // Checks every handshake with the server against its pin, pinning the first
  // key seen. The verifier keeps the pins alive (make them with make_shared).
  kit::tlsutils::VerifyPeerFunc VerifierFor(std::string serverKey);
  // The pin of a server, when one is set.
  std::optional<Pin> Get(const std::string& serverKey) const;
  // True the first time it is called for a server, so that the warning that its
  // certificate is not verified is logged once.
  bool FirstNotice(const std::string& serverKey);

 private:
  kit::Error Check(const std::string& serverKey, const kit::tlsutils::PeerCertificate& cert);

  mutable std::mutex mu_;
  std::map<std::string, Pin> pins_;
  std::set<std::string> noticed_;
};

}  // namespace client::localprint
