// The job router: the local network or cloud print, decided once per job.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/boosturl/urlfwd.hpp"

#include "client/api/nimbra/client.hpp"
#include "client/ippprint/options.hpp"
#include "ipp/job.hpp"
#include "ipp/model.hpp"
#include "kit/base/context.hpp"
#include "kit/base/result.hpp"

namespace client::ippprint {

class PrintJobRouter {
 public:
  virtual ~PrintJobRouter() = default;
  // The base URL of the print server to send the job to on the local network;
  // none sends it through cloud print.
  virtual std::optional<boost::urls::url> RouteJobToLocalURL(const ipp::Job& job) const = 0;
};

// The local-network client of a server base URL; the flag lets an unverified certificate pass.
using LocalClientFunc = std::function<kit::Result<std::shared_ptr<api::nimbra::Client>>(
    const kit::Context& ctx, const std::string& baseURL, bool insecureAllowed)>;

// What the router reads and asks; empty members take the process's own.
struct RouterOptions {
  FlagsFunc flags;
  LocalClientFunc getLocalClient;
};

class printJobRouter final : public PrintJobRouter {
 public:
  printJobRouter(std::string knownHostURL, bool strictSSL, RouterOptions options = {});

  std::optional<boost::urls::url> RouteJobToLocalURL(const ipp::Job& job) const override;
  // With cloud printing off always; with it on only when local printing is
  // preferred and the job's server answers.
  bool CanPrintLocally(const ipp::Job& job) const;

 private:
  bool canSendLocally(const ipp::HTTPRequestInfo& r) const;
  kit::Result<bool> isLocallyAccessible(const kit::Context& ctx, const boost::urls::url& serverURL) const;
  std::optional<boost::urls::url> getLocalServerURL(const ipp::Job& job) const;

  const std::string knownHostURL;
  const bool strictSSL;
  const RouterOptions options_;
};

std::shared_ptr<printJobRouter> newPrintJobRouter(std::string knownHostURL, bool strictSSL, RouterOptions options = {});

}  // namespace client::ippprint
