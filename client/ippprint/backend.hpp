// The print back end behind the loopback IPP listener: printer attributes, job states, and the hand-over of jobs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/boosturl/urlfwd.hpp"

#include "client/api/nimbra/jobparams.hpp"
#include "client/ippprint/options.hpp"
#include "client/ippprint/router.hpp"
#include "client/printsubmit/submitter.hpp"
#include "ipp/handler.hpp"
#include "ipp/printsys.hpp"
#include "kit/httpserver/handler.hpp"

namespace client::ippprint {

// Job states the back end reports.
inline constexpr ipp::JobState JobStateProcessing = 5;
inline constexpr ipp::JobState JobStateProcessingStopped = 6;
inline constexpr ipp::JobState JobStateCanceled = 7;
inline constexpr ipp::JobState JobStateAborted = 8;
inline constexpr ipp::JobState JobStateCompleted = 9;

// The base URL of jobs that go through cloud print.
inline constexpr std::string_view CloudPrintBaseURL = "https://127.0.0.1:9164";

// The 41 media every printer offers, in order; fixed for the life of the process.
const std::vector<std::shared_ptr<ipp::MediaType>>& defaultMediaTypes();
const std::vector<ipp::SidesType>& defaultOrientations();

// The collaborators of the back end; empty members take the process's own.
struct BackendOptions {
  FlagsFunc flags;
  printsubmit::Submitter* submitter = nullptr;
};

// The process-wide submitter, as the back end and the printer deployment reach it.
inline printsubmit::Submitter& JobSubmitter() { return printsubmit::DefaultSubmitter(); }

class NimbraPrintBackend final : public ipp::PrintSys {
 public:
  NimbraPrintBackend(std::shared_ptr<const PrintJobRouter> router, BackendOptions options);

  kit::Result<std::shared_ptr<ipp::JobAttributes>> GetJobAttributes(const std::string& jobID) override;
  PrinterResult GetPrinterAttr(const std::string& printerName) override;
  kit::Result<std::string> Print(std::shared_ptr<ipp::Job> job) override;
  // Only a job that waits for sign-in can be cancelled.
  CancelOutcome CancelJob(const std::string& jobID) override;

  // The listener's handler: port-path parsing, request logging, this back
  // end's own step, the IPP handler. next is never called: every request is
  // answered here.
  kit::httpserver::Handler CreateMiddleware(kit::httpserver::Handler next) const;
  // Marks the request as a Windows client's and adds "clientType" to its log fields.
  ipp::RequestHandler basicLoggingHandler(ipp::RequestHandler next) const;
  std::string clientType() const { return "windows"; }

 private:
  ipp::RequestHandler setupHandlers() const;
  ipp::JobAttributes jobState(const std::string& jobID) const;
  api::nimbra::JobParams createJobParams(const std::optional<boost::urls::url>& route, const ipp::Job& job) const;

  std::vector<ipp::ColorType> supportedColor;
  std::vector<ipp::SidesType> supportedOrientations;
  std::vector<std::shared_ptr<ipp::MediaType>> supportedMediaTypes;
  ipp::CopiesSupported supportedCopies;
  std::shared_ptr<ipp::MediaType> defaultMediaType;
  std::shared_ptr<const PrintJobRouter> printJobRouter;
  BackendOptions options_;
};

std::shared_ptr<NimbraPrintBackend> newNimbraPrintBackend(std::shared_ptr<const PrintJobRouter> router,
                                                          BackendOptions options = {});
// A back end over a router with the known host and the strict switch.
std::shared_ptr<NimbraPrintBackend> NewNimbraPrintBackend(std::string knownHostURL, bool strictSSL);

}  // namespace client::ippprint
