/*
 * Turns decoded IPP requests and responses into text for logs. Each dump fills one dumper from top
 * to bottom: an opening with the time, a line with the request id and the operation or status, the
 * attribute groups that have entries, then a closing line. The groups go through logAttr, which
 * lays out an attribute and asks describeValue for the text of its values. The caller hands in the
 * time, while the String methods take the current one.
 */
#include "ipp/dump.hpp"

#include <ctime>

#include "ipp/names.hpp"
#include "ipp/tags.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace ipp {

namespace {

constexpr std::string_view requestOpening = "============================req============================";
constexpr std::string_view responseOpening = "============================resp============================";
constexpr std::string_view closing = "============================~~~============================";
// 101 values print without the count line, 102 print in full with the count line after them, and
// 150 stop at 102 with the count line giving 150.
constexpr size_t maxValuesShown = 102;

// An empty group leaves out its title as well; null entries are passed over.
void groupEntries(dumper& d, std::string_view title, const AttrGroup& g) {
  if (g.empty()) return;
  d.Println(title);
  for (const auto& a : g)
    if (a) logAttr(d, *a);
}

// An empty line, the opening line and the time line.
void opening(dumper& d, std::string_view line, Time now) {
  d.Println("");
  d.Println(line);
  d.Println(formatRFC3339(now));
}

}  // namespace

std::string formatRFC3339(Time t) {
  // floor goes to the earlier second for times before 1970 too: half a second before the epoch
  // becomes -1, not 0.
  auto tt = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Seconds east of UTC. An offset of zero prints as Z, whatever the zone is called.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first, so the divisions work on a positive number: 19800 gives 5 hours and
  // 1800 / 60 = 30 minutes, "+05:30".
  if (off < 0) off = -off;
  return out + kit::Sprintf("%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
}

// The tag picks the form, and for enums the name does too. A value whose type does not fit its tag
// is no error here: it falls out of the switch and prints as its literal, so a job-state holding
// the text "nine" shows as "nine" in quotes.
std::string describeValue(Tag tag, std::string_view name, const Value& v) {
  switch (static_cast<uint8_t>(tag)) {
    case 0x23: {
      auto n = v.Integer();
      if (n && name == "job-state") return jobStateDescribe(static_cast<int32_t>(*n));
      if (n && name == "printer-state") return printerStateDescribe(static_cast<int32_t>(*n));
      if (n && name == "operations-supported") return opDescribe(static_cast<Operation>(*n));
      // This only leaves a debug line; the number itself still prints, so finishings 3 shows as 3.
      if (name == "finishings" || name == "finishings-supported" || name == "print-quality" ||
          name == "print-quality-supported" || name == "orientation-requested")
        kit::ztlog::Devf("enum %q not currently decoded", std::string(name));
      break;
    }
    case 0x31:
      if (const auto* t = v.Get<ippTime>()) return formatRFC3339(t->T);
      break;
    case 0x33:
      if (const auto* r = v.Get<ippRange>()) return kit::Sprintf("[%d:%d]", r->Lower, r->Upper);
      break;
    case 0x32:
      if (const auto* r = v.Get<resolution>())
        return kit::Sprintf("%dx%d %s", r->Xres, r->Yres, lookupName(resDescription(), r->Units));
      break;
    default:
      break;
  }
  return v.Literal();
}

// Three layouts: the word EMPTY, a single value on the line of the name, or the tag alone on that
// line with the values below it, indented by two tabs.
void logAttr(dumper& d, const Attr& a) {
  d.Printf("\t%s: ", a.Name);
  if (a.Values.empty()) {
    d.Println("EMPTY");
    return;
  }
  if (a.Values.size() == 1) {
    d.Println(tagDescribe(a.Tag) + " " + describeValue(a.Tag, a.Name, a.Values.front()));
    return;
  }
  d.Println(tagDescribe(a.Tag) + " ");
  for (size_t i = 0; i < a.Values.size() && i < maxValuesShown; i++)
    d.Println("\t\t" + describeValue(a.Tag, a.Name, a.Values[i]));
  if (a.Values.size() >= maxValuesShown) d.Printf("TOO MANY ATTRIBUTES TO DISPLAY: %d\n", a.Values.size());
}

std::string buildRequest(const Request& r, Time now) {
  dumper d = newDumper();
  opening(d, requestOpening, now);
  d.Printf("REQUEST: Request Id: %d Operation: %s\n", r.RequestID, opDescribe(r.OperationID));
  groupEntries(d, "Operations", r.OperationAttrGroup);
  groupEntries(d, "Job", r.JobAttrGroup);
  groupEntries(d, "Printer", r.PrinterAttrGroup);
  d.Println(closing);
  return d.String();
}

namespace {

// The short dump stops after the operation group.
std::string responseDump(const Response& r, Time now, bool full) {
  // The full and the short dump share this path, so their common part cannot drift apart.
  dumper d = newDumper();
  opening(d, responseOpening, now);
  d.Printf("RESPONSE: Request Id: %d Status: %s\n", r.RequestID, statusDescribe(r.StatusCode));
  groupEntries(d, "Operations", r.OperationAttrGroup);
  if (full) {
    groupEntries(d, "Printer", r.PrinterAttrGroup);
    // The title "Jobs" stands once above the attributes of the job groups, which run on with no
    // line between one job and the next. Looking first for a group with entries keeps the title
    // out when there is nothing to list.
    bool anyJob = false;
    for (const auto& g : r.JobAttrGroups) anyJob = anyJob || !g.empty();
    if (anyJob) {
      d.Println("Jobs");
      for (const auto& g : r.JobAttrGroups)
        for (const auto& a : g)
          if (a) logAttr(d, *a);
    }
    groupEntries(d, "Unsupported", r.UnsupportedAttrGroup);
  }
  d.Println(closing);
  return d.String();
}

}  // namespace

std::string buildResponse(const Response& r, Time now) { return responseDump(r, now, true); }
std::string buildResponseShort(const Response& r, Time now) { return responseDump(r, now, false); }

std::string Request::String() const { return buildRequest(*this, Now()); }
std::string Response::String() const { return buildResponse(*this, Now()); }
std::string Response::ShortString() const { return buildResponseShort(*this, Now()); }

}  // namespace ipp
