// The transport's TLS settings against a loopback HTTPS server with a certificate made at test time.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "kit/httputils/transport.hpp"
#include "testing/httpclienttest/server.hpp"

namespace kit::httputils {
namespace {

using namespace std::chrono_literals;
using testing::httptest::SharedSelfSigned;
using testing_httpclienttest::Exchange;
using testing_httpclienttest::Server;
using testing_httpclienttest::ServerOptions;

tlsutils::TLSConfig Trusting() {
  tlsutils::TLSConfig tls;
  // The self-signed certificate is its own root, so trusting it makes the server's chain verify.
  tls.RootCAPEM = SharedSelfSigned().certPem;
  return tls;
}

tlsutils::TLSConfig With(std::string minVersion, std::vector<std::string> suites) {
  auto tls = tlsutils::NewTLSConfig(minVersion, suites);
  EXPECT_FALSE(tls.err) << tls.err.Text();
  tls.value.RootCAPEM = SharedSelfSigned().certPem;
  return tls.value;
}

TEST(TransportTLS, Settings) {
  auto pin = tlsutils::ParseCertificatePEM(SharedSelfSigned().certPem);
  ASSERT_FALSE(pin.err);
  // A second certificate, whose key must differ from the server's for the "another key" case to be
  // refused.
  auto other = tlsutils::ParseCertificatePEM(testing::httptest::SelfSigned().value.certPem);
  ASSERT_FALSE(other.err);

  ServerOptions any;
  any.tls = SharedSelfSigned().Tls();
  ServerOptions tls12 = any;
  tls12.tls->maxVersion = TLS1_2_VERSION;
  // Copied from the TLS 1.2 server, because TLS 1.3 has suites of its own: under 1.3 a mismatch
  // between these 1.2 names would not decide the handshake.
  ServerOptions onlyAES256 = tls12;
  onlyAES256.tls->ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384";

  struct Case {
    const char* name;
    ServerOptions server;
    tlsutils::TLSConfig tls;
    std::string errHas;  // empty: the request succeeds
    // Zero here or in suite means that the negotiated value is not compared.
    uint16_t version = 0;
    uint16_t suite = 0;
    // Whether the server should see the request; when the handshake fails, its count must stay at
    // 0.
    bool sent = true;
  } cases[] = {
      {"trusted root", any, Trusting(), "", tlsutils::VersionTLS13},
      {"unknown root", any, tlsutils::TLSConfig{}, "x509", 0, 0, false},
      {"verification off", any,
       [] {
         // No root is set, so the request can succeed only because verification is off.
         tlsutils::TLSConfig t;
         t.InsecureSkipVerify = true;
         return t;
       }(),
       ""},
      {"minimum TLS 1.3 against a TLS 1.2 server", tls12, With("VersionTLS13", {}), "tls: handshake failure", 0, 0,
       false},
      {"minimum TLS 1.2 against a TLS 1.2 server", tls12, With("VersionTLS12", {}), "", tlsutils::VersionTLS12},
      {"the configured suite is used", tls12,
       With("", {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305"}), "",
       tlsutils::VersionTLS12, 0xC02B},
      {"no suite in common", onlyAES256, With("", {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"}),
       "tls: handshake failure", 0, 0, false},
      {"pinned key", any,
       [&] {
         auto t = Trusting();
         t.VerifyPeerCertificate = tlsutils::PinSPKISHA256({pin.value.spkiSHA256});
         return t;
       }(),
       ""},
      {"pinned key without chain verification", any,
       [&] {
         // Verification of the chain is off and no root is set, so the pin alone decides; the
         // "another key" case shows that it is still consulted.
         tlsutils::TLSConfig t;
         t.InsecureSkipVerify = true;
         t.VerifyPeerCertificate = tlsutils::PinSPKISHA256({pin.value.spkiSHA256});
         return t;
       }(),
       ""},
      {"another key", any,
       [&] {
         // The same settings with a key the server does not have; the expected error names the key
         // it presented, not the pinned one.
         tlsutils::TLSConfig t;
         t.InsecureSkipVerify = true;
         t.VerifyPeerCertificate = tlsutils::PinSPKISHA256({other.value.spkiSHA256});
         return t;
       }(),
       "tls: peer certificate rejected: tls: server key " + tlsutils::PinHex(pin.value.spkiSHA256), 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv([](Exchange& ex) { ex.Respond(200, {}, "secure"); }, c.server);
    TransportConfig cfg;
    cfg.TLSClientConfig = c.tls;
    Transport t(cfg);
    Request req;
    req.URL = "https://localhost:" + std::to_string(srv.Port()) + "/";
    auto res = t.RoundTrip(req);
    // Checked ahead of the error branch, so successes and failures alike are held to it.
    EXPECT_EQ(srv.Requests(), c.sent ? 1 : 0);
    if (!c.errHas.empty()) {
      ASSERT_TRUE(res.err);
      EXPECT_NE(res.err.Text().find(c.errHas), std::string::npos) << res.err.Text();
      if (c.errHas == "x509") {
        EXPECT_TRUE(res.err.Is(ErrCertificate));
      }
      continue;
    }
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.value.StatusCode, 200);
    EXPECT_EQ(ReadAll(*res.value.Body).value, "secure");
    ASSERT_TRUE(res.value.TLS);
    // Holds with verification off too: the response reports the server's certificate whether or
    // not its chain was verified.
    EXPECT_EQ(res.value.TLS->PeerCertificate.spkiSHA256, pin.value.spkiSHA256);
    if (c.version) {
      EXPECT_EQ(res.value.TLS->Version, c.version);
    }
    if (c.suite) {
      EXPECT_EQ(res.value.TLS->CipherSuite, c.suite);
    }
  }
}

}  // namespace
}  // namespace kit::httputils
