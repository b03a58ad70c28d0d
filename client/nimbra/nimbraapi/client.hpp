// The extended print-server client, which also lists printers and can be closed.
#pragma once

#include <vector>

#include "client/api/nimbra/client.hpp"
#include "client/api/nimbra/printer.hpp"
#include "kit/base/context.hpp"
#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace client::nimbra::nimbraapi {

using Printers = std::vector<api::nimbra::Printer>;

// Implemented by the local-network client and the cloud print client; usable
// wherever a plain client is expected.
class Client : public api::nimbra::Client {
 public:
  virtual kit::Error Close() = 0;
  virtual kit::Result<Printers> GetPrinters(const kit::Context& ctx) = 0;
};

}  // namespace client::nimbra::nimbraapi
