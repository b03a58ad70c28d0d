/*
 * Makes throwaway X.509 certificates and keys with OpenSSL and hands them out as PEM text. A
 * self-signed pair and one issued by a test CA take the same path: a new key, a certificate built
 * and signed by MakeCert, then both written to PEM; who signs depends on whether an issuer is
 * passed. The CA keeps its key and certificate in memory to sign later requests. The last
 * functions go the other way and derive a pin from a certificate's public key. Failures come back
 * as errors that carry OpenSSL's own text.
 */
#include "testing/httptest/certs.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "kit/base/format.hpp"

namespace testing::httptest {

namespace {

// These deleters tie the OpenSSL objects to unique_ptr, so the early error returns below release
// them.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Takes the oldest entry of the thread's OpenSSL error queue and clears the rest, so that a later
// failure does not report a stale cause.
kit::Error SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return kit::Errorf("%s: %s", what, std::string(buf));
}

// Gives null when generation fails; the callers test for it.
Pkey NewKey(KeyType type) {
  if (type == KeyType::Rsa2048) return Pkey(EVP_RSA_gen(2048));
  return Pkey(EVP_EC_gen("P-256"));
}

// The data pointer refers to memory that the BIO owns, so the text is copied out before the BIO
// goes.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

kit::Result<std::string> CertToPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return SslError("write certificate");
  return BioText(bio.get());
}

kit::Result<std::string> KeyToPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("write private key");
  }
  return BioText(bio.get());
}

kit::Error AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) return SslError(kit::Sprintf("extension %s", value));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  if (ok != 1) return SslError("add extension");
  return {};
}

// Builds and signs a certificate for key; issuer/issuerKey null means self-signed.
kit::Result<Cert> MakeCert(EVP_PKEY* key, const std::string& commonName, bool isCA, const CertOptions& options,
                           X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  if (!cert) return SslError("new certificate");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);

  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit (0xff becomes 0x7f) keeps the number positive in 16 bytes; DER would
  // otherwise put a zero byte in front.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);

  // Both bounds are offsets in seconds from the present, so a negative notBefore lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(options.notAfter.count()));
  X509_set_pubkey(cert.get(), key);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nimbra Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Comes after the subject is filled in, because a self-signed certificate copies that name as
  // its issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  // The "hash" and "keyid" values below are computed from the certificates in this context, so the
  // public key must be set by now, and an issuer needs its own subject key identifier.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string san;
  for (const auto& dns : options.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : options.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;

  struct Ext {
    int nid;
    std::string value;
  };
  std::vector<Ext> exts;
  if (isCA) {
    exts = {{NID_basic_constraints, "critical,CA:TRUE"},
            {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
            {NID_subject_key_identifier, "hash"}};
    // A self-signed server certificate is also its own CA, as clients expect
    // of a certificate they are told to trust directly.
    if (!issuer && !san.empty()) {
      exts.push_back({NID_ext_key_usage, "serverAuth"});
      exts.push_back({NID_subject_alt_name, san});
    }
  } else {
    exts = {{NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
            {NID_ext_key_usage, "serverAuth"},
            {NID_subject_key_identifier, "hash"},
            {NID_authority_key_identifier, "keyid:always"}};
    if (!san.empty()) exts.push_back({NID_subject_alt_name, san});
  }
  for (const auto& e : exts) {
    if (auto err = AddExtension(cert.get(), &ctx, e.nid, e.value)) return err;
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return SslError("sign certificate");
  return cert;
}

kit::Result<KeyPair> ToPair(X509* cert, EVP_PKEY* key) {
  auto certPem = CertToPem(cert);
  if (certPem.err) return certPem.err;
  auto keyPem = KeyToPem(key);
  if (keyPem.err) return keyPem.err;
  return KeyPair{certPem.value, keyPem.value};
}

}  // namespace

struct TestCA::Keys {
  Pkey key;
  Cert cert;
};

kit::Result<KeyPair> SelfSigned(const CertOptions& options) {
  Pkey key = NewKey(options.keyType);
  if (!key) return SslError("generate key");
  auto cert = MakeCert(key.get(), options.commonName, true, options, nullptr, nullptr);
  if (cert.err) return cert.err;
  return ToPair(cert.value.get(), key.get());
}

const KeyPair& SharedSelfSigned() {
  // Built at the first call and shared by later ones, which saves generating a key each time; the
  // reference stays valid until the program ends.
  static const KeyPair pair = SelfSigned().value;
  return pair;
}

kit::Result<std::shared_ptr<TestCA>> TestCA::New(std::string commonName) {
  std::shared_ptr<TestCA> ca(new TestCA());
  ca->keys_ = std::make_unique<Keys>();
  ca->keys_->key = NewKey(KeyType::EcdsaP256);
  if (!ca->keys_->key) return SslError("generate CA key");
  CertOptions options;
  // Without names MakeCert leaves out the server usage and the alternative names, so this
  // certificate is a CA and not also a server's.
  options.dnsNames.clear();
  options.ipAddresses.clear();
  options.notAfter = std::chrono::hours(24 * 7);
  auto cert = MakeCert(ca->keys_->key.get(), commonName, true, options, nullptr, nullptr);
  if (cert.err) return cert.err;
  ca->keys_->cert = std::move(cert.value);
  auto pem = CertToPem(ca->keys_->cert.get());
  if (pem.err) return pem.err;
  ca->certPem_ = pem.value;
  return ca;
}

// Defined here, where Keys is a complete type, as its unique_ptr needs for the deletion.
TestCA::~TestCA() = default;

kit::Result<KeyPair> TestCA::Issue(const CertOptions& options) const {
  Pkey key = NewKey(options.keyType);
  if (!key) return SslError("generate key");
  auto cert = MakeCert(key.get(), options.commonName, false, options, keys_->cert.get(), keys_->key.get());
  if (cert.err) return cert.err;
  // The pair holds the issued certificate alone, without the CA's, so a client has to be given the
  // CA certificate separately.
  return ToPair(cert.value.get(), key.get());
}

// Returns 32 raw bytes, not hex. The hash covers the encoded public key and not the certificate,
// so certificates issued anew for the same key give the same value.
kit::Result<std::string> PublicKeySHA256(std::string_view certPem) {
  Bio bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return SslError("read certificate");
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is why it is freed below.
  int n = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  if (n <= 0) return SslError("encode public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), digest);
  OPENSSL_free(der);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

kit::Result<std::string> PublicKeyPin(std::string_view certPem) {
  auto digest = PublicKeySHA256(certPem);
  if (digest.err) return digest.err;
  // Base64 turns 32 bytes into 44 characters and EVP_EncodeBlock adds a zero byte, so 64 is
  // enough; with its prefix the pin is 52 characters long.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(digest.value.data()),
                          static_cast<int>(digest.value.size()));
  return "sha256//" + std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace testing::httptest
