/*
 * Remembers the last public-key digest seen for each server and logs a change without refusing the
 * connection. ObserverFor makes the handshake callback, which feeds Seen; one mutex guards the
 * digests and the set of servers already warned about. Get and FirstNotice look up their argument
 * as given, so callers pass them a key made by ServerKey.
 */
#include "client/localprint/presentedkeys.hpp"

#include <boost/url/parse.hpp>

#include <cctype>

#include "kit/log/log.hpp"

namespace client::localprint {

std::string PresentedKeys::ServerKey(std::string_view baseURL) {
  auto parsed = boost::urls::parse_uri(baseURL);
  // Text that does not parse as a URI serves as its own key, unchanged.
  if (!parsed) return std::string(baseURL);
  std::string scheme(parsed->scheme());
  std::string host(parsed->encoded_host());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port(parsed->port());
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + host + ":" + port;
}

kit::tlsutils::VerifyPeerFunc PresentedKeys::ObserverFor(std::string serverURL) {
  // Captures are initialised in order, so the key has to be computed before serverURL is moved
  // from.
  return [self = shared_from_this(), key = ServerKey(serverURL),
          url = std::move(serverURL)](const kit::tlsutils::PeerCertificate& cert) {
    self->Seen(url, key, cert);
    return kit::Error();
  };
}

void PresentedKeys::Seen(const std::string& serverURL, const std::string& serverKey,
                         const kit::tlsutils::PeerCertificate& cert) {
  KeyDigest before;
  {
    std::lock_guard lock(mu_);
    // emplace leaves an existing entry alone, so it->second is still the earlier digest when
    // nothing was inserted.
    auto [it, inserted] = keys_.emplace(serverKey, cert.spkiSHA256);
    if (inserted || it->second == cert.spkiSHA256) return;
    before = it->second;
    it->second = cert.spkiSHA256;
  }
  // Logs after the lock is released, from the copied digest, so that a slow log does not hold up
  // other handshakes.
  kit::log::WithFields("serverURL", serverURL, "previousKeySHA256", kit::tlsutils::PinHex(before), "presentedKeySHA256",
                       kit::tlsutils::PinHex(cert.spkiSHA256), "subject", cert.subject)
      .Warn("The Nimbra Print server presents a certificate with another key than before; it is used");
}

std::optional<KeyDigest> PresentedKeys::Get(const std::string& serverKey) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(serverKey);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

bool PresentedKeys::FirstNotice(const std::string& serverKey) {
  std::lock_guard lock(mu_);
  return noticed_.insert(serverKey).second;
}

}  // namespace client::localprint
