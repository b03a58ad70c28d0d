/*
 * Turns protocol and cipher-suite names into wire codes for a TLSConfig, and certificates into the
 * facts a peer check needs. Names are trimmed and looked up in fixed tables; a suite must also be
 * one that Availability found usable in the linked OpenSSL. Availability probes the library once,
 * on first use, and its result then serves both name checking and the building of OpenSSL's cipher
 * lists. On the certificate side, PeerCertificateFromX509 hashes the public key, and the function
 * made by PinSPKISHA256 compares that hash with its pins.
 */
#include "kit/tlsutils/tlsutils.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "kit/base/format.hpp"

namespace kit::tlsutils {
namespace {

// The view refers to a string literal, so an entry owns no memory and stays valid for the whole
// run.
struct Named {
  std::string_view name;
  uint16_t id;
};

constexpr Named kVersions[] = {
    {"VersionTLS10", VersionTLS10},
    {"VersionTLS11", VersionTLS11},
    {"VersionTLS12", VersionTLS12},
    {"VersionTLS13", VersionTLS13},
};

// Two ChaCha codes appear under two names each, and both names are accepted on input.
// CipherSuiteName returns the first row with a code, so row order decides the name shown: 0xCCA8
// prints with _SHA256 and 0xCCA9 without it.
constexpr Named kSuites[] = {
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xCCA8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xCCA9},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027},
};

// Returns a view into the caller's text, which must outlive it. The casts matter because isspace
// is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes its length from a alone and would read
  // past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives a pointer into the static table, or null when no name matches; callers need not free it.
template <size_t N>
const Named* Find(const Named (&table)[N], std::string_view name) {
  for (const auto& e : table)
    if (EqualFold(e.name, name)) return &e;
  return nullptr;
}

// What the linked library makes of each suite code, worked out once: a suite it
// lacks, or cannot put into a client's list, has no name.
class Availability {
 public:
  static Availability& Get() {
    // The local static is set up once even with several threads, and it is never deleted, so it
    // can still be used while other statics are being destroyed.
    static auto* a = new Availability;
    return *a;
  }
  std::string Name(uint16_t id) const {
    auto it = names_.find(id);
    return it == names_.end() ? std::string() : it->second;
  }

 private:
  Availability() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Without a context the map stays empty, and each suite then counts as unsupported.
    if (!ctx) return;
    SSL* ssl = SSL_new(ctx);
    for (const auto& e : kSuites) {
      // Skips a second name for a code already accepted, and all rows when no SSL object could be
      // made.
      if (names_.count(e.id) || !ssl) continue;
      // SSL_CIPHER_find wants the code in wire order, high byte first: 0xC02F becomes C0, 2F.
      const unsigned char code[2] = {static_cast<unsigned char>(e.id >> 8), static_cast<unsigned char>(e.id & 0xff)};
      const SSL_CIPHER* c = SSL_CIPHER_find(ssl, code);
      if (!c) continue;
      std::string name = SSL_CIPHER_get_name(c);
      // Each suite is tried alone in its own context, so the result speaks for that suite and no
      // other.
      SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
      // OpenSSL keeps TLS 1.3 suites in a separate list with its own setter, so the kind of suite
      // picks the call.
      bool ok = probe && (IsTLS13Suite(e.id) ? SSL_CTX_set_ciphersuites(probe, name.c_str())
                                             : SSL_CTX_set_cipher_list(probe, name.c_str())) == 1;
      if (probe) SSL_CTX_free(probe);
      if (ok) names_[e.id] = name;
    }
    if (ssl) SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // Filled in the constructor and only read afterwards, so lookups need no lock.
  std::map<uint16_t, std::string> names_;
};

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    // High half first, so the byte 0xab gives "ab".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xf];
  }
  return out;
}

std::string NameLine(X509_NAME* name) {
  if (!name) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before it is freed.
  std::string out(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

}  // namespace

Result<uint16_t> tlsVersionIdForName(std::string_view name) {
  name = Trim(name);
  if (const Named* e = Find(kVersions, name)) return e->id;
  return Errorf("\"%s\" is not a valid TLS VersionName", name);
}

// Needs both a table row and a usable suite in the library; the error shows the trimmed name in
// either case.
Result<uint16_t> cipherSuiteIdForName(std::string_view name) {
  name = Trim(name);
  const Named* e = Find(kSuites, name);
  if (!e || OpenSSLCipherName(e->id).empty()) return Errorf("%s is not a supported cipher suite", name);
  return e->id;
}

Result<std::vector<uint16_t>> cipherSuiteIdsForNames(const std::vector<std::string>& names) {
  std::vector<uint16_t> ids;
  ids.reserve(names.size());
  for (const auto& n : names) {
    auto r = cipherSuiteIdForName(n);
    // One bad name drops the codes gathered so far, so a caller never gets a partial list.
    if (r.err) return r.err;
    ids.push_back(r.value);
  }
  return ids;
}

// Empty arguments leave the defaults of TLSConfig in place, and the first name that fails ends the
// call.
Result<TLSConfig> NewTLSConfig(std::string_view minVersionName, const std::vector<std::string>& cipherSuiteNames) {
  TLSConfig cfg;
  if (!minVersionName.empty()) {
    auto v = tlsVersionIdForName(minVersionName);
    if (v.err) return v.err;
    cfg.MinVersion = v.value;
  }
  if (!cipherSuiteNames.empty()) {
    auto ids = cipherSuiteIdsForNames(cipherSuiteNames);
    if (ids.err) return ids.err;
    cfg.CipherSuites = std::move(ids.value);
  }
  return cfg;
}

// Reads the table and not Availability, so a suite the library lacks still gets its name. A code
// outside the table, such as 0x1304, becomes "0x1304".
std::string CipherSuiteName(uint16_t id) {
  for (const auto& e : kSuites)
    if (e.id == id) return std::string(e.name);
  return Sprintf("0x%04X", id);
}

std::string VersionName(uint16_t version) {
  switch (version) {
    case VersionTLS10:
      return "TLS 1.0";
    case VersionTLS11:
      return "TLS 1.1";
    case VersionTLS12:
      return "TLS 1.2";
    case VersionTLS13:
      return "TLS 1.3";
  }
  return Sprintf("0x%04X", version);
}

// The range covers the five TLS 1.3 codes, two more than kSuites lists.
bool IsTLS13Suite(uint16_t id) { return id >= 0x1301 && id <= 0x1305; }

std::string OpenSSLCipherName(uint16_t id) { return Availability::Get().Name(id); }

OpenSSLCipherLists OpenSSLCipherListsFor(const std::vector<uint16_t>& ids) {
  OpenSSLCipherLists out;
  for (uint16_t id : ids) {
    std::string name = OpenSSLCipherName(id);
    // Codes the library cannot use are left out, and the others keep their order within their own
    // list.
    if (name.empty()) continue;
    std::string& list = IsTLS13Suite(id) ? out.tls13 : out.tls12;
    // The colon goes in only before a second or later name, so a list never starts or ends with
    // one.
    if (!list.empty()) list += ':';
    list += name;
  }
  return out;
}

PeerCertificate PeerCertificateFromX509(X509* cert) {
  PeerCertificate pc;
  if (!cert) return pc;
  int n = i2d_X509(cert, nullptr);
  if (n > 0) {
    pc.der.resize(static_cast<size_t>(n));
    // i2d_X509 moves the pointer it is given past what it wrote, hence a separate p. The earlier
    // call with null only measured the length.
    auto* p = reinterpret_cast<unsigned char*>(pc.der.data());
    i2d_X509(cert, &p);
  }
  unsigned char* spki = nullptr;
  // A null spki makes OpenSSL allocate the buffer, which is freed below. The key from
  // X509_get0_pubkey is borrowed and must not be freed.
  int len = i2d_PUBKEY(X509_get0_pubkey(cert), &spki);
  if (len > 0) {
    unsigned int mdLen = 0;
    EVP_Digest(spki, static_cast<size_t>(len), pc.spkiSHA256.data(), &mdLen, EVP_sha256(), nullptr);
  }
  OPENSSL_free(spki);
  pc.subject = NameLine(X509_get_subject_name(cert));
  pc.issuer = NameLine(X509_get_issuer_name(cert));
  return pc;
}

Result<PeerCertificate> ParseCertificatePEM(std::string_view pem) {
  // The BIO reads the caller's text in place, so pem must stay valid until the parse is done.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (!cert) return Error::New("no PEM certificate found");
  PeerCertificate pc = PeerCertificateFromX509(cert);
  // pc holds copies, so the certificate can be released before returning.
  X509_free(cert);
  return pc;
}

VerifyPeerFunc PinSPKISHA256(std::vector<std::array<uint8_t, 32>> pins) {
  // The function owns its pins and can outlive the caller's vector. With an empty list it refuses
  // each certificate.
  return [pins = std::move(pins)](const PeerCertificate& cert) -> Error {
    for (const auto& p : pins)
      if (p == cert.spkiSHA256) return {};
    return Errorf("tls: server key %s matches no pinned key", PinHex(cert.spkiSHA256));
  };
}

std::string PinHex(const std::array<uint8_t, 32>& pin) { return Hex(pin.data(), pin.size()); }

}  // namespace kit::tlsutils
