// The print-server client interface, whatever the road to the server.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client/api/nimbra/jobparams.hpp"
#include "client/api/nimbra/printer.hpp"
#include "kit/base/context.hpp"
#include "kit/base/io.hpp"
#include "kit/base/result.hpp"

namespace client::api::nimbra {

class Client {
 public:
  virtual ~Client() = default;

  // The server can be reached and a job can be sent now.
  virtual bool IsReady(const kit::Context& ctx) = 0;
  // The printers the server publishes.
  virtual kit::Result<std::vector<Printer>> QueryPrinters(const kit::Context& ctx) = 0;
  // Sends one job: the parameters (a copy), the document and its length in
  // bytes. The document is shared so that an attempt abandoned by a time-out
  // cannot outlive it.
  virtual kit::Result<JobResponse> SendPrintJob(const kit::Context& ctx, JobParams params,
                                                std::shared_ptr<kit::Reader> content, int64_t length) = 0;
  virtual kit::Result<nimbra::ServerInfo> ServerInfo(const kit::Context& ctx) = 0;
};

}  // namespace client::api::nimbra
