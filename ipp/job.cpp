/*
 * Gives a job its two log views: one line of text and a set of fields. Both only read the job.
 */
#include "ipp/job.hpp"

#include "kit/base/format.hpp"

namespace ipp {

std::string Job::String() const {
  // Media is a pointer and may be null, which prints as "<nil>".
  std::string media =
      Media ? kit::Sprintf("&{%s %s %d %d}", Media->Name, Media->Description, Media->Width, Media->Height) : "<nil>";
  return kit::Sprintf(
      "IPP Job(id=%v, printerName=%s, copies=%v, colorMode=%v, sides=%v, media=%v, documentFormat=%s, jobName=%s, "
      "requestingUserName=%s, pageRange=%v, createdTime=%v, state=%v, impressionsCompleted=%v)",
      IPPId, PrinterName, Copies, ColorMode, Sides, media, DocumentFormat, JobName, RequestingUserName,
      kit::Sprintf("{%d %d}", PageRange.Upper, PageRange.Lower),
      formatLocalTime(std::chrono::floor<std::chrono::microseconds>(DateAndTimeAtCreation)), State,
      ImpressionsCompleted);
}

kit::ztlog::Fields Job::logFields() const {
  // The list may be empty or its first entry null; either way there are no fields.
  if (IPPRequests.empty() || !IPPRequests.front()) return {};
  kit::ztlog::Fields f = IPPRequests.front()->logFields();
  // Set after the request's own fields, so the job's values replace those under the same key.
  f["requestingUserName"] = RequestingUserName;
  f["jobID"] = IPPId;
  return f;
}

}  // namespace ipp
