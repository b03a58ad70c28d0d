/*
 * Runs the HTTPS server against the real curl program and judges it by curl's exit code and
 * output. Most tests start a server around the Hello handler, write the PEM that curl should trust
 * to a TempFile, then pass that path to RunCurl. The server and the file must both outlive the
 * curl calls, so they are locals of the test body. The last test needs no client, since it expects
 * Listen itself to fail.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "kit/base/format.hpp"
#include "kit/httpserver/server.hpp"
#include "testing/httptest/certs.hpp"
#include "testing/httptest/client.hpp"
#include "testing/httptest/server.hpp"

namespace kit::httpserver {
namespace {

namespace ht = ::testing::httptest;

// A file in the test's temporary folder, named for this process (another
// run of the suite may write the same one) and removed with the test.
struct TempFile {
  std::string path;
  TempFile(const std::string& name, const std::string& data)
      : path(::testing::TempDir() + std::to_string(::getpid()) + "_" + name) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl opens it by path.
    std::ofstream(path) << data;
  }
  ~TempFile() { std::remove(path.c_str()); }
  // A copy would hold the same path, and whichever object died first would delete the file under
  // the other.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
};

// Reads the whole body before replying, so len counts the bytes received after any chunked framing
// is removed, and tls shows how the server marked the request.
Handler Hello() {
  return [](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.Body());
    w.Write(Sprintf("tls=%t len=%d", r.tls, body.value.size()));
  };
}

TEST(TlsServerTest, CurlTrustsTheTestCAForIpAndName) {
  auto srv = ht::NewTLSServer(Hello());
  ASSERT_FALSE(srv->StartError()) << srv->StartError().Text();
  TempFile caFile("tls_test_ca.pem", srv->CACertPem());
  const std::string& ca = caFile.path;
  // 300 * 1024 = 307200 bytes, the len expected from the chunked case.
  std::string upload(300 * 1024, 'z');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  };
  const Case cases[] = {
      {"ip", {"--cacert", ca, srv->URL() + "/"}, 0, "tls=true len=0"},
      {"name", {"--cacert", ca, Sprintf("https://localhost:%d/", srv->Port())}, 0, "tls=true len=0"},
      {"chunked upload",
       {"--cacert", ca, "--data-binary", "@-", "-H", "Transfer-Encoding: chunked", srv->URL() + "/"},
       0,
       "tls=true len=307200"},
      // Not trusted without the CA: curl's certificate problem code.
      {"untrusted", {srv->URL() + "/"}, 60, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-sS"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Only the upload case feeds stdin, which its "@-" argument reads. The case is picked by its
    // name, so renaming it in the table must be matched here; std::string makes this compare text
    // rather than pointers.
    auto res = ht::RunCurl(args, c.name == std::string("chunked upload") ? std::string_view(upload) : "");
    EXPECT_EQ(res.exitCode, c.exitCode) << res.err;
    EXPECT_EQ(res.out, c.out);
  }
}

TEST(TlsServerTest, SelfSignedCertificateAndItsPin) {
  ht::CertOptions options;
  options.keyType = ht::KeyType::Rsa2048;
  auto cert = ht::SelfSigned(options);
  ASSERT_TRUE(cert.Ok()) << cert.err.Text();
  ht::TestServer srv(Hello(), cert.value);
  ASSERT_FALSE(srv.StartError()) << srv.StartError().Text();
  TempFile pemFile("tls_test_self.pem", cert.value.certPem);
  const std::string& pem = pemFile.path;
  auto pin = ht::PublicKeyPin(cert.value.certPem);
  ASSERT_TRUE(pin.Ok()) << pin.err.Text();
  // The "sha256//" prefix is 8 characters, and 32 digest bytes in base64 take 11 groups of 4,
  // which is 44.
  EXPECT_EQ(pin.value.size(), 8u + 44u);
  auto digest = ht::PublicKeySHA256(cert.value.certPem);
  EXPECT_EQ(digest.value.size(), 32u);

  // A self-signed certificate is its own issuer, so the same PEM serves as the CA file.
  auto trusted = ht::RunCurl({"-sS", "--cacert", pem, srv.URL() + "/"});
  EXPECT_EQ(trusted.exitCode, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "tls=true len=0");
  // -k turns off the certificate chain check, leaving the pin alone to decide between this call
  // and the next.
  auto pinned = ht::RunCurl({"-sS", "-k", "--pinnedpubkey", pin.value, srv.URL() + "/"});
  EXPECT_EQ(pinned.exitCode, 0) << pinned.err;
  auto wrongPin = ht::RunCurl(
      {"-sS", "-k", "--pinnedpubkey", "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", srv.URL() + "/"});
  EXPECT_EQ(wrongPin.exitCode, 90) << wrongPin.err;  // curl: SSL public key does not match pinned key
}

TEST(TlsServerTest, ProtocolBoundsAreEnforced) {
  auto ca = ht::SharedTestCA();
  ASSERT_TRUE(ca);
  auto cert = ca->Issue();
  ASSERT_TRUE(cert.Ok());
  ServerOptions opts;
  opts.errorLog = [](const std::string&) {};
  auto tls = cert.value.Tls();
  tls.maxVersion = 0x0303;  // TLS 1.2 only
  opts.tls = tls;
  ht::TestServer srv(Hello(), opts);
  ASSERT_FALSE(srv.StartError()) << srv.StartError().Text();
  TempFile caPem("tls_test_bounds.pem", ca->CertPem());
  const std::string& caFile = caPem.path;
  auto tls12 = ht::RunCurl({"-sS", "--cacert", caFile, "--tlsv1.2", "--tls-max", "1.2", srv.URL() + "/"});
  EXPECT_EQ(tls12.exitCode, 0) << tls12.err;
  // --tlsv1.3 sets the lowest version curl accepts, above the server's maximum, so no common
  // version exists. Any nonzero exit code passes.
  auto tls13 = ht::RunCurl({"-sS", "--cacert", caFile, "--tlsv1.3", srv.URL() + "/"});
  EXPECT_NE(tls13.exitCode, 0);
}

TEST(TlsServerTest, BadKeyPairFailsListen) {
  ServerOptions opts;
  opts.tls = TlsOptions{"not a certificate", "not a key"};
  Server srv(opts);
  // Only the prefix is compared, so the detail after it may vary.
  EXPECT_TRUE(srv.Listen().Text().starts_with("tls: failed to load the key pair: ")) << srv.Listen().Text();
}

}  // namespace
}  // namespace kit::httpserver
