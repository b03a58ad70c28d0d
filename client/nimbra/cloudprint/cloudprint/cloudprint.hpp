// The cloud print client of one link, and the process-wide cache of them by link URL.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/config/config.hpp"
#include "client/nimbra/cloudprint/cloudprintlink/link.hpp"
#include "client/nimbra/nimbraapi/client.hpp"
#include "cloud/client/client.hpp"
#include "cloud/connection/policy.hpp"
#include "cloud/nimbracloudprint/client.hpp"
#include "kit/base/context.hpp"
#include "kit/base/result.hpp"

namespace client::nimbra::cloudprint::cloudprint {

inline constexpr std::string_view ProductLabel = "Zentrel Nimbra Print Client";
inline constexpr std::string_view PlatformID = "NimbraPrintClientVexl_windows";

// "Zentrel Nimbra Print Client 1.0.1602/NimbraPrintClientVexl_windows": the
// client version of every job and the signalling user agent.
std::string VersionID();

// A link paired with its connected session; shared by every caller of the cache.
class Client final : public nimbraapi::Client {
 public:
  Client(cloudprintlink::Link link, std::shared_ptr<cloud::nimbracloudprint::Client> session)
      : link_(std::move(link)), session_(std::move(session)) {}

  kit::Error Close() override { return session_->Close(); }
  // The printers behind the link, in the server's order; an empty list when none.
  kit::Result<nimbraapi::Printers> GetPrinters(const kit::Context& ctx) override;
  // Ready, connected, and a ping could be sent.
  bool IsReady(const kit::Context& ctx) override { return session_->IsReady(ctx); }
  kit::Result<std::vector<api::nimbra::Printer>> QueryPrinters(const kit::Context& ctx) override {
    return session_->QueryPrinters(ctx);
  }
  kit::Result<api::nimbra::JobResponse> SendPrintJob(const kit::Context& ctx, api::nimbra::JobParams params,
                                                     std::shared_ptr<kit::Reader> content, int64_t length) override {
    return session_->SendPrintJob(ctx, params, content, length);
  }
  kit::Result<api::nimbra::ServerInfo> ServerInfo(const kit::Context& ctx) override {
    return session_->ServerInfo(ctx);
  }

  const cloudprintlink::Link& Link() const { return link_; }
  cloud::nimbracloudprint::Client& Session() const { return *session_; }

 private:
  const cloudprintlink::Link link_;
  const std::shared_ptr<cloud::nimbracloudprint::Client> session_;
};

// The cached client of the link while it is ready; otherwise a new one, made
// under the cache's lock (so one at a time in the process) and cached.
kit::Result<std::shared_ptr<Client>> GetClient(const kit::Context& ctx, const std::string& linkURL);
// A new client for the link: its record from the server link map (or parsed
// and stored there), a session built through the link's signalling host, and
// the print token stored back with the link.
kit::Result<std::shared_ptr<Client>> NewClient(const kit::Context& ctx, const std::string& linkURL);

// The policy of the configuration's cloud print switches, without idle check.
cloud::connection::Policy connectionPolicy(const config::NPClientConfig& cfg);

// Changes the options that NewClient builds with. None in production; tests
// point the signalling at a fake service and shorten the session's timings.
using OptionsAdjuster =
    std::function<void(cloud::client::NewClientOpts& signalling, cloud::nimbracloudprint::ClientOpts& session)>;
void SetOptionsAdjuster(OptionsAdjuster adjust);

}  // namespace client::nimbra::cloudprint::cloudprint
