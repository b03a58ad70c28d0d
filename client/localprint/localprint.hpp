// The client service's local-network print-server clients: one cached client
// per server base URL, each made with the certificate decision for its server.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "client/localprint/presentedkeys.hpp"
#include "client/nimbra/nimbraapi/client.hpp"
#include "client/nimbra/nimbraapi/clientcache.hpp"
#include "client/nimbraprint/client.hpp"
#include "kit/base/context.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/httputils/client.hpp"

namespace client::localprint {

using namespace std::chrono_literals;

inline constexpr std::string_view VersionID = "Zentrel Nimbra Print Client/NimbraPrintClientVexl_windows";

// A local-network client as the extended client the cache hands out.
class httpPrintClient final : public nimbra::nimbraapi::Client {
 public:
  explicit httpPrintClient(std::shared_ptr<nimbraprint::Client> client) : client_(std::move(client)) {}

  kit::Error Close() override { return client_->Close(); }
  kit::Result<nimbra::nimbraapi::Printers> GetPrinters(const kit::Context& ctx) override;
  bool IsReady(const kit::Context& ctx) override { return client_->IsReady(ctx); }
  kit::Result<std::vector<api::nimbra::Printer>> QueryPrinters(const kit::Context& ctx) override {
    return client_->QueryPrinters(ctx);
  }
  kit::Result<api::nimbra::JobResponse> SendPrintJob(const kit::Context& ctx, api::nimbra::JobParams params,
                                                     std::shared_ptr<kit::Reader> content, int64_t length) override {
    return client_->SendPrintJob(ctx, std::move(params), std::move(content), length);
  }
  kit::Result<api::nimbra::ServerInfo> ServerInfo(const kit::Context& ctx) override { return client_->ServerInfo(ctx); }
  std::string String() const { return client_->String(); }

  const std::shared_ptr<nimbraprint::Client>& Inner() const { return client_; }

 private:
  std::shared_ptr<nimbraprint::Client> client_;
};

struct FactoryOptions {
  // Trusted roots (PEM) of the certificate probe and of verified clients; empty: the system's.
  std::string rootCAPEM;
  kit::Duration probeTimeout = 30s;
  kit::Duration connectTimeout = 30s;
  kit::Duration stallTimeout = 60s;
  kit::Duration responseTimeout = 60s;
};

// Makes and caches the clients. The process has one (Default()); tests make their own.
class ClientFactory {
 public:
  explicit ClientFactory(FactoryOptions options = {});

  // The cached client for the base URL (exactly as given) when it is ready;
  // otherwise a new one, which replaces the stale one. The cache is made by the
  // first call, with that call's flag for every client it will make.
  kit::Result<std::shared_ptr<nimbra::nimbraapi::Client>> GetClient(const kit::Context& ctx, const std::string& baseURL,
                                                                    bool insecureCertsAllowed);
  // A new client. Its server's certificate is verified when the probe passes or
  // insecure certificates are not allowed; otherwise the client uses the
  // certificate the server presents, and a change of its key is logged.
  kit::Result<std::shared_ptr<nimbra::nimbraapi::Client>> NewHTTPClient(const kit::Context& ctx,
                                                                        const std::string& baseURL,
                                                                        bool insecureCertsAllowed);
  // True when the server answers an https request whose certificate verifies.
  bool hasValidCert(const std::string& serverURL);

  const std::shared_ptr<PresentedKeys>& Keys() const { return keys_; }

 private:
  FactoryOptions opts_;
  std::once_flag cacheOnce_;
  std::shared_ptr<nimbra::nimbraapi::ClientCache> cache_;
  std::shared_ptr<PresentedKeys> keys_;
  kit::httputils::HttpClient probe_;
};

// The process-wide factory.
ClientFactory& Default();
// The options the process-wide factory is made with; only before its first
// use has any effect (test drivers shorten the time limits with it).
void SetDefaultOptions(FactoryOptions options);

kit::Result<std::shared_ptr<nimbra::nimbraapi::Client>> GetClient(const kit::Context& ctx, const std::string& baseURL,
                                                                  bool insecureCertsAllowed);
kit::Result<std::shared_ptr<nimbra::nimbraapi::Client>> NewHTTPClient(const kit::Context& ctx,
                                                                      const std::string& baseURL,
                                                                      bool insecureCertsAllowed);

// A failure of the certificate's verification (chain, validity or host name).
bool isTLSCertificateError(const kit::Error& err);

}  // namespace client::localprint
