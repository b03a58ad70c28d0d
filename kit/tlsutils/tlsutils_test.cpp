/*
 * Checks name lookup, the splitting of suite codes and key pinning through the public functions of
 * tlsutils.hpp. The two NewTLSConfig tests run tables of cases in which an empty err means
 * success. The suite tests depend on the linked OpenSSL, since they expect it to offer some suites
 * and lack others.
 */
#include "kit/tlsutils/tlsutils.hpp"

#include <gtest/gtest.h>

namespace kit::tlsutils {
namespace {

TEST(NewTLSConfig, MinimumVersionByName) {
  struct Case {
    const char* name;
    std::string version;
    uint16_t want;
    std::string err;
  } cases[] = {
      {"empty is TLS 1.2", "", VersionTLS12, ""},
      {"case and blanks ignored", "  versiontls13 ", VersionTLS13, ""},
      {"TLS 1.0", "VersionTLS10", VersionTLS10, ""},
      {"TLS 1.1", "VERSIONTLS11", VersionTLS11, ""},
      {"unknown name", " TLS1.2 ", 0, "\"TLS1.2\" is not a valid TLS VersionName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewTLSConfig(c.version, {});
    EXPECT_EQ(r.err.Text(), c.err);
    // The settings are looked at only on success; on failure the error text is the whole result.
    if (c.err.empty()) {
      EXPECT_EQ(r.value.MinVersion, c.want);
      EXPECT_TRUE(r.value.CipherSuites.empty());
      EXPECT_FALSE(r.value.InsecureSkipVerify);
    }
  }
}

// Covers both ways a suite is refused, by the table and by the library. In the TLS_FOO case a
// valid first name does not save the call.
TEST(NewTLSConfig, CipherSuitesByName) {
  struct Case {
    const char* name;
    std::vector<std::string> suites;
    std::vector<uint16_t> want;
    std::string err;
  } cases[] = {
      {"order kept, case and blanks ignored",
       {"tls_rsa_with_aes_128_gcm_sha256", "  TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305 "},
       {0x009C, 0xCCA8},
       ""},
      {"repeats and TLS 1.3 names", {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"}, {0x1302, 0x1302}, ""},
      {"second names of the ChaCha suites",
       {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
       {0xCCA9, 0xCCA8},
       ""},
      {"not in the table", {"TLS_AES_128_GCM_SHA256", " TLS_FOO "}, {}, "TLS_FOO is not a supported cipher suite"},
      // The linked library no longer has RC4 or 3DES: refused like unknown names.
      {"RC4", {"TLS_RSA_WITH_RC4_128_SHA"}, {}, "TLS_RSA_WITH_RC4_128_SHA is not a supported cipher suite"},
      {"3DES",
       {" tls_ecdhe_rsa_with_3des_ede_cbc_sha"},
       {},
       "tls_ecdhe_rsa_with_3des_ede_cbc_sha is not a supported cipher suite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewTLSConfig("", c.suites);
    EXPECT_EQ(r.err.Text(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(r.value.CipherSuites, c.want);
    }
  }
}

// The input mixes both kinds of suite, so each list must keep the input order of its own codes:
// 0x1301 before 0x1303, and 0xC02F before 0x009C. The RC4 code 0x0005 leaves no trace, not even a
// stray colon.
TEST(OpenSSLCipherLists, SplitsByProtocol) {
  auto lists = OpenSSLCipherListsFor({0x1301, 0xC02F, 0x1303, 0x009C, 0x0005});
  EXPECT_EQ(lists.tls13, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(lists.tls12, "ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256");
}

TEST(PinSPKISHA256, AcceptsOnlyPinnedKeys) {
  PeerCertificate cert;
  cert.spkiSHA256.fill(0xab);
  std::array<uint8_t, 32> other{};
  // The matching pin stands second, so the check must go on after a mismatch.
  EXPECT_FALSE(PinSPKISHA256({other, cert.spkiSHA256})(cert));
  auto err = PinSPKISHA256({other})(cert);
  ASSERT_TRUE(err);
  // The error must name the hash the server showed, so that it can be compared with the pins.
  EXPECT_NE(err.Text().find(PinHex(cert.spkiSHA256)), std::string::npos);
}

}  // namespace
}  // namespace kit::tlsutils
