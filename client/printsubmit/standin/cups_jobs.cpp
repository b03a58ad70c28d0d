// The spooler's jobs on Linux: the local CUPS scheduler.
#include <cups/cups.h>
#include <cups/ipp.h>

#include <memory>

#include "client/printsubmit/spoolerjobs.hpp"
#include "kit/base/format.hpp"

namespace client::printsubmit {

namespace {

// A scheduler that stops answers nothing; the caller then treats the spooler as unknown.
constexpr int kConnectMillis = 3000;
constexpr double kAnswerSeconds = 5.0;

struct HTTPClose {
  void operator()(http_t* h) const { httpClose(h); }
};
struct IPPDelete {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using Connection = std::unique_ptr<http_t, HTTPClose>;
using Response = std::unique_ptr<ipp_t, IPPDelete>;

std::string LastError() {
  const char* text = cupsLastErrorString();
  return text && *text ? text : ippErrorString(cupsLastError());
}

kit::Result<Connection> Connect() {
  Connection http(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectMillis, nullptr));
  if (!http) return kit::Errorf("cannot reach the CUPS scheduler at %s: %s", cupsServer(), LastError());
  httpSetTimeout(http.get(), kAnswerSeconds, nullptr, nullptr);
  return http;
}

struct SchedulerJob {
  int id = 0;
  std::string uuid;
  int state = 0;
};

// The scheduler's jobs of one which-jobs kind. "not-completed" holds every job
// the scheduler may still send, however long its history: a listing of all
// jobs is cut short by the scheduler on a machine with many ended ones.
kit::Result<std::vector<SchedulerJob>> GetJobs(http_t* http, const char* which) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
  static const char* const attrs[] = {"job-id", "job-uuid", "job-state"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, attrs);
  Response response(cupsDoRequest(http, request, "/"));
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE)
    return kit::Errorf("Get-Jobs (%s) of the CUPS scheduler: %s", which, LastError());

  std::vector<SchedulerJob> jobs;
  SchedulerJob job;
  auto flush = [&] {
    if (!job.uuid.empty() && job.state != 0) jobs.push_back(job);
    job = SchedulerJob{};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a; a = ippNextAttribute(response.get())) {
    const char* name = ippGetName(a);
    if (!name) {  // the end of one job's group
      flush();
      continue;
    }
    std::string_view n = name;
    if (n == "job-uuid" && ippGetValueTag(a) == IPP_TAG_URI) {
      const char* v = ippGetString(a, 0, nullptr);
      job.uuid = v ? v : "";
    } else if (n == "job-state" && ippGetValueTag(a) == IPP_TAG_ENUM) {
      job.state = ippGetInteger(a, 0);
    } else if (n == "job-id" && ippGetValueTag(a) == IPP_TAG_INTEGER) {
      job.id = ippGetInteger(a, 0);
    }
  }
  flush();
  return jobs;
}

}  // namespace

kit::Result<SpoolerJobs> LocalSpoolerJobs() {
  auto http = Connect();
  if (http.err) return http.err;
  SpoolerJobs jobs;
  // The cancelled ones first: a job's later state wins.
  for (const char* which : {"canceled", "not-completed"}) {
    auto got = GetJobs(http.value.get(), which);
    if (got.err) return got.err;
    for (const SchedulerJob& j : got.value) {
      jobs[j.uuid] = j.state <= IPP_JSTATE_HELD       ? SpoolerJobState::Pending
                     : j.state <= IPP_JSTATE_STOPPED  ? SpoolerJobState::Processing
                     : j.state == IPP_JSTATE_CANCELED ? SpoolerJobState::Canceled
                                                      : SpoolerJobState::Ended;
    }
  }
  return jobs;
}

kit::Result<std::vector<std::string>> EndLocalSpoolerJobs(const std::set<std::string>& jobUUIDs) {
  std::vector<std::string> ended;
  if (jobUUIDs.empty()) return ended;
  auto http = Connect();
  if (http.err) return http.err;
  auto got = GetJobs(http.value.get(), "not-completed");
  if (got.err) return got.err;
  kit::Error firstErr;
  for (const SchedulerJob& j : got.value) {
    if (!jobUUIDs.contains(j.uuid) || j.id <= 0) continue;
    ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOB);
    std::string uri = kit::Sprintf("ipp://localhost/jobs/%d", j.id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    Response response(cupsDoRequest(http.value.get(), request, "/jobs/"));
    // A job that ended meanwhile is no failure.
    if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && cupsLastError() != IPP_STATUS_ERROR_NOT_POSSIBLE &&
        cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
      if (!firstErr) firstErr = kit::Errorf("Cancel-Job %d of the CUPS scheduler: %s", j.id, LastError());
      continue;
    }
    ended.push_back(j.uuid);
  }
  if (firstErr) return firstErr;
  return ended;
}

}  // namespace client::printsubmit
