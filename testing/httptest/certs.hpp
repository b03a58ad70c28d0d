// Test certificates made with OpenSSL at test time: self-signed ones, a test
// CA that issues server certificates, and public-key digests for pinning.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/result.hpp"
#include "kit/httpserver/server.hpp"

namespace testing::httptest {

enum class KeyType { EcdsaP256, Rsa2048 };

struct CertOptions {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"};
  KeyType keyType = KeyType::EcdsaP256;
  // Validity window relative to now; a negative end makes an expired certificate.
  std::chrono::seconds notBefore = -std::chrono::hours(1);
  std::chrono::seconds notAfter = std::chrono::hours(24);
};

// A certificate and its private key, both PEM.
struct KeyPair {
  std::string certPem;
  std::string keyPem;
  // As the server's TLS settings.
  kit::httpserver::TlsOptions Tls() const { return {certPem, keyPem}; }
};

// A self-signed server certificate (it is its own CA, so a client can trust it
// by its own PEM).
kit::Result<KeyPair> SelfSigned(const CertOptions& options = {});
// One self-signed certificate with the default options, made on first use and
// kept for the process (empty when it could not be made).
const KeyPair& SharedSelfSigned();

// A certificate authority for tests; hand CertPem() to a client as its CA file.
class TestCA {
 public:
  static kit::Result<std::shared_ptr<TestCA>> New(std::string commonName = "Nimbra Test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // A server certificate signed by this CA.
  kit::Result<KeyPair> Issue(const CertOptions& options = {}) const;
  const std::string& CertPem() const { return certPem_; }

  struct Keys;

 private:
  TestCA() = default;
  std::unique_ptr<Keys> keys_;
  std::string certPem_;
};

// SHA-256 of the certificate's DER-encoded SubjectPublicKeyInfo (32 raw bytes).
kit::Result<std::string> PublicKeySHA256(std::string_view certPem);
// The same digest in curl's pin form: "sha256//" and the digest in base64.
kit::Result<std::string> PublicKeyPin(std::string_view certPem);

}  // namespace testing::httptest
