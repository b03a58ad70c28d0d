// TLS client settings chosen by protocol-version and cipher-suite names, and the peer-certificate hook.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

typedef struct x509_st X509;

namespace kit::tlsutils {

// Protocol version codes as they travel on the wire.
inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// The leaf certificate that a server presented.
struct PeerCertificate {
  std::string der;                       // the whole certificate, DER
  std::array<uint8_t, 32> spkiSHA256{};  // SHA-256 of its SubjectPublicKeyInfo (DER): the key pin
  std::string subject;                   // one-line distinguished name
  std::string issuer;
};

// Sees the server's leaf certificate after every handshake (and on every reuse
// of the connection); an error fails the request before anything is sent.
using VerifyPeerFunc = std::function<Error(const PeerCertificate&)>;

// TLS client settings.
struct TLSConfig {
  uint16_t MinVersion = VersionTLS12;
  // IANA codes in order of preference; empty leaves the library's defaults.
  // TLS 1.3 suites and older ones may be mixed; each group is applied to its own protocol versions.
  std::vector<uint16_t> CipherSuites;
  bool InsecureSkipVerify = false;
  std::string RootCAFile;  // PEM file of trusted roots; empty: the system's roots
  std::string RootCAPEM;   // PEM text of trusted roots; wins over RootCAFile
  VerifyPeerFunc VerifyPeerCertificate;
};

// "VersionTLS10" ... "VersionTLS13", without regard to case and surrounding white space.
Result<uint16_t> tlsVersionIdForName(std::string_view name);
// A suite name of the table (without regard to case and surrounding white space) that the
// linked TLS library can still negotiate; any other name is "%s is not a supported cipher suite".
Result<uint16_t> cipherSuiteIdForName(std::string_view name);
// The names in order, repeats included; the first failure is returned.
Result<std::vector<uint16_t>> cipherSuiteIdsForNames(const std::vector<std::string>& names);

// Settings with the minimum version (TLS 1.2 when empty) and the suites by name; certificates are verified.
Result<TLSConfig> NewTLSConfig(std::string_view minVersionName, const std::vector<std::string>& cipherSuiteNames);

// The table's name of a suite code, or "0x%04X".
std::string CipherSuiteName(uint16_t id);
// "TLS 1.2" and so on, or "0x%04X".
std::string VersionName(uint16_t version);
bool IsTLS13Suite(uint16_t id);

// The linked library's name of a suite code, or "" when it cannot negotiate it.
std::string OpenSSLCipherName(uint16_t id);
// The codes split into the library's two lists ("A:B" for TLS 1.2 and older, TLS 1.3 apart).
struct OpenSSLCipherLists {
  std::string tls12;
  std::string tls13;
};
OpenSSLCipherLists OpenSSLCipherListsFor(const std::vector<uint16_t>& ids);

// The leaf facts of a certificate.
PeerCertificate PeerCertificateFromX509(X509* cert);
// The first certificate of a PEM text.
Result<PeerCertificate> ParseCertificatePEM(std::string_view pem);

// Accepts only a certificate whose key hashes to one of pins; the error names the hash seen.
VerifyPeerFunc PinSPKISHA256(std::vector<std::array<uint8_t, 32>> pins);
// Lower-case hexadecimal of a pin.
std::string PinHex(const std::array<uint8_t, 32>& pin);

}  // namespace kit::tlsutils
