/*
 * Remembers the public key hash each server first presents and rejects a different one later.
 * ServerKey reduces a URL to the key under which a server is stored, and VerifierFor wraps Check
 * for use in a TLS handshake. Pins and notices share one mutex.
 */
#include "client/localprint/certpins.hpp"

#include <boost/url/parse.hpp>

#include <cctype>

#include "kit/base/format.hpp"

namespace client::localprint {

std::string CertificatePins::ServerKey(std::string_view baseURL) {
  auto parsed = boost::urls::parse_uri(baseURL);
  if (!parsed) return std::string(baseURL);
  std::string scheme(parsed->scheme());
  std::string host(parsed->encoded_host());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port(parsed->port());
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + host + ":" + port;
}

kit::tlsutils::VerifyPeerFunc CertificatePins::VerifierFor(std::string serverKey) {
  // Holding a shared pointer keeps the pins alive as long as the verifier; the object must already
  // be owned by one.
  return [self = shared_from_this(), key = std::move(serverKey)](const kit::tlsutils::PeerCertificate& cert) {
    return self->Check(key, cert);
  };
}

kit::Error CertificatePins::Check(const std::string& serverKey, const kit::tlsutils::PeerCertificate& cert) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing pin untouched, so a mismatch never replaces it.
  auto [it, inserted] = pins_.emplace(serverKey, cert.spkiSHA256);
  if (inserted || it->second == cert.spkiSHA256) return {};
  return kit::Errorf("certificate of %s changed: public key sha256 %s, pinned %s", serverKey,
                     kit::tlsutils::PinHex(cert.spkiSHA256), kit::tlsutils::PinHex(it->second));
}

std::optional<Pin> CertificatePins::Get(const std::string& serverKey) const {
  std::lock_guard lock(mu_);
  auto it = pins_.find(serverKey);
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

bool CertificatePins::FirstNotice(const std::string& serverKey) {
  std::lock_guard lock(mu_);
  // True only for the first call with a given key.
  return noticed_.insert(serverKey).second;
}

}  // namespace client::localprint
