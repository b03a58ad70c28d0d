#include "client/localprint/localprint.hpp"

#include <gtest/gtest.h>

#include "kit/httputils/transport.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/printserver/printserver.hpp"

namespace client::localprint {
namespace {

using namespace std::chrono_literals;
namespace ps = testing_printserver;

FactoryOptions TestOptions() {
  FactoryOptions o;
  o.rootCAPEM = ps::PrintServer::CAPem().value;
  o.probeTimeout = 5s;
  o.stallTimeout = 1s;
  o.responseTimeout = 1s;
  return o;
}

std::unique_ptr<ps::PrintServer> Serve(ps::CertKind kind, int port = 0) {
  auto s = ps::PrintServer::Start({.cert = kind, .port = port});
  EXPECT_FALSE(s.err) << s.err.Text();
  return std::move(s.value);
}

const nimbraprint::ClientOpts& OptsOf(const std::shared_ptr<nimbra::nimbraapi::Client>& c) {
  return std::dynamic_pointer_cast<httpPrintClient>(c)->Inner()->Options();
}

constexpr std::string_view kValidLine = "NimbraPrintServer: the Nimbra Print server has a valid TLS certificate";
constexpr std::string_view kCertErrorLine =
    "NimbraPrintServer: the Nimbra Print server returned with TLS certificate error. Certificate verification will be "
    "disabled for this server";
constexpr std::string_view kUnknownLine =
    "NimbraPrintServer: could not determine if Nimbra Print server has a valid TLS cert. Certificate verification "
    "will be disabled for this server";
constexpr std::string_view kPinnedLine =
    "The certificate of this Nimbra Print server is not verified; the first one it presents is pinned";

TEST(CertificateDecision, ByProbeAndStrictSetting) {
  struct Case {
    const char* name;
    ps::CertKind cert;
    bool insecureAllowed;
    bool wantValidate;
    bool wantReady;
    std::string_view wantProbeLine;  // empty: no probe line at all
    bool wantPin;
  } cases[] = {
      {"trusted chain, lenient", ps::CertKind::CASigned, true, true, true, kValidLine, false},
      {"trusted chain, strict", ps::CertKind::CASigned, false, true, true, kValidLine, false},
      {"self-signed, lenient: reachable and pinned", ps::CertKind::SelfSigned, true, false, true, kCertErrorLine, true},
      {"self-signed, strict: refused", ps::CertKind::SelfSigned, false, true, false, kCertErrorLine, false},
      {"plain http, lenient: no probe", ps::CertKind::None, true, false, true, "", false},
      {"plain http, strict", ps::CertKind::None, false, true, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_logcapture::LogCapture logs;
    auto server = Serve(c.cert);
    ClientFactory factory(TestOptions());
    auto client = factory.NewHTTPClient(kit::Context(), server->BaseURL(), c.insecureAllowed);
    ASSERT_FALSE(client.err) << client.err.Text();
    EXPECT_EQ(OptsOf(client.value).ValidateCertificate, c.wantValidate);
    EXPECT_EQ(OptsOf(client.value).CompressPrintJobs, true);
    EXPECT_EQ(OptsOf(client.value).ConnectTimeout, 30s);
    EXPECT_EQ(client.value->IsReady(kit::Context()), c.wantReady);

    auto created = logs.Find("Creating HTTP client...");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Field("basURL"), server->BaseURL());
    EXPECT_EQ(created->Field("serverHasValidCert"), c.wantProbeLine == kValidLine ? "true" : "false");
    for (auto line : {kValidLine, kCertErrorLine, kUnknownLine})
      EXPECT_EQ(logs.Count(line), line == c.wantProbeLine ? 1u : 0u) << line;
    EXPECT_EQ(server->Count("/"), c.wantProbeLine == kValidLine ? 1u : 0u);

    auto pin = factory.Pins()->Get(CertificatePins::ServerKey(server->BaseURL()));
    EXPECT_EQ(pin.has_value(), c.wantPin);
    if (pin) {
      EXPECT_EQ(*pin, server->KeyPin());
    }
    EXPECT_EQ(logs.Count(kPinnedLine), c.wantPin ? 1u : 0u);
    if (!c.wantReady) {
      auto printers = client.value->QueryPrinters(kit::Context());
      EXPECT_TRUE(isTLSCertificateError(printers.err)) << printers.err.Text();
      EXPECT_EQ(server->Requests().size(), 0u) << "nothing reaches a server whose certificate fails";
    }
  }
}

TEST(CertificateProbe, AnyAnswerPassesAndNoAnswerIsUnknown) {
  testing_logcapture::LogCapture logs;
  auto server = Serve(ps::CertKind::CASigned);
  ps::Answer missing;
  missing.status = 404;
  server->SetRoot(missing);
  ClientFactory factory(TestOptions());
  EXPECT_TRUE(factory.hasValidCert(server->BaseURL()));
  EXPECT_FALSE(factory.hasValidCert("http" + server->BaseURL().substr(5)));

  auto url = server->BaseURL();
  server->Stop();
  EXPECT_FALSE(factory.hasValidCert(url));
  auto line = logs.Find(kUnknownLine);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Field("serverURL"), url);
  EXPECT_FALSE(line->error.empty());
  EXPECT_FALSE(isTLSCertificateError(kit::Error::New("x509: a text that only looks like one")));
}

TEST(CertificatePinning, ASecondServerAtThePinnedAddressIsRefused) {
  testing_logcapture::LogCapture logs;
  ClientFactory factory(TestOptions());
  auto first = Serve(ps::CertKind::SelfSigned);
  int port = first->Port();
  std::string url = first->BaseURL();
  auto client = factory.GetClient(kit::Context(), url, true);
  ASSERT_FALSE(client.err);
  ASSERT_TRUE(client.value->IsReady(kit::Context()));
  first->Stop();
  first.reset();

  auto impostor = Serve(ps::CertKind::SelfSigned, port);
  ASSERT_NE(impostor->KeyPin(), factory.Pins()->Get(CertificatePins::ServerKey(url)));
  api::nimbra::JobParams job;
  job.ID = "1";
  job.PrinterName = url + "/printers/A";
  job.SetUsernamePassword("ann", "secret");
  auto sent = client.value->SendPrintJob(kit::Context(), job, std::make_shared<kit::StringReader>("doc"), 3);
  ASSERT_TRUE(sent.err);
  EXPECT_NE(sent.err.Text().find("peer certificate rejected"), std::string::npos) << sent.err.Text();

  // The cache finds the client not ready and makes a new one: the pin stays.
  auto again = factory.GetClient(kit::Context(), url, true);
  ASSERT_FALSE(again.err);
  EXPECT_NE(again.value, client.value);
  EXPECT_FALSE(again.value->IsReady(kit::Context()));
  EXPECT_EQ(impostor->Requests().size(), 0u) << "no request, and no credential, reached the second server";
  EXPECT_EQ(logs.Count(kPinnedLine), 1u) << "one warning per server";
  EXPECT_EQ(logs.Find(kPinnedLine)->level, kit::log::WarnLevel);
  EXPECT_EQ(logs.Find(kPinnedLine)->Field("serverURL"), url);
}

TEST(CertificatePinning, ServerKeys) {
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
    EXPECT_EQ(CertificatePins::ServerKey(c.a) == CertificatePins::ServerKey(c.b), c.same);
  }
}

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
  down.status = 503;
  server->SetServerConfig(down);
  auto c = factory.GetClient(kit::Context(), url, false);
  ASSERT_FALSE(c.err);
  EXPECT_NE(c.value, a.value);
  EXPECT_EQ(logs.Count("Closing stale cached client"), 1u);
  EXPECT_EQ(logs.Count("Closing client"), 1u);
  EXPECT_EQ(server->Count("/"), 3u) << "the replacement probes the certificate again";

  server->SetServerConfig(ps::Ok("{}"));
  auto d = factory.GetClient(kit::Context(), url, false);
  EXPECT_EQ(d.value, c.value);
}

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
  EXPECT_EQ(client.value->GetPrinters(kit::Context()).err.Text(),
            "unsuccessful printer query response: 404 (404 Not Found)");
}

}  // namespace
}  // namespace client::localprint
