// A job submitter of its own over the test print server, with the collaborators the IPP back end and the router take.
#pragma once

#include <any>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "client/auth/repo/credentials.hpp"
#include "client/ippprint/backend.hpp"
#include "client/ippprint/router.hpp"
#include "client/localprint/localprint.hpp"
#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"
#include "client/nimbra/nimbraapi/authmode.hpp"
#include "client/printsubmit/submitter.hpp"
#include "testing/printserver/printserver.hpp"

namespace testing_printstack {

// A cloud print client that reads each document whole and keeps the parameters it was asked to send.
class RecordingCloudClient final : public client::nimbra::nimbraapi::Client {
 public:
  kit::Error Close() override { return {}; }
  kit::Result<client::nimbra::nimbraapi::Printers> GetPrinters(const kit::Context&) override { return {}; }
  bool IsReady(const kit::Context&) override { return true; }
  kit::Result<std::vector<client::api::nimbra::Printer>> QueryPrinters(const kit::Context&) override { return {}; }
  kit::Result<client::api::nimbra::JobResponse> SendPrintJob(const kit::Context&, client::api::nimbra::JobParams params,
                                                             std::shared_ptr<kit::Reader> content,
                                                             int64_t length) override;
  kit::Result<client::api::nimbra::ServerInfo> ServerInfo(const kit::Context&) override { return {}; }

  std::vector<client::api::nimbra::JobParams> Sent() const;

 private:
  mutable std::mutex mu_;
  std::vector<client::api::nimbra::JobParams> sent_;
};

struct PrintStackOptions {
  testing_printserver::PrintServerOptions server;
  // Where jobs are spooled; empty: a new folder that the stack removes.
  std::filesystem::path spoolFolder;
  // Where jobs wait across restarts, with the journal of their ends; empty: none.
  std::filesystem::path keptJobsFolder;
  client::ippprint::Flags flags{false, false, false, 30};
};

class PrintStack {
 public:
  explicit PrintStack(PrintStackOptions options = {});
  // Stops the submitter (closing what it holds) and removes its own spool folder.
  ~PrintStack();
  PrintStack(const PrintStack&) = delete;
  PrintStack& operator=(const PrintStack&) = delete;

  // Empty when the print server started.
  kit::Error StartError() const { return startErr_; }
  testing_printserver::PrintServer& Server() { return *server_; }
  client::printsubmit::Submitter& Submitter() { return *submitter_; }
  client::nimbra::nimbraapi::AuthModeMap& Modes() { return modes_; }
  client::auth::repo::CredentialsCache& Credentials() { return creds_; }
  client::nimbra::cloudprint::cloudprintlink::PrinterLinkMap& Links() { return links_; }
  RecordingCloudClient& Cloud() { return *cloud_; }
  const std::filesystem::path& SpoolFolder() const { return spool_; }

  void SetFlags(client::ippprint::Flags f);
  client::ippprint::FlagsFunc Flags();
  // The local-network clients of the stack's own factory (the test server's certificate is not verified).
  client::ippprint::LocalClientFunc LocalClients();
  client::printsubmit::CloudClientFunc CloudClients();
  client::ippprint::BackendOptions BackendOptions();
  client::ippprint::RouterOptions RouterOptions();

  size_t SpoolFiles() const;
  // Waits until the spool folder is empty; false after the limit.
  bool SpoolEmpties(kit::Duration limit = std::chrono::seconds(5)) const;
  std::vector<std::any> Events() const;
  template <class T>
  std::vector<T> EventsOf() const {
    std::vector<T> out;
    for (const auto& e : Events()) {
      if (const auto* v = std::any_cast<T>(&e)) out.push_back(*v);
    }
    return out;
  }

 private:
  kit::Error startErr_;
  std::unique_ptr<testing_printserver::PrintServer> server_;
  client::localprint::ClientFactory factory_;
  client::nimbra::nimbraapi::AuthModeMap modes_;
  client::auth::repo::CredentialsCache creds_;
  client::nimbra::cloudprint::cloudprintlink::PrinterLinkMap links_;
  std::shared_ptr<RecordingCloudClient> cloud_ = std::make_shared<RecordingCloudClient>();
  std::filesystem::path spool_;
  bool ownSpool_ = false;
  mutable std::mutex mu_;
  std::vector<std::any> events_;
  client::ippprint::Flags flags_;
  std::unique_ptr<client::printsubmit::Submitter> submitter_;
};

}  // namespace testing_printstack
