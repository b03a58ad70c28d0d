#include "ipp/attrs.hpp"

#include <algorithm>
#include <chrono>

#include "ipp/names.hpp"
#include "ipp/reqattrs.hpp"
#include "ipp/tags.hpp"
#include "ipp/uri.hpp"
#include "kit/base/format.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace ipp {

std::string AttrValue::Kind() const { return IsList() ? "slice" : Single()->TypeName(); }

std::string AttrValue::Literal() const {
  if (!IsList()) return Single()->Literal();
  std::string out = "[]interface {}{";
  bool first = true;
  for (const auto& v : *List()) {
    if (!first) out += ", ";
    first = false;
    out += v.Literal();
  }
  return out + "}";
}

AttrResult makeAttr(const std::string& name, Tag tag, bool setOf, const AttrValue& value) {
  if (value.IsList() != setOf) {
    kit::ztlog::Errorf("Inconsistent: name=%q Tag=%s setOf=%v kind=%v value=%#v", name, tagDescribe(tag), setOf,
                       value.Kind(), value.Literal());
    return {std::make_shared<Attr>(), StatusErrorInternal};
  }
  auto a = std::make_shared<Attr>();
  a->Name = name;
  a->Tag = tag;
  if (setOf)
    a->Values = *value.List();
  else
    a->Values.push_back(*value.Single());
  return {std::move(a), StatusOk};
}

AttrListResult makeAttrList(const std::vector<attrArgs>& args) {
  AttrListResult out;
  out.attrs.reserve(args.size());
  for (const auto& a : args) {
    AttrResult r = makeAttr(a.name, a.tag, a.setOf, a.value);
    if (r.status != StatusOk) {
      out.status = r.status;
      return out;
    }
    out.attrs.push_back(std::move(r.attr));
  }
  return out;
}

AttrResult makeNamedAttr(const std::string& name, const AttrValue& value) {
  auto ts = tagSetOfFromJTName(name);
  if (!ts) {
    kit::ztlog::Errorf("Unknown name=%q", name);
    return {std::make_shared<Attr>(), StatusErrorInternal};
  }
  return makeAttr(name, ts->tag, ts->setOf, value);
}

// A job stopped here waits for its owner to sign in: CUPS's ipp back end
// passes "job-password-wait" on to its own job, where "printer-stopped" would
// read as a stopped printer. CUPS's back end takes "aborted-by-system" and any
// "job-canceled-..." keyword for a cancel of its own and then ends its job
// completed, so an aborted job is "submission-interrupted" (it did not reach
// the print server) and a cancelled one "processing-to-stop-point".
std::string jobStateReason(JobState state) {
  switch (state) {
    case 4:
      return "job-hold-until-specified";
    case 5:
      return "job-printing";
    case 6:
      return "job-password-wait";
    case 7:
      return "processing-to-stop-point";
    case 8:
      return "submission-interrupted";
    case 9:
      return "job-completed-successfully";
    default:
      return "none";
  }
}

std::optional<std::string> requestJobURI(const Request& r, int32_t jobID) {
  if (auto a = r.OperationAttrGroup.GetAttr("job-uri"); a && !a->Values.empty() && a->Values[0].Text())
    return *a->Values[0].Text();
  if (auto a = r.OperationAttrGroup.GetAttr("printer-uri"); a && !a->Values.empty() && a->Values[0].Text())
    return jobURIFromPrinterURI(*a->Values[0].Text(), jobID);
  return std::nullopt;
}

namespace {

// The fixed clock against which job times are given; the printer's up-time is 1000.
constexpr int32_t printerUpTime = 1000;

// Now on the local clock; the encoder writes it as local wall time with its tenths of a second.
ippTime getIPPTime() { return ippTime{std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now()), {}}; }

}  // namespace

kit::Result<std::vector<AttrPtr>> getJobAttrList(const Job& job, const Request& r) {
  auto jobURI = requestJobURI(r, job.IPPId);
  if (!jobURI) return kit::Error::New("no printer-uri or job-uri attribute");
  std::string printerURI;
  if (auto a = r.OperationAttrGroup.GetAttr("printer-uri"); a && !a->Values.empty() && a->Values[0].Text())
    printerURI = *a->Values[0].Text();
  RequestedAttributes requested = requestedAttributes(r);
  int32_t copies = job.Copies == 0 ? 1 : job.Copies;

  std::vector<attrArgs> all = {
      {"job-id", TagInteger, false, job.IPPId},
      {"job-uri", TagURI, false, *jobURI},
      {"job-printer-uri", TagURI, false, printerURI},
      {"job-name", TagName, false, job.JobName},
      {"job-originating-user-name", TagName, false, job.RequestingUserName},
      {"job-state", TagEnum, false, job.State},
      {"job-state-reasons", TagKeyword, false, jobStateReason(job.State)},
      {"time-at-creation", TagInteger, false, printerUpTime + 1},
      {"time-at-processing", TagInteger, false, printerUpTime + 2},
      {"time-at-completed", TagNoValue, false, std::string()},
      {"job-printer-up-time", TagInteger, false, printerUpTime},
      {"date-time-at-creation", TagDate, false, getIPPTime()},
      {"job-impressions-completed", TagInteger, false, job.ImpressionsCompleted},
      {"job-media-sheets-completed", TagInteger, false, job.ImpressionsCompleted},
      {"copies", TagInteger, false, copies},
      {"job-state-message", TagText, false, job.StateMessage},
  };

  std::vector<attrArgs> selected;
  if (!requested.names.empty()) {
    bool everything = std::ranges::find(requested.names, "all") != requested.names.end();
    for (auto& a : all)
      if (everything || std::ranges::find(requested.names, a.name) != requested.names.end())
        selected.push_back(std::move(a));
  } else {
    static const std::vector<std::string> jobAttributesDefault = {
        "job-id",         "job-uri",           "job-state",          "job-printer-uri",
        "job-name",       "job-originating-user-name", "job-state-reasons", "time-at-creation",
        "time-at-processing", "time-at-completed", "job-printer-up-time"};
    static const std::vector<std::string> listDefault = {"job-id", "job-uri"};
    const auto& names = r.OperationID == OpGetJobAttributes ? jobAttributesDefault : listDefault;
    for (const auto& n : names)
      for (auto& a : all)
        if (a.name == n) selected.push_back(a);
    // Why a job failed or was cancelled is worth telling unasked.
    if (r.OperationID == OpGetJobAttributes && !job.StateMessage.empty()) selected.push_back(all.back());
  }
  AttrListResult built = makeAttrList(selected);
  if (built.status != StatusOk) return kit::Errorf("failed to build job attributes: %s", statusDescribe(built.status));
  return built.attrs;
}

}  // namespace ipp
