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

std::string LastError() {
  const char* text = cupsLastErrorString();
  return text && *text ? text : ippErrorString(cupsLastError());
}

}  // namespace

kit::Result<SpoolerJobs> LocalSpoolerJobs() {
  std::unique_ptr<http_t, HTTPClose> http(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectMillis, nullptr));
  if (!http) return kit::Errorf("cannot reach the CUPS scheduler at %s: %s", cupsServer(), LastError());
  httpSetTimeout(http.get(), kAnswerSeconds, nullptr, nullptr);

  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  static const char* const attrs[] = {"job-uuid", "job-state"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, attrs);
  std::unique_ptr<ipp_t, IPPDelete> response(cupsDoRequest(http.get(), request, "/"));
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE)
    return kit::Errorf("Get-Jobs of the CUPS scheduler: %s", LastError());

  SpoolerJobs jobs;
  std::string uuid;
  int state = 0;
  auto flush = [&] {
    if (uuid.empty() || state == 0) return;
    SpoolerJobState s = state <= IPP_JSTATE_HELD       ? SpoolerJobState::Pending
                        : state <= IPP_JSTATE_STOPPED  ? SpoolerJobState::Processing
                        : state == IPP_JSTATE_CANCELED ? SpoolerJobState::Canceled
                                                       : SpoolerJobState::Ended;
    jobs[uuid] = s;
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a; a = ippNextAttribute(response.get())) {
    const char* name = ippGetName(a);
    if (!name) {  // the end of one job's group
      flush();
      uuid.clear();
      state = 0;
      continue;
    }
    std::string_view n = name;
    if (n == "job-uuid" && ippGetValueTag(a) == IPP_TAG_URI) {
      const char* v = ippGetString(a, 0, nullptr);
      uuid = v ? v : "";
    } else if (n == "job-state" && ippGetValueTag(a) == IPP_TAG_ENUM) {
      state = ippGetInteger(a, 0);
    }
  }
  flush();
  return jobs;
}

}  // namespace client::printsubmit
