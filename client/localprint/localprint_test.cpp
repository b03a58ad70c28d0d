/*
 * Checks the certificate decision, its log lines, the client cache and the printer listing against
 * local print servers. Tests that need a factory make their own, so cached clients, remembered
 * keys and once-only warnings do not carry over from one to the next. Where log lines are counted,
 * the capture is made before the server and the factory. The expected texts are repeated here as
 * constants and have to change together with those in the code under test.
 */
#include "client/localprint/localprint.hpp"

#include <gtest/gtest.h>

#include "kit/httputils/transport.hpp"
#include "testing/httptest/certs.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/printserver/printserver.hpp"

namespace client::localprint {
namespace {

using namespace std::chrono_literals;
namespace ps = testing_printserver;

// Without this root the CASigned servers would fail the probe. The short limits keep a hanging
// server from holding up the run; connectTimeout stays at its default, which the decision test
// expects to find as 30s.
FactoryOptions TestOptions() {
  FactoryOptions o;
  o.rootCAPEM = ps::PrintServer::CAPem().value;
  o.probeTimeout = 5s;
  o.stallTimeout = 1s;
  o.responseTimeout = 1s;
  return o;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void; a failed start is
// reported here and the caller carries on with whatever value came back.
std::unique_ptr<ps::PrintServer> Serve(ps::CertKind kind, int port = 0) {
  auto s = ps::PrintServer::Start({.cert = kind, .port = port});
  EXPECT_FALSE(s.err) << s.err.Text();
  return std::move(s.value);
}

// Works only for clients the factory made, since the cast relies on httpPrintClient being the
// wrapper class.
const nimbraprint::ClientOpts& OptsOf(const std::shared_ptr<nimbra::nimbraapi::Client>& c) {
  return std::dynamic_pointer_cast<httpPrintClient>(c)->Inner()->Options();
}

// The table below names a row's expected probe outcome by one of the next three constants, so they
// serve both as log text and as outcome.
constexpr std::string_view kValidLine = "NimbraPrintServer: the Nimbra Print server has a valid TLS certificate";
constexpr std::string_view kCertErrorLine =
    "NimbraPrintServer: the Nimbra Print server returned with TLS certificate error. Certificate verification will be "
    "disabled for this server";
constexpr std::string_view kUnknownLine =
    "NimbraPrintServer: could not determine if Nimbra Print server has a valid TLS cert. Certificate verification "
    "will be disabled for this server";
constexpr std::string_view kUnverifiedLine =
    "The certificate of this Nimbra Print server is not verified; the one it presents is used";
constexpr std::string_view kKeyChangedLine =
    "The Nimbra Print server presents a certificate with another key than before; it is used";

// Each row gets a fresh server, factory and capture, and the decision is then checked from several
// sides: the options, readiness, the log, the requests the server saw and the key record. For the
// self-signed strict row the probe gives false and the flag is false, so false || !false is true:
// the client verifies and is therefore not ready.
TEST(CertificateDecision, ByProbeAndStrictSetting) {
  struct Case {
    const char* name;
    ps::CertKind cert;
    bool insecureAllowed;
    bool wantValidate;
    bool wantReady;
    std::string_view wantProbeLine;  // empty: no probe line at all
    bool wantKeySeen;                // the client sees the presented key without verifying it
  } cases[] = {
      {"trusted chain, lenient", ps::CertKind::CASigned, true, true, true, kValidLine, false},
      {"trusted chain, strict", ps::CertKind::CASigned, false, true, true, kValidLine, false},
      {"self-signed, lenient: used with its certificate", ps::CertKind::SelfSigned, true, false, true, kCertErrorLine,
       true},
      {"self-signed, strict: refused", ps::CertKind::SelfSigned, false, true, false, kCertErrorLine, false},
      {"plain http, lenient: no probe", ps::CertKind::None, true, false, true, "", false},
      {"plain http, strict", ps::CertKind::None, false, true, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_logcapture::LogCapture logs;
    auto server = Serve(c.cert);
    ClientFactory factory(TestOptions());
    // Calls NewHTTPClient directly to keep the cache out of it. Making the client succeeds even in
    // the row whose server is refused; the refusal only shows once the client connects.
    auto client = factory.NewHTTPClient(kit::Context(), server->BaseURL(), c.insecureAllowed);
    ASSERT_FALSE(client.err) << client.err.Text();
    EXPECT_EQ(OptsOf(client.value).ValidateCertificate, c.wantValidate);
    EXPECT_EQ(OptsOf(client.value).CompressPrintJobs, true);
    EXPECT_EQ(OptsOf(client.value).ConnectTimeout, 30s);
    EXPECT_EQ(client.value->IsReady(kit::Context()), c.wantReady);

    auto created = logs.Find("Creating HTTP client...");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Field("basURL"), server->BaseURL());
    // Plain http also logs false here, because hasValidCert returns false for it without probing.
    EXPECT_EQ(created->Field("serverHasValidCert"), c.wantProbeLine == kValidLine ? "true" : "false");
    // A row with an empty expectation matches none of the three constants, so each of them must
    // then be counted zero times.
    for (auto line : {kValidLine, kCertErrorLine, kUnknownLine})
      EXPECT_EQ(logs.Count(line), line == c.wantProbeLine ? 1u : 0u) << line;
    // The probe's request gets through only after a verified handshake: one for a valid chain,
    // none when the certificate fails or the address is plain http.
    EXPECT_EQ(server->Count("/"), c.wantProbeLine == kValidLine ? 1u : 0u);

    // The observer records a key during a handshake, so this look has to come after IsReady has
    // made the client connect.
    auto seen = factory.Keys()->Get(PresentedKeys::ServerKey(server->BaseURL()));
    EXPECT_EQ(seen.has_value(), c.wantKeySeen);
    if (seen) {
      EXPECT_EQ(*seen, server->KeyPin());
    }
    EXPECT_EQ(logs.Count(kUnverifiedLine), c.wantKeySeen ? 1u : 0u);
    if (!c.wantReady) {
      auto printers = client.value->QueryPrinters(kit::Context());
      EXPECT_TRUE(isTLSCertificateError(printers.err)) << printers.err.Text();
      // Covers the probe, the readiness check and the query together: each has to stop at the
      // handshake, before a request is sent.
      EXPECT_EQ(server->Requests().size(), 0u) << "nothing reaches a server whose certificate fails";
    }
  }
}

// Takes the probe through an answer with an error status, a plain http address and a stopped
// server.
TEST(CertificateProbe, AnyAnswerPassesAndNoAnswerIsUnknown) {
  testing_logcapture::LogCapture logs;
  auto server = Serve(ps::CertKind::CASigned);
  ps::Answer missing;
  missing.status = 404;
  server->SetRoot(missing);
  ClientFactory factory(TestOptions());
  EXPECT_TRUE(factory.hasValidCert(server->BaseURL()));
  // Cutting the first five characters removes "https" and leaves "://" with host and port, so this
  // is the same address under http. It returns before any probe line is logged.
  EXPECT_FALSE(factory.hasValidCert("http" + server->BaseURL().substr(5)));

  auto url = server->BaseURL();
  // With nobody listening the probe fails for a reason other than the certificate, which selects
  // the "could not determine" line.
  server->Stop();
  EXPECT_FALSE(factory.hasValidCert(url));
  auto line = logs.Find(kUnknownLine);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Field("serverURL"), url);
  EXPECT_FALSE(line->error.empty());
  // The error is classified by its kind, ErrCertificate, and not by its wording.
  EXPECT_FALSE(isTLSCertificateError(kit::Error::New("x509: a text that only looks like one")));
}

// A server whose certificate does not verify renews it while the client runs:
// the next job prints, through the client the cache already holds, and a new
// key is logged once, with the key before and the key now.
TEST(CertificateRenewal, TheNextJobPrintsAndANewKeyIsLogged) {
  auto first = testing::httptest::SelfSigned();
  auto renewed = testing::httptest::SelfSigned();
  testing::httptest::CertOptions lapsed;
  // The validity window is 47 hours long and closed an hour ago, so this certificate is out of
  // date as well as self-signed.
  lapsed.notBefore = -std::chrono::hours(48);
  lapsed.notAfter = -std::chrono::hours(1);
  auto expired = testing::httptest::SelfSigned(lapsed);
  ASSERT_FALSE(first.err || renewed.err || expired.err);
  struct Case {
    const char* name;
    // The rows refer to the key pairs above instead of copying them, so those have to outlive the
    // table. The last row names one pair twice, which gives the same key before and after.
    const testing::httptest::KeyPair& before;
    const testing::httptest::KeyPair& after;
    bool newKey;
  } cases[] = {
      {"renewed with a new key", first.value, renewed.value, true},
      {"renewed after it expired", expired.value, renewed.value, true},
      {"restarted with the same certificate", first.value, first.value, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_logcapture::LogCapture logs;
    ClientFactory factory(TestOptions());
    // Takes the port so that the second server can come up at the first one's address; with
    // another port the URL, and with it the cache key, would differ.
    auto start = [](const testing::httptest::KeyPair& pair, int port) {
      auto s = ps::PrintServer::Start({.cert = ps::CertKind::SelfSigned, .port = port, .certPem = pair.certPem,
                                       .keyPem = pair.keyPem});
      EXPECT_FALSE(s.err) << s.err.Text();
      return std::move(s.value);
    };
    // Asks the factory for the client on every job, so the cache's readiness check runs against
    // the restarted server too.
    auto print = [&](const std::string& url, const std::string& id) -> kit::Error {
      auto client = factory.GetClient(kit::Context(), url, true);
      if (client.err) return client.err;
      api::nimbra::JobParams job;
      job.ID = id;
      job.PrinterName = url + "/printers/A";
      job.SetUsernamePassword("ann", "secret");
      // The length is fixed at 5, which fits "doc " plus one character, as in "doc 1"; a longer id
      // would need another length.
      return client.value->SendPrintJob(kit::Context(), job, std::make_shared<kit::StringReader>("doc " + id), 5).err;
    };

    auto server = start(c.before, 0);
    ASSERT_TRUE(server);
    const std::string url = server->BaseURL();
    const int port = server->Port();
    const auto keyBefore = server->KeyPin();
    ASSERT_FALSE(print(url, "1")) << "the first job";
    // Holding the pointer keeps this client alive, so a new client cannot turn up at the same
    // address and pass the equality check below by chance.
    auto held = factory.GetClient(kit::Context(), url, true).value;
    server->Stop();
    server = start(c.after, port);
    ASSERT_TRUE(server);
    // Checks the setup itself: the key has to differ in just those rows that say so.
    EXPECT_EQ(server->KeyPin() != keyBefore, c.newKey);

    kit::Error next = print(url, "2");
    ASSERT_FALSE(next) << next.Text();
    // The restarted server is a new object with its own job list, so job 1 is not in it: one job
    // after the second print, two after the third.
    ASSERT_EQ(server->Jobs().size(), 1u);
    EXPECT_EQ(server->Jobs()[0].printer, "A");
    EXPECT_EQ(factory.GetClient(kit::Context(), url, true).value, held) << "the cached client goes on";
    ASSERT_FALSE(print(url, "3"));
    EXPECT_EQ(server->Jobs().size(), 2u);

    // The first handshake after the restart stores the new digest, so later ones compare equal and
    // stay silent.
    EXPECT_EQ(logs.Count(kKeyChangedLine), c.newKey ? 1u : 0u) << "once per change, not per job";
    // In the row with an unchanged certificate there is no such line and the block is skipped; the
    // count above makes sure that it runs in the others.
    if (auto line = logs.Find(kKeyChangedLine)) {
      EXPECT_EQ(line->level, kit::log::WarnLevel);
      EXPECT_EQ(line->Field("serverURL"), url);
      EXPECT_EQ(line->Field("previousKeySHA256"), kit::tlsutils::PinHex(keyBefore));
      EXPECT_EQ(line->Field("presentedKeySHA256"), kit::tlsutils::PinHex(server->KeyPin()));
    }
    EXPECT_EQ(factory.Keys()->Get(PresentedKeys::ServerKey(url)), server->KeyPin());
    EXPECT_EQ(logs.Count(kUnverifiedLine), 1u) << "one warning per server";
    EXPECT_EQ(logs.Find(kUnverifiedLine)->level, kit::log::WarnLevel);
  }
}

TEST(PresentedKeys, ServerKeys) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://Print.Example:443", "https://print.example", true},
      {"https://print.example:9164", "https://print.example:9164/", true},
      {"https://print.example:9164", "https://print.example:9165", false},
      {"https://print.example", "http://print.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(PresentedKeys::ServerKey(c.a) == PresentedKeys::ServerKey(c.b), c.same);
  }
}

// The request counts build on one another, so the order of the calls matters. Making a client
// costs one probe of "/", and asking for a cached one costs one request to "/server-config".
TEST(ClientCache, ReusesAReadyClientAndReplacesAStaleOne) {
  testing_logcapture::LogCapture logs;
  auto server = Serve(ps::CertKind::CASigned);
  ClientFactory factory(TestOptions());
  auto url = server->BaseURL();

  auto a = factory.GetClient(kit::Context(), url, false);
  auto b = factory.GetClient(kit::Context(), url, false);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(server->Count("/"), 1u) << "one certificate probe";
  EXPECT_EQ(server->Count("/server-config"), 1u) << "one readiness request for the second call";

  auto slash = factory.GetClient(kit::Context(), url + "/", false);
  EXPECT_NE(slash.value, a.value) << "the key is the text as given";

  ps::Answer down;
  // A 503 from the readiness address makes the cached client stale, although the server still
  // answers the certificate probe.
  down.status = 503;
  server->SetServerConfig(down);
  auto c = factory.GetClient(kit::Context(), url, false);
  ASSERT_FALSE(c.err);
  EXPECT_NE(c.value, a.value);
  EXPECT_EQ(logs.Count("Closing stale cached client"), 1u);
  EXPECT_EQ(logs.Count("Closing client"), 1u);
  // One probe each for the first client, the one with the trailing slash and the replacement.
  EXPECT_EQ(server->Count("/"), 3u) << "the replacement probes the certificate again";

  server->SetServerConfig(ps::Ok("{}"));
  // The replacement took over the cache entry, so once the server is ready again it is reused and
  // no further client is made.
  auto d = factory.GetClient(kit::Context(), url, false);
  EXPECT_EQ(d.value, c.value);
}

// The second call asks for strict checking, yet its client is made with the first call's true: the
// probe fails, and false || !true leaves verification off.
TEST(ClientCache, TheFirstCallsFlagMakesEveryClient) {
  auto first = Serve(ps::CertKind::SelfSigned);
  auto second = Serve(ps::CertKind::SelfSigned);
  ClientFactory factory(TestOptions());
  auto a = factory.GetClient(kit::Context(), first->BaseURL(), true);
  auto b = factory.GetClient(kit::Context(), second->BaseURL(), false);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_FALSE(OptsOf(b.value).ValidateCertificate);
}

// One client is used for three answers in turn: two printers, an empty list and an error status.
TEST(GetPrinters, ListsAndLogsEachPrinter) {
  testing_logcapture::LogCapture logs;
  auto server = Serve(ps::CertKind::CASigned);
  ClientFactory factory(TestOptions());
  auto client = factory.GetClient(kit::Context(), server->BaseURL(), false);
  ASSERT_FALSE(client.err);

  server->SetPrinters(ps::Ok(R"([{"name":"A"},{"name":"B"}])"));
  auto printers = client.value->GetPrinters(kit::Context());
  ASSERT_FALSE(printers.err);
  ASSERT_EQ(printers.value.size(), 2u);
  auto lines = logs.Lines();
  std::vector<std::string> retrieved;
  // The logged number is the index plus one, so the printer at index 0 comes out as "1:A".
  for (const auto& l : lines)
    if (l.message == "Printer retrieved") retrieved.push_back(*l.Field("number") + ":" + *l.Field("name"));
  EXPECT_EQ(retrieved, (std::vector<std::string>{"1:A", "2:B"}));
  EXPECT_EQ(logs.Count("Getting Nimbra Print printers..."), 1u);

  server->SetPrinters(ps::Ok("[]"));
  auto none = client.value->GetPrinters(kit::Context());
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());
  EXPECT_EQ(logs.Count("No printers published by Nimbra Server"), 1u);

  ps::Answer missing;
  missing.status = 404;
  server->SetPrinters(missing);
  // GetPrinters hands on the error of QueryPrinters as it is, so the query's own text is expected
  // here.
  EXPECT_EQ(client.value->GetPrinters(kit::Context()).err.Text(),
            "unsuccessful printer query response: 404 (404 Not Found)");
}

}  // namespace
}  // namespace client::localprint
