// A print server that answers every route with nesting as deep as the answer
// cap allows: each call fails, and memory follows the answer's bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include "client/nimbraprint/client.hpp"
#include "kit/base/io.hpp"
#include "kit/httputils/answer.hpp"
#include "testing/printserver/printserver.hpp"
#include "testing/process/process.hpp"

namespace client::nimbraprint {
namespace {

using namespace std::chrono_literals;
namespace ps = testing_printserver;

class NestedAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = ps::PrintServer::Start({.cert = ps::CertKind::CASigned});
    ASSERT_FALSE(srv.err) << srv.err.Text();
    server = std::move(srv.value);
    ClientOpts o;
    o.ValidateCertificate = true;
    o.RootCAPEM = ps::PrintServer::CAPem().value;
    o.StallTimeout = 30s;
    o.ResponseTimeout = 30s;
    auto c = ClientBuilder().VersionID("test/1").WithOptions(o).Build(kit::Context(), server->BaseURL());
    ASSERT_FALSE(c.err);
    client = c.value;
  }

  api::nimbra::JobParams Job(const std::string& printer) const {
    api::nimbra::JobParams p;
    p.ID = "17";
    p.PrinterName = server->BaseURL() + "/printers/" + printer;
    p.DocumentName = "report.pdf";
    return p;
  }

  kit::Error Send(const std::string& printer) {
    return client->SendPrintJob(kit::Context(), Job(printer), std::make_shared<kit::StringReader>("%PDF-1.4"), 8).err;
  }

  // Peak resident memory growth over fn, in KiB; reported for the record.
  template <class F>
  int64_t Growth(const char* what, F fn) {
    int64_t before = testing::process::PeakRSSKiB();
    fn();
    int64_t grown = testing::process::PeakRSSKiB() - before;
    std::cout << what << ": peak resident memory grew by " << grown << " KiB\n";
    return grown;
  }

  // As deep as the answer cap lets a peer nest.
  const std::string nested = std::string(kit::httputils::MaxAnswerBytes, '[');
  std::unique_ptr<ps::PrintServer> server;
  std::shared_ptr<Client> client;
};

TEST_F(NestedAnswers, EveryRouteRefusesThem) {
  server->SetServerConfig(ps::Ok(nested));
  server->SetPrinters(ps::Ok(nested));
  server->SetPrinterAnswer("Office", ps::Ok(nested));
  ps::Answer refusal = ps::Ok(nested);
  refusal.status = 401;
  server->SetPrinterAnswer("Locked", refusal);
  struct Case {
    const char* route;
    std::function<kit::Error()> call;
  };
  const Case cases[] = {
      {"/server-config", [&] { return client->ServerInfo(kit::Context()).err; }},
      {"/printers", [&] { return client->QueryPrinters(kit::Context()).err; }},
      {"a job's answer", [&] { return Send("Office"); }},
      {"a job's refusal", [&] { return Send("Locked"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    kit::Error err;
    int64_t grown = Growth(c.route, [&] { err = c.call(); });
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("nested deeper than 64 levels"), std::string::npos) << err.Text();
    // The answer itself, as the server sends it and the client reads it, and
    // no more: parsed whole, it took some 150 MiB.
    if (!testing::process::SanitizerAllocator()) {
      EXPECT_LT(grown, 32 * 1024);
    }
  }
}

TEST_F(NestedAnswers, SixteenJobsInParallel) {
  server->SetPrinterAnswer("Office", ps::Ok(nested));
  std::vector<kit::Error> errs(16);
  int64_t grown = Growth("16 jobs", [&] {
    std::vector<std::jthread> jobs;
    for (auto& err : errs) jobs.emplace_back([&] { err = Send("Office"); });
  });
  for (const auto& err : errs) {
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("nested deeper than 64 levels"), std::string::npos) << err.Text();
  }
  // 16 answers of 4 MiB in flight at once; parsed whole, they took 1.7 GiB.
  if (!testing::process::SanitizerAllocator()) {
    EXPECT_LT(grown, 256 * 1024);
  }
}

}  // namespace
}  // namespace client::nimbraprint
