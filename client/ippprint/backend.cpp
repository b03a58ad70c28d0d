#include "client/ippprint/backend.hpp"

#include <algorithm>
#include <filesystem>

#include <boost/url/url.hpp>

#include "client/ippconvert/ippconvert.hpp"
#include "client/ippurl/http.hpp"
#include "client/nimbraclient/printer_url.hpp"
#include "client/util/ipputil/ipputil.hpp"
#include "ipp/operations.hpp"
#include "kit/log/log.hpp"

namespace client::ippprint {

NimbraPrintBackend::NimbraPrintBackend(std::shared_ptr<const PrintJobRouter> router, BackendOptions options)
    : supportedColor{"monochrome", "color"},
      supportedOrientations(defaultOrientations()),
      supportedMediaTypes(defaultMediaTypes()),
      supportedCopies{1, 1000000},
      printJobRouter(std::move(router)),
      options_(std::move(options)) {
  for (const auto& m : supportedMediaTypes) {
    if (m->Name == "iso_a4_210x297mm") defaultMediaType = m;
  }
  if (!options_.flags) options_.flags = CurrentFlags;
  if (!options_.submitter) options_.submitter = &JobSubmitter();
}

std::shared_ptr<NimbraPrintBackend> newNimbraPrintBackend(std::shared_ptr<const PrintJobRouter> router,
                                                          BackendOptions options) {
  return std::make_shared<NimbraPrintBackend>(std::move(router), std::move(options));
}

std::shared_ptr<NimbraPrintBackend> NewNimbraPrintBackend(std::string knownHostURL, bool strictSSL) {
  return newNimbraPrintBackend(newPrintJobRouter(std::move(knownHostURL), strictSSL));
}

ipp::PrintSys::PrinterResult NimbraPrintBackend::GetPrinterAttr(const std::string& printerName) {
  kit::log::WithFields("printerName", printerName).Debug("IppBackend:GetPrinterAttr");
  auto p = std::make_shared<ipp::PrinterAttributes>();
  p->PrinterName = printerName;
  p->PrinterLocation = "Zentrel Nimbra Print";
  p->ColorSupported = supportedColor;
  p->SidesSupported = supportedOrientations;
  p->CopiesSupported = supportedCopies;
  p->MediaSupported = supportedMediaTypes;
  p->MediaDefault = defaultMediaType;
  p->PrinterState = std::make_shared<ipp::PrinterState>(ipp::PrinterState{3, {}, "", true});
  return {p, true};
}

kit::Result<std::shared_ptr<ipp::JobAttributes>> NimbraPrintBackend::GetJobAttributes(const std::string& jobID) {
  kit::log::WithFields("jobID", jobID).Debug("IppBackend:GetJobAttributes");
  return std::make_shared<ipp::JobAttributes>(jobState(jobID));
}

// A job the submitter still holds is not final: waiting for sign-in it is
// stopped, queued or being sent it is processing, so that the IPP client keeps
// asking until it has ended. An id the submitter never had (or has forgotten)
// reads completed.
ipp::JobAttributes NimbraPrintBackend::jobState(const std::string& jobID) const {
  using printsubmit::JobStatusKind;
  auto st = options_.submitter->StatusOf(jobID);
  switch (st.kind) {
    case JobStatusKind::Waiting:
      return {JobStateProcessingStopped, 0, "Waiting for sign-in"};
    case JobStatusKind::Sending:
      return {JobStateProcessing, 0, ""};
    case JobStatusKind::Failed:
      return {JobStateAborted, 0, st.message};
    case JobStatusKind::Canceled:
      return {JobStateCanceled, 0, st.message};
    case JobStatusKind::Delivered:
    case JobStatusKind::Unknown:
      break;
  }
  return {JobStateCompleted, 0, ""};
}

ipp::PrintSys::CancelOutcome NimbraPrintBackend::CancelJob(const std::string& jobID) {
  kit::log::WithFields("jobID", jobID).Debug("IppBackend:CancelJob");
  return options_.submitter->CancelWaitingJob(jobID) ? CancelOutcome::Canceled : CancelOutcome::NotPossible;
}

api::nimbra::JobParams NimbraPrintBackend::createJobParams(const std::optional<boost::urls::url>& route,
                                                           const ipp::Job& job) const {
  std::string base = route ? std::string(route->buffer()) : std::string(CloudPrintBaseURL);
  auto params = ippconvert::JobParams(nimbraclient::PrinterURL(base, job.PrinterName), job);
  params.RequestRememberMeToken();
  return params;
}

namespace {

// The print system's own id of the job (CUPS passes its job-uuid on), which a
// job keeps when it is sent again; empty when the client gave none.
std::string jobUUID(const ipp::Job& job) {
  if (job.IPPRequests.empty() || !job.IPPRequests.front()) return "";
  auto attr = job.IPPRequests.front()->GetAttr("job-uuid");
  const std::string* text = attr && !attr->Values.empty() ? attr->Values.front().Text() : nullptr;
  return text && text->starts_with("urn:uuid:") && text->size() <= 64 ? *text : std::string();
}

}  // namespace

kit::Result<std::string> NimbraPrintBackend::Print(std::shared_ptr<ipp::Job> job) {
  kit::Context ctx = util::ipputil::JobContext(*job);
  auto b = kit::log::FromContext(ctx);

  auto route = printJobRouter->RouteJobToLocalURL(*job);
  const ipp::MediaType& media = job->Media ? *job->Media : ipp::MediaType{};
  auto printLine =
      b.WithFields("jobID", job->IPPId, "printerName", job->PrinterName, "requestingUserName", job->RequestingUserName,
                   "copies", job->Copies, "colourMode", job->ColorMode, "jobName", job->JobName, "pageRange",
                   kit::Sprintf("{%d %d}", job->PageRange.Upper, job->PageRange.Lower), "media",
                   kit::Sprintf("&{%s %s %d %d}", media.Name, media.Description, media.Width, media.Height),
                   "documentFormat", job->DocumentFormat, "sides", job->Sides);
  if (route) printLine = printLine.WithFields("printLocalURL", std::string(route->buffer()));
  printLine.Debug("IppBackend:Print");

  int64_t length = util::ipputil::ContentLength(*job);
  if (length == -1) b.Debug("Job spanning multiple requests, content length not available");

  kit::Context sendCtx = b.WithFields("jobID", job->IPPId).NewContext(ctx);
  auto params = createJobParams(route, *job);

  auto fail = [&b](const kit::Error& err) -> kit::Result<std::string> {
    b.WithError(err).Error("Nimbra Print job failed during send.");
    return kit::Errorf("error sending Nimbra Print job: %w", err);
  };
  auto details = options_.submitter->NewPrintJobDetails(sendCtx, route.has_value(), job->PrinterName, std::move(params),
                                                        job->DocumentContentReader, length);
  if (details.err) return fail(details.err);
  // What a later run needs to answer for the job again when it waits across a restart.
  details.value.labels = {{"ippJobID", std::to_string(job->IPPId)},
                          {"printerName", job->PrinterName},
                          {"jobName", job->JobName},
                          {"requestingUserName", job->RequestingUserName},
                          {"documentFormat", job->DocumentFormat},
                          {"copies", std::to_string(job->Copies)},
                          {"jobUUID", jobUUID(*job)}};
  auto submitted = options_.submitter->Submit(details.value);
  if (submitted.err) return fail(submitted.err);

  b.Info(submitted.sent ? "Nimbra Print job sent" : "Nimbra Print job not sent, waiting for retry...");
  return submitted.jobID;
}

ipp::RequestHandler NimbraPrintBackend::basicLoggingHandler(ipp::RequestHandler next) const {
  return [next = std::move(next), type = clientType()](const std::shared_ptr<ipp::Request>& r, ipp::Response& resp) {
    r->ClientType = type;
    if (r->HTTPRequest) {
      auto info = std::make_shared<ipp::HTTPRequestInfo>(*r->HTTPRequest);
      info->Context = kit::log::FromContext(info->Context).WithFields("clientType", type).NewContext(info->Context);
      r->HTTPRequest = std::move(info);
    }
    next(r, resp);
  };
}

namespace {

// The IPP record of a job that an earlier run handed over, from the labels Print gave it.
std::optional<ipp::Job> ResumedIPPJob(const printsubmit::ReloadedJob& r) {
  auto label = [&r](const char* key) {
    auto it = r.labels.find(key);
    return it == r.labels.end() ? std::string() : it->second;
  };
  ipp::Job job;
  try {
    // A record too damaged to hold its labels still names its job, whose ID is the IPP job id.
    std::string id = label("ippJobID");
    job.IPPId = std::stoi(id.empty() ? r.jobID : id);
    job.Copies = label("copies").empty() ? 0 : std::stoi(label("copies"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (job.IPPId <= 0) return std::nullopt;
  job.PrinterName = label("printerName");
  job.JobName = label("jobName");
  job.RequestingUserName = label("requestingUserName");
  job.DocumentFormat = label("documentFormat");
  job.State = JobStateProcessing;
  return job;
}

}  // namespace

ipp::RequestHandler NimbraPrintBackend::setupHandlers() const {
  auto self = std::make_shared<NimbraPrintBackend>(*this);
  ipp::OperationOptions oo;
  // Ids continue across runs, so that an id of an earlier run's job never answers for a new one.
  // A mark that cannot be read goes on after the highest id the earlier runs' ends and kept jobs name.
  if (std::string folder = options_.submitter->options().keptJobsFolder; !folder.empty()) {
    int32_t last = printsubmit::LoadLastJobID(folder);
    if (const auto& ends = options_.submitter->options().ends) last = std::max(last, ends->HighestID());
    for (const auto& reloaded : options_.submitter->ReloadedJobs())
      if (auto job = ResumedIPPJob(reloaded)) last = std::max(last, job->IPPId);
    oo.earlierRunsLastID = last;
    oo.jobStore = ipp::defaultJobStore(ipp::JobIDMark{
        [last] { return last; }, [folder](int32_t id) { return printsubmit::SaveLastJobID(folder, id); }});
  }
  // The submitter records each job's end there the moment it learns it; the
  // listener answers from the same journal, in this run and the next.
  oo.ends = options_.submitter->options().ends;
  auto operations = std::make_shared<ipp::defaultOperationHandler>(self, std::move(oo));
  // The jobs an earlier run left waiting are answered and polled again under their own ids.
  for (const auto& reloaded : options_.submitter->ReloadedJobs()) {
    auto job = ResumedIPPJob(reloaded);
    if (!job) continue;
    if (kit::Error err = operations->ResumeJob(*job, reloaded.jobID)) {
      kit::log::WithFields("jobID", reloaded.jobID).WithError(err).Error("Cannot answer for a job of an earlier run");
    }
  }
  // Jobs an earlier run ended not printed, or handed over without an answer,
  // end so in the spooler too, which then never sends them again.
  options_.submitter->EndEarlierRunsJobsInSpooler();
  ipp::RequestHandler h = ipp::DefaultRequestHandler(operations);
  if (options_.flags().fullIPPLogging) return util::ipputil::DebugLoggingHandler(std::move(h));
  return basicLoggingHandler(std::move(h));
}

kit::httpserver::Handler NimbraPrintBackend::CreateMiddleware(kit::httpserver::Handler) const {
  kit::log::Debug("Creating IPP middleware handler for local and cloud printing...");
  kit::httpserver::Handler ippHandler = ipp::HandlerWrapper(setupHandlers());
  kit::httpserver::Handler ownStep = [ippHandler](kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) {
    auto b = kit::log::FromContext(r.Context());
    b.Debug("Sending IPP request to Nimbra Print");
    r.SetContext(b.NewContext(r.Context()));
    ippHandler(w, r);
  };
  return ippurl::URLParsingMiddleware(util::ipputil::LoggingMiddleware(std::move(ownStep)));
}

}  // namespace client::ippprint
