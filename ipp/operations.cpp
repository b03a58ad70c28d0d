#include "ipp/operations.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "ipp/attrs.hpp"
#include "ipp/names.hpp"
#include "ipp/reqattrs.hpp"
#include "ipp/tags.hpp"
#include "ipp/uri.hpp"
#include "kit/base/format.hpp"
#include "kit/log/log.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace ipp {

namespace {

constexpr JobState jobStatePending = 3;
constexpr JobState jobStatePendingHeld = 4;
constexpr JobState jobStateProcessing = 5;
constexpr JobState jobStateCanceled = 7;
constexpr JobState jobStateAborted = 8;
constexpr JobState jobStateCompleted = 9;

// Processing-stopped is not final: a back end may still hold such a job and end it later.
bool isFinalState(JobState s) { return s >= jobStateCanceled && s <= jobStateCompleted; }

// What a stored record keeps of its creating request: what later operations,
// the back end and the log lines read (ids, the request's HTTP side, the
// naming attributes), never the attribute groups whole.
std::shared_ptr<const Request> keptRequest(const std::shared_ptr<const Request>& r) {
  auto k = std::make_shared<Request>();
  k->RequestID = r->RequestID;
  k->Version = r->Version;
  k->OperationID = r->OperationID;
  k->ClientType = r->ClientType;
  k->IP = r->IP;
  k->HTTPRequest = r->HTTPRequest;
  for (const char* name :
       {"attributes-charset", "attributes-natural-language", "printer-uri", "job-uri", "requesting-user-name"}) {
    if (AttrPtr a = r->OperationAttrGroup.GetAttr(name)) k->OperationAttrGroup.push_back(a);
  }
  // CUPS sends it among the job's attributes.
  if (AttrPtr a = r->GetAttr("job-uuid")) k->OperationAttrGroup.push_back(a);
  return k;
}

std::string address(const void* p) { return p ? kit::Sprintf("0x%x", reinterpret_cast<uintptr_t>(p)) : "<nil>"; }

// The job fields a request carries. bad: an attribute of the wrong kind.
struct Extracted {
  Job job;
  bool bad = false;
};

std::string pmDuplexingToPrintsys(const std::string& pmDuplex) {
  int64_t n = 0;
  bool numeric = !pmDuplex.empty();
  size_t i = (pmDuplex.size() > 1 && (pmDuplex[0] == '+' || pmDuplex[0] == '-')) ? 1 : 0;
  if (i == pmDuplex.size()) numeric = false;
  for (size_t k = i; numeric && k < pmDuplex.size(); k++) {
    if (pmDuplex[k] < '0' || pmDuplex[k] > '9' || n > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      numeric = false;
      break;
    }
    n = n * 10 + (pmDuplex[k] - '0');
  }
  if (!numeric) {
    kit::ztlog::Errorf("pmDuplexingToPrintsys: Non-numeric value pmDuplex=%q err=%v", pmDuplex,
                       kit::Errorf("strconv.Atoi: parsing %q: invalid syntax", pmDuplex));
    return "one-sided";
  }
  if (pmDuplex[0] == '-') n = -n;
  if (n == 3) return "two-sided-short-edge";
  if (n > 1) return "two-sided-long-edge";
  return "one-sided";
}

std::string colorModelToPrintsys(std::string model) {
  std::ranges::transform(model, model.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return model.find("gray") != std::string::npos ? "monochrome" : "color";
}

// Fills the media record from "media" and "media-col"; false on a mistyped value.
bool extractMedia(const Request& r, MediaType& media) {
  auto name = readText(r.GetAttr("media"));
  if (name.bad) return false;
  if (name.ok()) media.Name = *name.value;
  auto col = readCollection(r.GetAttr("media-col"));
  if (col.bad) return false;
  if (!col.ok()) return true;
  const Collection& c = *col.value;
  Value shown(c);
  if (auto it = c.find("media-key"); it != c.end()) {
    if (!it->second.Text()) return false;
    media.Name = *it->second.Text();
  } else {
    kit::ztlog::Devf("_extractTicket: no media-key in media-size. v=%+v", shown);
  }
  auto sizeIt = c.find("media-size");
  if (sizeIt == c.end()) {
    kit::ztlog::Devf("_extractTicket: no media-size in media-col. v=%+v", shown);
    return true;
  }
  const Collection* size = sizeIt->second.Get<Collection>();
  if (!size) return false;
  auto dimension = [&](const char* member, int32_t& out) {
    auto it = size->find(member);
    if (it == size->end()) {
      kit::ztlog::Devf(std::string("_extractTicket: no ") + member + " in media-size. v=%+v", shown);
      return true;
    }
    auto n = it->second.Integer();
    if (!n) return false;
    out = static_cast<int32_t>(*n);
    return true;
  };
  return dimension("x-dimension", media.Width) && dimension("y-dimension", media.Height);
}

// The name without one leading "<digits> - ".
std::string withoutSchedulerJobID(const std::string& name) {
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') digits++;
  if (digits == 0 || name.compare(digits, 3, " - ") != 0) return name;
  return name.substr(digits + 3);
}

Extracted extractJobInfo(const std::shared_ptr<const Request>& req) {
  const Request& r = *req;
  Extracted out;
  Job& job = out.job;
  auto fail = [&] {
    out.bad = true;
    return out;
  };

  auto copies = readInteger(r.GetAttr("copies"));
  if (copies.bad) return fail();
  if (copies.ok()) {
    if (*copies.value <= 0) {
      kit::ztlog::Errorf("_extractTicket: Bad copies=%d", *copies.value);
    } else {
      job.Copies = static_cast<int32_t>(std::min<int64_t>(*copies.value, std::numeric_limits<int32_t>::max()));
    }
  }

  auto sides = readText(r.GetAttr("sides"));
  if (sides.bad) return fail();
  if (sides.ok()) {
    job.Sides = *sides.value;
    if (job.Sides != "one-sided" && job.Sides != "two-sided-long-edge" && job.Sides != "two-sided-short-edge")
      kit::ztlog::Supportf("Received unexpected ipp side value: %v", job.Sides);
  } else {
    auto pm = readText(r.GetAttr("com.apple.print.PrintSettings.PMDuplexing..n."));
    if (pm.bad) return fail();
    if (pm.ok()) job.Sides = pmDuplexingToPrintsys(*pm.value);
  }

  if (auto mode = textOrNothing(r.GetAttr("print-color-mode"))) {
    job.ColorMode = *mode;
  } else if (auto model = textOrNothing(r.GetAttr("ColorModel"))) {
    job.ColorMode = colorModelToPrintsys(*model);
  } else {
    job.ColorMode = "color";
  }

  auto uri = readText(r.GetAttr("printer-uri"));
  if (uri.bad) return fail();
  if (uri.ok()) {
    auto name = printerNameFromURI(*uri.value);
    if (name.err)
      kit::ztlog::Supportf("invalid printer uri");
    else
      job.PrinterName = name.value;
  } else {
    kit::ztlog::Supportf("extractPrinterName: No printer-uri");
  }

  if (!extractMedia(r, *job.Media)) return fail();

  for (auto [name, field] : {std::pair{"document-format", &job.DocumentFormat}, std::pair{"job-name", &job.JobName},
                             std::pair{"requesting-user-name", &job.RequestingUserName}}) {
    auto v = readText(r.GetAttr(name));
    if (v.bad) return fail();
    if (v.ok()) *field = *v.value;
  }

  // CUPS's ipp back end names a Print-Job "<its job id> - <title>"; the print
  // server is given the title.
  if (r.OperationID == OpPrintJob && r.Version == kIPP10 && r.GetAttr("job-uuid"))
    job.JobName = withoutSchedulerJobID(job.JobName);

  if (AttrPtr ranges = r.GetAttr("page-ranges")) {
    kit::ztlog::Devf("got page ranges %v", ranges->Values);
    auto first = readRange(ranges);
    if (first.bad) return fail();
    job.PageRange.Upper = first.value->Upper;
    job.PageRange.Lower = first.value->Lower;
  }

  job.IPPRequests = {req};
  return out;
}

// The fixed job attributes of the replies of Print-Job, Create-Job and Send-Document.
std::vector<attrArgs> jobReply(int32_t id, const std::string& jobURI, const std::string& reason,
                               JobState state = jobStatePending) {
  return {
      {"job-id", TagInteger, false, id},
      {"job-uri", TagURI, false, jobURI},
      {"job-state", TagEnum, false, state},
      {"job-state-reasons", TagKeyword, false, reason},
  };
}

// The reply to a job that reached the print server: final at once, so that
// CUPS's back end, whose first poll follows the answer, ends the job then and
// never takes a delivered job for one to send again.
std::vector<attrArgs> deliveredReply(int32_t id, const std::string& jobURI) {
  return jobReply(id, jobURI, jobStateReason(jobStateCompleted), jobStateCompleted);
}

// The job-uuid that CUPS gives each of its jobs and keeps when it sends the job again.
std::string jobUUIDOf(const Request& r) { return textOrNothing(r.GetAttr("job-uuid")).value_or(""); }

// Reads the rest of the document and drops it, so that the exchange ends cleanly.
void drainDocument(const std::shared_ptr<BodyReader>& reader) {
  if (!reader) return;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto got = reader->Read(buf);
    if (got.err || got.n == 0) return;
  }
}

// "status-message" (text of at most 255 octets, cut at a character boundary).
AttrPtr statusMessage(std::string text) {
  if (text.size() > 255) {
    size_t end = 255;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
    text.resize(end);
  }
  auto a = std::make_shared<Attr>();
  a->Name = "status-message";
  a->Tag = TagText;
  a->Values.emplace_back(std::move(text));
  return a;
}

Status addJobGroup(Response& resp, const std::vector<attrArgs>& args) {
  AttrListResult built = makeAttrList(args);
  if (built.status != StatusOk) return built.status;
  resp.JobAttrGroups.push_back(AttrGroup{std::move(built.attrs)});
  return StatusOk;
}

// A copy of the creating request whose context carries that request's log
// fields but the cancellation of the live exchange: the creating exchange has
// ended, and its context was cancelled with it.
std::shared_ptr<const Request> onLiveExchange(const std::shared_ptr<const Request>& creating,
                                              const std::shared_ptr<const Request>& live) {
  if (!creating || !creating->HTTPRequest || !live || !live->HTTPRequest) return creating;
  auto info = std::make_shared<HTTPRequestInfo>(*creating->HTTPRequest);
  info->Context = kit::log::FromContext(creating->HTTPRequest->Context).NewContext(live->HTTPRequest->Context);
  auto copy = std::make_shared<Request>(*creating);
  copy->HTTPRequest = std::move(info);
  return copy;
}

}  // namespace

std::string jobPlain(const Job& job) {
  std::vector<std::string> requests;
  for (const auto& r : job.IPPRequests) requests.push_back(address(r.get()));
  kit::FmtSpec plain;
  return kit::FormatStruct(plain, "ipp.Job",
                           {{"PrinterName", job.PrinterName},
                            {"Copies", job.Copies},
                            {"ColorMode", job.ColorMode},
                            {"Sides", job.Sides},
                            {"Media", address(job.Media.get())},
                            {"DocumentFormat", job.DocumentFormat},
                            {"JobName", job.JobName},
                            {"RequestingUserName", job.RequestingUserName},
                            {"PageRange", kit::Sprintf("{%d %d}", job.PageRange.Upper, job.PageRange.Lower)},
                            {"DateAndTimeAtCreation",
                             formatLocalTime(std::chrono::time_point_cast<Time::duration>(job.DateAndTimeAtCreation))},
                            {"State", job.State},
                            {"ImpressionsCompleted", job.ImpressionsCompleted},
                            {"IPPId", job.IPPId},
                            {"DocumentContentReader", address(job.DocumentContentReader.get())},
                            {"IPPRequests", requests}});
}

defaultOperationHandler::defaultOperationHandler(std::shared_ptr<PrintSys> printSys, OperationOptions options)
    : printSys_(std::move(printSys)),
      jobStore_(options.jobStore ? options.jobStore : defaultJobStore()),
      ends_(options.ends ? options.ends : JobEndJournal::Open({}).value),
      options_(std::move(options)),
      endHold_(options_.clock ? options_.clock : std::make_shared<SteadyClock>(),
               EndHoldOptions{options_.endHoldLimit, options_.endSettle, options_.endGateLimit}),
      scheduler_(options_.clock ? options_.clock : std::make_shared<SteadyClock>()) {}

defaultOperationHandler::~defaultOperationHandler() { StopPolling(); }

void defaultOperationHandler::StopPolling() {
  scheduler_.Stop();
  endHold_.Stop();
}

std::shared_ptr<OperationHandler> DefaultOperationHandler(std::shared_ptr<PrintSys> printSys,
                                                          OperationOptions options) {
  return std::make_shared<defaultOperationHandler>(std::move(printSys), std::move(options));
}

defaultOperationHandler::NewJob defaultOperationHandler::newJob(const std::shared_ptr<const Request>& r) {
  Extracted x = extractJobInfo(r);
  if (x.bad) return {nullptr, StatusErrorBadRequest};
  x.job.State = jobStatePending;
  Job kept = x.job;
  kept.IPPRequests = {keptRequest(r)};
  auto stored = jobStore_->StoreJob(std::move(kept));
  if (stored.err) {
    // Without an IPP id the job cannot be answered, polled or found again.
    kit::ztlog::Errorf("failed to store job: %v", stored.err);
    return {nullptr, StatusErrorInternal};
  }
  x.job.IPPId = stored.value;
  keepUnprinted(stored.value);
  return {std::make_shared<Job>(std::move(x.job)), StatusOk};
}

// Pruned as new records come, so that the store cannot grow with them.
void defaultOperationHandler::keepUnprinted(int32_t ippJobID) {
  std::vector<int32_t> dropped;
  auto now = scheduler_.Clock()->Now();
  {
    std::unique_lock lock(jobIDMutex_);
    unprinted_.emplace(ippJobID, now);
    // Ids grow with time, so the first is the oldest.
    while (!unprinted_.empty() &&
           (unprinted_.size() > options_.maxUnprinted || now - unprinted_.begin()->second > options_.unprintedMaxAge)) {
      dropped.push_back(unprinted_.begin()->first);
      unprinted_.erase(unprinted_.begin());
    }
  }
  for (int32_t id : dropped) {
    kit::ztlog::Devf("dropping job %d, never printed", id);
    jobStore_->DeleteJob(id);
  }
}

bool defaultOperationHandler::startPrinting(int32_t ippJobID) {
  std::unique_lock lock(jobIDMutex_);
  if (canceled_.contains(ippJobID)) return false;
  unprinted_.erase(ippJobID);
  printing_.insert(ippJobID);
  return true;
}

void defaultOperationHandler::endPrinting(int32_t ippJobID) {
  std::unique_lock lock(jobIDMutex_);
  if (auto it = printing_.find(ippJobID); it != printing_.end()) printing_.erase(it);
}

void defaultOperationHandler::endUnprinted(int32_t ippJobID, JobState state, const std::string& message) {
  auto got = jobStore_->GetJob(ippJobID);
  if (!got.err) {
    got.value.State = state;
    got.value.StateMessage = message;
    (void)jobStore_->UpdateJob(got.value);
  }
  scheduler_.After(options_.deleteAfter, [this, ippJobID] {
    {
      std::unique_lock lock(jobIDMutex_);
      // Printed again meanwhile (another Send-Document): its poller owns the record now.
      if (printing_.contains(ippJobID) || jobIDMap_.contains(ippJobID)) return;
      canceled_.erase(ippJobID);
    }
    jobStore_->DeleteJob(ippJobID);
  });
}

// CUPS's ipp back end takes request-value-too-long for the document as a
// failure of the job (aborted under the abort-job error policy, never
// completed); the document-unprintable status it takes for printed. The job's
// end is recorded once the answer has gone out: a back end polling meanwhile
// would take an end it read first for a cancel of its own, and so for printed.
Status defaultOperationHandler::notPrinted(Response& resp, int32_t ippJobID, const kit::Error& err) {
  std::string message = err.Text();
  resp.OperationAttrGroup.Attrs.push_back(statusMessage(message));
  resp.AfterAnswer = [this, ippJobID, message] {
    endPrinting(ippJobID);
    endUnprinted(ippJobID, jobStateAborted, message);
  };
  return StatusErrorRequestValue;
}

Status defaultOperationHandler::PrintJob(const std::shared_ptr<const Request>& r, Response& resp) {
  NewJob nj = newJob(r);
  if (nj.status != StatusOk) return nj.status;
  Job& job = *nj.job;
  job.DocumentContentReader = r->Reader;

  auto printerURI = readText(r->OperationAttrGroup.GetAttr("printer-uri"));
  if (!printerURI.ok()) {
    kit::ztlog::Errorf("expected printer-uri in request: %v", job.logFields());
    return StatusErrorBadRequest;
  }

  std::string jobURI = jobURIFromPrinterURI(*printerURI.value, job.IPPId);
  std::string uuid = jobUUIDOf(*r);
  if (auto again = answerRecordedAgain(r, resp, job.IPPId, jobURI, uuid)) return *again;
  startPrinting(job.IPPId);
  auto printed = printSys_->Print(nj.job);
  if (printed.err) {
    kit::ztlog::Errorf("failed to print job %v. Err %v", job.String(), printed.err);
    return notPrinted(resp, job.IPPId, printed.err);
  }
  createIPPJobIDMapping(job.IPPId, printed.value);
  endPrinting(job.IPPId);
  JobState state = settleHandedOver(job.IPPId, uuid);
  startPoller(job.IPPId);
  if (state == jobStateCompleted) return addJobGroup(resp, deliveredReply(job.IPPId, jobURI));
  return addJobGroup(resp, jobReply(job.IPPId, jobURI, "none"));
}

JobState defaultOperationHandler::settleHandedOver(int32_t ippJobID, const std::string& jobUUID) {
  auto got = jobStore_->GetJob(ippJobID);
  if (got.err) return jobStatePending;
  Job job = std::move(got.value);
  kit::Error err = readJobStatus(job);
  // The print server holds the job: it is journalled before any answer reads
  // it completed (the back end may have done so already, the moment the
  // server answered), so that a later run answers for it as this one would.
  // A journal that cannot be written costs only that.
  if (!err && job.State == jobStateCompleted && !ends_->HasID(ippJobID)) {
    if (kit::Error jerr = ends_->Record(ippJobID, jobUUID))
      kit::ztlog::Errorf("failed to record delivered job %d: %v", ippJobID, jerr);
  }
  if (!err) err = jobStore_->UpdateJob(job);
  if (err) {
    kit::ztlog::Devf("failed to update status for ippJob with ID %d, error %v", ippJobID, err);
    return jobStatePending;
  }
  return job.State;
}

Status defaultOperationHandler::answerDeliveredAgain(const std::shared_ptr<const Request>& r, Response& resp,
                                                     int32_t ippJobID, const std::string& jobURI,
                                                     const std::string& jobUUID) {
  kit::ztlog::Supportf("job %d (%s) was delivered before; not sent again", ippJobID, jobUUID);
  drainDocument(r->Reader);
  {
    std::unique_lock lock(jobIDMutex_);
    unprinted_.erase(ippJobID);
  }
  if (kit::Error err = ends_->Record(ippJobID, jobUUID))
    kit::ztlog::Errorf("failed to record delivered job %d: %v", ippJobID, err);
  endUnprinted(ippJobID, jobStateCompleted, "");
  return addJobGroup(resp, deliveredReply(ippJobID, jobURI));
}

namespace {

std::string endedAgainMessage(const JobEndEntry& end) {
  if (end.end == RecordedEnd::HandedOver)
    return "The Nimbra Print client service stopped after this job's document went to the print server and before "
           "the server answered; it is not sent again, so that it cannot print twice";
  return "This job ended before without being printed; it is not sent again";
}

}  // namespace

std::optional<Status> defaultOperationHandler::answerRecordedAgain(const std::shared_ptr<const Request>& r,
                                                                   Response& resp, int32_t ippJobID,
                                                                   const std::string& jobURI,
                                                                   const std::string& jobUUID) {
  auto end = ends_->EndOfUUID(jobUUID);
  if (!end || !EndIsFinal(*end)) return std::nullopt;
  if (end->end == RecordedEnd::Delivered) return answerDeliveredAgain(r, resp, ippJobID, jobURI, jobUUID);
  return answerEndedAgain(r, resp, ippJobID, *end);
}

Status defaultOperationHandler::answerEndedAgain(const std::shared_ptr<const Request>& r, Response& resp,
                                                 int32_t ippJobID, const JobEndEntry& end) {
  kit::ztlog::Supportf("job %d was sent before and ended without being printed; not sent again", ippJobID);
  drainDocument(r->Reader);
  std::string uuid = jobUUIDOf(*r);
  if (uuid.empty()) {
    if (auto got = jobStore_->GetJob(ippJobID); !got.err && !got.value.IPPRequests.empty())
      uuid = jobUUIDOf(*got.value.IPPRequests.front());
  }
  // Under this id too, so that a poll of it after a restart reads the same end.
  RecordedEnd mine = end.end == RecordedEnd::Canceled ? RecordedEnd::Canceled : RecordedEnd::Aborted;
  if (kit::Error err = ends_->Record(ippJobID, uuid, mine))
    kit::ztlog::Errorf("failed to record the end of job %d: %v", ippJobID, err);
  return notPrinted(resp, ippJobID, kit::Error::New(endedAgainMessage(end)));
}

Status defaultOperationHandler::CreateJob(const std::shared_ptr<const Request>& r, Response& resp) {
  NewJob nj = newJob(r);
  if (nj.status != StatusOk) return nj.status;
  const Job& job = *nj.job;
  auto printerURI = readText(r->OperationAttrGroup.GetAttr("printer-uri"));
  if (!printerURI.ok()) {
    kit::ztlog::Errorf("expected printer-uri in request: %v", job.logFields());
    return StatusErrorBadRequest;
  }
  return addJobGroup(resp, jobReply(job.IPPId, jobURIFromPrinterURI(*printerURI.value, job.IPPId), "job-incoming"));
}

Status defaultOperationHandler::SendDocument(const std::shared_ptr<const Request>& r, Response& resp) {
  Extracted x = extractJobInfo(r);
  if (x.bad) return StatusErrorBadRequest;
  kit::ztlog::Fields fields = x.job.logFields();

  auto last = readBool(r->GetAttr("last-document"));
  if (last.bad) return StatusErrorBadRequest;
  if (last.ok() && !*last.value) {
    kit::ztlog::Errorf("last-document not set: %v", fields);
    return StatusErrorBadRequest;
  }

  auto id = getReqJobID(*r);
  if (!id) {
    kit::ztlog::Errorf("no job id in request: %v", fields);
    return StatusErrorBadRequest;
  }
  fields["jobID"] = *id;

  auto got = jobStore_->GetJob(*id);
  if (got.err) {
    kit::ztlog::Errorf("could not find job with id %d: %v. %v", *id, got.err, fields);
    return StatusErrorNotFound;
  }
  const Job& stored = got.value;
  if (stored.RequestingUserName != x.job.RequestingUserName) {
    kit::ztlog::Errorf("expected user %q but was %q for job %v: %v", stored.RequestingUserName,
                       x.job.RequestingUserName, jobPlain(stored), fields);
    return StatusErrorNotAuthorized;
  }
  if (!x.job.PrinterName.empty() && x.job.PrinterName != stored.PrinterName) {
    kit::ztlog::Errorf("expected printer %q but was %q for job %v: %v", stored.PrinterName, x.job.PrinterName,
                       jobPlain(stored), fields);
    return StatusErrorNotAuthorized;
  }

  // The reply's job URI is settled before the job is handed over, so that a
  // printed document is never answered as a bad request.
  auto jobURI = requestJobURI(*r, *id);
  if (!jobURI) {
    kit::ztlog::Errorf("expected printer-uri or job-uri in request: %v", fields);
    return StatusErrorBadRequest;
  }

  std::string uuid = stored.IPPRequests.empty() ? std::string() : jobUUIDOf(*stored.IPPRequests.front());
  bool canceled = false;
  {
    std::shared_lock lock(jobIDMutex_);
    canceled = canceled_.contains(*id);
  }
  if (!canceled) {
    if (auto again = answerRecordedAgain(r, resp, *id, *jobURI, uuid)) return *again;
  }

  auto job = std::make_shared<Job>(stored);
  job->DocumentContentReader = r->Reader;
  if (!job->IPPRequests.empty()) job->IPPRequests.front() = onLiveExchange(job->IPPRequests.front(), r);
  job->IPPRequests.push_back(r);

  if (!startPrinting(*id)) {
    kit::ztlog::Errorf("cannot print cancelled job: %d", *id);
    return StatusErrorNotPossible;
  }
  auto printed = printSys_->Print(job);
  if (printed.err) {
    kit::ztlog::Errorf("failed to print job %v. Err %v. %v", jobPlain(*job), printed.err, fields);
    return notPrinted(resp, *id, printed.err);
  }
  createIPPJobIDMapping(*id, printed.value);
  endPrinting(*id);
  JobState state = settleHandedOver(*id, uuid);
  startPoller(*id);
  if (state == jobStateCompleted) return addJobGroup(resp, deliveredReply(*id, *jobURI));
  return addJobGroup(resp, jobReply(*id, *jobURI, "none"));
}

// An IPP/1.0 client is answered with a success above
// successful-ok-conflicting-attributes. CUPS's ipp back end, which speaks
// IPP/1.0 to the listener's queues, takes the status of its last answer for
// that of a Print-Job whose connection closed unanswered (the service was
// killed): after a plain successful-ok it would end the job as printed; after
// this one it takes the Print-Job for refused and sends it again, and the
// journal decides then whether it goes to the print server.
Status defaultOperationHandler::ValidateJob(const std::shared_ptr<const Request>& r, Response&) {
  if (r->Version == kIPP10) return StatusOkIgnoredSubscriptions;
  return StatusOk;
}

Status defaultOperationHandler::GetJobs(const std::shared_ptr<const Request>& r, Response& resp) {
  auto user = readText(r->OperationAttrGroup.GetAttr("requesting-user-name"));
  if (user.bad) return StatusErrorBadRequest;
  if (!user.ok()) return StatusOk;
  auto which = readText(r->OperationAttrGroup.GetAttr("which-jobs"));
  if (which.bad || requestedAttributes(*r).bad) return StatusErrorBadRequest;
  bool completedOnly = which.ok() && *which.value == "completed";

  for (const Job& job : jobStore_->UserJobs(*user.value)) {
    if (job.RequestingUserName != *user.value) continue;
    if (completedOnly && job.State != jobStateCompleted) continue;
    auto attrs = getJobAttrList(job, *r);
    if (attrs.err) {
      kit::ztlog::Errorf("failed to get job attributes for job: %d, %v", job.IPPId, attrs.err);
      return StatusErrorInternal;
    }
    resp.JobAttrGroups.push_back(AttrGroup{std::move(attrs.value)});
  }
  return StatusOk;
}

Status defaultOperationHandler::namedJob(const Request& r, const char* notFound, Job& out) {
  auto id = getReqJobID(r);
  if (!id) {
    kit::ztlog::Errorf("no job id in request");
    return StatusErrorBadRequest;
  }
  auto got = jobStore_->GetJob(*id);
  if (got.err) {
    kit::ztlog::Errorf(notFound, *id, got.err);
    return StatusErrorNotFound;
  }
  out = std::move(got.value);
  return StatusOk;
}

namespace {

// A job this service does not hold, asked for by the IPP client that sent it.
// One the journal names reached the print server: completed. Any other did
// not (a job that ended here is dropped only a minute after its end, long
// after its client, polling every few seconds, has seen it). CUPS's ipp back
// end takes not-found for printed, and service-unavailable with a final or
// held job for an end that is not printed: it sends the job again at once
// when its main poller reads that first, and cancels the job when its
// monitor reads canceled or aborted first. So a job that an earlier run was
// still sending reads held, interrupted, which both pollers leave to the main
// one, and CUPS sends it again whole; any other reads aborted.
Status jobNotHeld(const Request& r, int32_t id, std::optional<JobEndEntry> end, bool earlierRun, Response& resp) {
  auto jobURI = requestJobURI(r, id);
  std::vector<attrArgs> args = {{"job-id", TagInteger, false, id}};
  if (jobURI) args.push_back({"job-uri", TagURI, false, *jobURI});
  if (end && end->end == RecordedEnd::Delivered) {
    args.push_back({"job-state", TagEnum, false, jobStateCompleted});
    args.push_back({"job-state-reasons", TagKeyword, false, jobStateReason(jobStateCompleted)});
    return addJobGroup(resp, args);
  }
  // Until the local print spooler has been told of an end not printed, its
  // pollers read the job as printing: one of them may read an end as printed.
  if (end && end->spoolerPending) {
    args.push_back({"job-state", TagEnum, false, jobStateProcessing});
    args.push_back({"job-state-reasons", TagKeyword, false, jobStateReason(jobStateProcessing)});
    return addJobGroup(resp, args);
  }
  // Handed over by a run that stopped before the answer, or ended not
  // printed: never sent again.
  if (end && (EndIsNotPrinted(*end) || end->end == RecordedEnd::HandedOver)) {
    JobState state = end->end == RecordedEnd::Canceled ? jobStateCanceled : jobStateAborted;
    args.push_back({"job-state", TagEnum, false, state});
    args.push_back({"job-state-reasons", TagKeyword, false, jobStateReason(state)});
    args.push_back({"job-state-message", TagText, false, endedAgainMessage(*end)});
    if (Status s = addJobGroup(resp, args); s != StatusOk) return s;
    return StatusErrorServiceUnavailable;
  }
  if (earlierRun) {
    args.push_back({"job-state", TagEnum, false, jobStatePendingHeld});
    args.push_back({"job-state-reasons", TagKeyword, false, std::string("submission-interrupted")});
    args.push_back({"job-state-message", TagText, false,
                    std::string("The Nimbra Print client service stopped before this job reached the print server; "
                                "send it again")});
  } else {
    args.push_back({"job-state", TagEnum, false, jobStateAborted});
    args.push_back({"job-state-reasons", TagKeyword, false, jobStateReason(jobStateAborted)});
    args.push_back({"job-state-message", TagText, false,
                    std::string("The Nimbra Print client service no longer holds this job: it ended more than a "
                                "minute ago")});
  }
  if (Status s = addJobGroup(resp, args); s != StatusOk) return s;
  return StatusErrorServiceUnavailable;
}

}  // namespace

Status defaultOperationHandler::GetJobAttributes(const std::shared_ptr<const Request>& r, Response& resp) {
  Job job;
  if (Status s = namedJob(*r, "could not find job %d in store: %v", job); s != StatusOk) {
    if (s == StatusErrorNotFound) {
      int32_t id = *getReqJobID(*r);
      return jobNotHeld(*r, id, ends_->EndOfID(id), id <= options_.earlierRunsLastID, resp);
    }
    return s;
  }
  auto user = readText(r->OperationAttrGroup.GetAttr("requesting-user-name"));
  if (user.bad) return StatusErrorBadRequest;
  if (!user.ok() || *user.value != job.RequestingUserName) return StatusErrorNotAuthorized;
  if (requestedAttributes(*r).bad) return StatusErrorBadRequest;
  if (endIsHeld(job)) {
    if (endSpoolerPending(job.IPPId)) {
      // Read as printing until the local print spooler has been told (see jobNotHeld).
      job.State = jobStateProcessing;
      job.StateMessage.clear();
    } else {
      if (endHold_.Hold(*r, job.IPPId, job.PrinterName)) {
        resp.AfterAnswer = [this, printer = job.PrinterName] { endHold_.AnsweredTogether(printer); };
      }
      // The record as it stands once the hold ends.
      if (auto again = jobStore_->GetJob(job.IPPId); !again.err) job = std::move(again.value);
    }
  }
  auto attrs = getJobAttrList(job, *r);
  if (attrs.err) return StatusErrorInternal;
  resp.JobAttrGroups.push_back(AttrGroup{std::move(attrs.value)});
  return StatusOk;
}

// Only jobs answered as taken: CUPS's back end learnt any other end from the
// answer that refused the document. An end a Cancel-Job asked for is the
// client's own.
bool defaultOperationHandler::endIsHeld(const Job& job) {
  if (job.State != jobStateCanceled && job.State != jobStateAborted) return false;
  std::shared_lock lock(jobIDMutex_);
  return jobIDMap_.contains(job.IPPId) && !cancelRequested_.contains(job.IPPId);
}

bool defaultOperationHandler::endSpoolerPending(int32_t ippJobID) const {
  auto end = ends_->EndOfID(ippJobID);
  return end && end->spoolerPending;
}

bool defaultOperationHandler::EndHeld(int32_t ippJobID) { return endHold_.Held(ippJobID); }

void defaultOperationHandler::awaitPrinterGate(const Request& r, const std::string& printer) {
  endHold_.AwaitPrinterGate(r, printer);
}

Status defaultOperationHandler::CancelJob(const std::shared_ptr<const Request>& r, Response&) {
  Job job;
  if (Status s = namedJob(*r, "failed to get job %d from store: %v", job); s != StatusOk) return s;
  if (job.State == jobStateCompleted) {
    kit::ztlog::Errorf("cannot cancel already completed job: %d", job.IPPId);
    return StatusErrorNotPossible;
  }
  auto user = readText(r->OperationAttrGroup.GetAttr("requesting-user-name"));
  if (user.bad) return StatusErrorBadRequest;
  if (!user.ok() || *user.value != job.RequestingUserName) {
    kit::ztlog::Errorf("deny job access to user: %s", user.value.value_or(""));
    return StatusErrorNotAuthorized;
  }
  if (isFinalState(job.State)) {
    kit::ztlog::Errorf("cannot cancel job that has ended: %d", job.IPPId);
    return StatusErrorNotPossible;
  }

  // Not handed over yet: the record alone is cancelled. Being handed over:
  // too late. Handed over: the back end decides.
  std::optional<std::string> printSysJobID;
  {
    std::unique_lock lock(jobIDMutex_);
    if (printing_.contains(job.IPPId)) {
      kit::ztlog::Errorf("cannot cancel job that is being printed: %d", job.IPPId);
      return StatusErrorNotPossible;
    }
    if (auto it = jobIDMap_.find(job.IPPId); it != jobIDMap_.end()) {
      printSysJobID = it->second;
      cancelRequested_.insert(job.IPPId);
    } else {
      canceled_.insert(job.IPPId);
      unprinted_.erase(job.IPPId);
    }
  }
  if (printSysJobID) {
    if (printSys_->CancelJob(*printSysJobID) != PrintSys::CancelOutcome::Canceled) {
      {
        std::unique_lock lock(jobIDMutex_);
        cancelRequested_.erase(job.IPPId);
      }
      kit::ztlog::Errorf("cannot cancel job that the printer has taken: %d", job.IPPId);
      return StatusErrorNotPossible;
    }
    // The poller reads the cancelled state from the back end and ends the record.
    job.State = jobStateCanceled;
    job.StateMessage = "canceled by user";
    (void)jobStore_->UpdateJob(job);
    return StatusOk;
  }
  endUnprinted(job.IPPId, jobStateCanceled, "canceled by user");
  return StatusOk;
}

kit::Error defaultOperationHandler::ResumeJob(Job job, const std::string& printSysJobID) {
  int32_t id = job.IPPId;
  if (kit::Error err = jobStore_->RestoreJob(std::move(job))) return err;
  createIPPJobIDMapping(id, printSysJobID);
  startPoller(id);
  return {};
}

void defaultOperationHandler::createIPPJobIDMapping(int32_t ippJobID, const std::string& printSysJobID) {
  std::unique_lock lock(jobIDMutex_);
  jobIDMap_[ippJobID] = printSysJobID;
}

kit::Error defaultOperationHandler::updateJobStatus(Job& job) {
  if (kit::Error err = readJobStatus(job)) return err;
  return jobStore_->UpdateJob(job);
}

kit::Error defaultOperationHandler::readJobStatus(Job& job) {
  std::string printSysJobID;
  {
    std::shared_lock lock(jobIDMutex_);
    auto it = jobIDMap_.find(job.IPPId);
    if (it == jobIDMap_.end()) return kit::Errorf("no printsys jobID found by ipp jobID: %d", job.IPPId);
    printSysJobID = it->second;
  }
  auto attrs = printSys_->GetJobAttributes(printSysJobID);
  if (!attrs.err && !attrs.value) attrs.err = kit::Error::New("no job attributes");
  if (attrs.err)
    return kit::Errorf("failed to get job attributes from print sys. job %v, error %v", jobPlain(job), attrs.err);
  job.State = attrs.value->State;
  job.StateMessage = attrs.value->StateMessage;
  job.ImpressionsCompleted = attrs.value->ImpressionsCompleted;
  // The recorded end holds over what the back end says of a job an earlier
  // run took: it is written the moment the end is known.
  if (auto end = ends_->EndOfID(job.IPPId); end && EndIsFinal(*end)) {
    JobState recorded = end->end == RecordedEnd::Delivered  ? jobStateCompleted
                        : end->end == RecordedEnd::Canceled ? jobStateCanceled
                                                            : jobStateAborted;
    if (job.State != recorded) {
      job.State = recorded;
      job.StateMessage = recorded == jobStateCompleted ? std::string() : endedAgainMessage(*end);
    }
  }
  return {};
}

// The poller of one job is a chain of tasks on the scheduler: one pass per
// poll interval, a pause before deleting a finished job, and the count of
// failed passes carried from task to task.
void defaultOperationHandler::startPoller(int32_t ippJobID) {
  scheduler_.After(options_.pollInterval, [this, ippJobID] { pollPass(ippJobID, 0); });
}

void defaultOperationHandler::pollPass(int32_t ippJobID, int failures) {
  auto got = jobStore_->GetJob(ippJobID);
  if (got.err) {
    kit::ztlog::Devf("the job doesn't exist in ipp operation handler. ippJobID: %d", ippJobID);
    return;
  }
  Job job = std::move(got.value);
  // The final-state test looks at the state read before this pass's update.
  JobState seen = job.State;
  if (kit::Error err = updateJobStatus(job)) {
    kit::ztlog::Devf("failed to update status for ippJob with ID %d, error %v", ippJobID, err);
    failures++;
  }
  if (isFinalState(seen)) {
    scheduler_.After(options_.deleteAfter,
                     [this, ippJobID, failures, job] { deleteFinished(ippJobID, failures, job); });
    return;
  }
  afterPass(ippJobID, failures, job);
}

void defaultOperationHandler::deleteFinished(int32_t ippJobID, int failures, const Job& lastRead) {
  // Kept while a request waits for its end: the pollers that ask after it
  // would read the record gone.
  if (EndHeld(ippJobID)) {
    scheduler_.After(options_.deleteAfter,
                     [this, ippJobID, failures, lastRead] { deleteFinished(ippJobID, failures, lastRead); });
    return;
  }
  kit::Error err = jobStore_->DeleteJob(lastRead.IPPId);
  if (!err) {
    forgetHandedOver(ippJobID);
    return;
  }
  kit::ztlog::Devf("failed to delete job %d in store: %v", ippJobID, err);
  afterPass(ippJobID, failures + 1, lastRead);
}

void defaultOperationHandler::afterPass(int32_t ippJobID, int failures, const Job& lastRead) {
  if (failures < options_.maxPollFailures) {
    scheduler_.After(options_.pollInterval, [this, ippJobID, failures] { pollPass(ippJobID, failures); });
    return;
  }
  kit::ztlog::Devf("failed to update status for ippJob with ID %d. Will delete the job %v", ippJobID,
                   jobPlain(lastRead));
  if (kit::Error err = jobStore_->DeleteJob(ippJobID)) kit::ztlog::Devf("failed to delete job %d: %v", ippJobID, err);
  forgetHandedOver(ippJobID);
}

// A request held meanwhile keeps its own share of the hold.
void defaultOperationHandler::forgetHandedOver(int32_t ippJobID) {
  {
    std::unique_lock lock(jobIDMutex_);
    cancelRequested_.erase(ippJobID);
  }
  endHold_.Forget(ippJobID);
}

}  // namespace ipp
