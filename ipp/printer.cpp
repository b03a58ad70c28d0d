/*
 * Answers Get-Printer-Attributes by turning the back end's printer record into one attribute
 * group. The request's printer-uri gives a printer name, the name gives the record, and the record
 * is turned into a map of supported attributes with defaults for whatever it leaves empty. The
 * handler then puts a fixed set of attributes first and adds those map entries the request
 * selects. The checks run in that order and each failure returns its status at once, so the
 * response's group is assigned just once, after everything has been built.
 */
#include "ipp/printer.hpp"

#include <algorithm>

#include "ipp/names.hpp"
#include "ipp/operations.hpp"
#include "ipp/reqattrs.hpp"
#include "ipp/tags.hpp"
#include "ipp/uri.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace ipp {

namespace {

// 400 hundredths of a millimetre is 4 mm. It shares its unit with the media dimensions, where an
// A4 width is 21000.
constexpr int32_t marginHundredthsMM = 400;

template <class T>
std::vector<Value> valuesOf(const std::vector<T>& items) {
  // An empty input gives an empty list, which GetPrinterAttributes later leaves out of the answer.
  return std::vector<Value>(items.begin(), items.end());
}

std::vector<Value> texts(std::initializer_list<const char*> items) {
  std::vector<Value> out;
  // The explicit std::string keeps a bare char pointer, which C++ also converts to bool, from
  // reaching Value's constructors.
  for (const char* s : items) out.emplace_back(std::string(s));
  return out;
}

// The versions of the first supported format of that type, else the defaults.
std::vector<Value> formatVersions(const PrinterAttributes& p, const std::string& format, std::vector<Value> dflt) {
  // Null entries are skipped. A matching format with no versions returns an empty list, not the
  // defaults, because the defaults stand in for a missing entry.
  for (const auto& f : p.DocumentFormatSupported)
    if (f && f->Format == format) return valuesOf(f->Versions);
  return dflt;
}

}  // namespace

Collection mediaCollection(const MediaType& m) {
  return Collection{
      {"media-size", Collection{{"x-dimension", m.Width}, {"y-dimension", m.Height}}},
      {"media-bottom-margin", marginHundredthsMM},
      {"media-left-margin", marginHundredthsMM},
      {"media-top-margin", marginHundredthsMM},
      {"media-right-margin", marginHundredthsMM},
  };
}

ippRange copiesSupported(PrinterAttributes& p) {
  if (p.CopiesSupported.Max <= 0) {
    kit::ztlog::Supportf("Max copies is bogus printer=%v, maxCopies %d", p.PrinterName, p.CopiesSupported.Max);
    // The correction is written back to the caller's record, so a second call on the same record
    // gives the same range without logging again.
    p.CopiesSupported.Max = 1;
  }
  return ippRange{1, p.CopiesSupported.Max};
}

// The record is not const because copiesSupported may correct its maximum. Empty lists stay in the
// map; the caller filters them.
SupportedAttributes getSupportedAttributes(PrinterAttributes& p) {
  std::vector<Value> formats;
  for (const auto& f : p.DocumentFormatSupported)
    if (f) formats.emplace_back(f->Format);
  // Applies when the list is empty or holds nothing but nulls. A record that names just image/urf
  // is reported with that one format.
  if (formats.empty()) formats = texts({"application/pdf", "image/urf"});

  // Both lists are filled in one loop, so entry i of each describes the same medium.
  std::vector<Value> mediaCols, mediaNames;
  for (const auto& m : p.MediaSupported) {
    if (!m) continue;
    mediaCols.emplace_back(mediaCollection(*m));
    mediaNames.emplace_back(m->Name);
  }
  bool color = std::ranges::find(p.ColorSupported, "color") != p.ColorSupported.end();

  // A missing default medium becomes an empty collection and an empty string. These are single
  // values and not empty lists, so they are still sent.
  return SupportedAttributes{
      {"document-format-supported", formats},
      {"operations-supported", valuesOf(std::vector<int32_t>{OpPrintJob, OpValidateJob, OpCreateJob, OpSendDocument,
                                                              OpCancelJob, OpGetJobAttributes, OpGetJobs,
                                                              OpGetPrinterAttributes})},
      {"compression-supported", texts({"none"})},
      {"multiple-document-jobs-supported", false},
      {"multiple-document-handling-supported", std::vector<Value>{}},
      {"print-color-mode-supported", valuesOf(p.ColorSupported)},
      {"sides-supported", valuesOf(p.SidesSupported)},
      {"sides-default", p.SidesSupported.empty() ? std::string("one-sided") : p.SidesSupported.front()},
      {"color-supported", color},
      {"copies-supported", copiesSupported(p)},
      {"media-col-supported", mediaCols},
      {"media-col-ready", mediaCols},
      {"media-col-database", mediaCols},
      {"media-col-default", p.MediaDefault ? mediaCollection(*p.MediaDefault) : Collection{}},
      {"media-supported", mediaNames},
      {"media-ready", mediaNames},
      {"media-default", p.MediaDefault ? p.MediaDefault->Name : std::string()},
      {"printer-location", p.PrinterLocation},
      {"printer-dns-sd-name", p.PrinterName},
      {"printer-name", p.PrinterName},
      {"urf-supported", formatVersions(p, "image/urf", texts({"W8", "SRGB24", "CP255", "RS600", "DM1"}))},
      {"pdf-versions-supported", formatVersions(p, "application/pdf", texts({"iso-32000-1_2008"}))},
      {"finishings-supported", valuesOf(p.FinishingsSupported)},
      {"finishings-default", valuesOf(p.FinishingsDefault)},
      {"printer-make-and-model", p.MakeAndModel.empty() ? std::string("Zentrel") : p.MakeAndModel},
  };
}

Status defaultOperationHandler::GetPrinterAttributes(const std::shared_ptr<const Request>& r, Response& resp) {
  AttrPtr uriAttr = r->OperationAttrGroup.GetAttr("printer-uri");
  if (!uriAttr) {
    kit::ztlog::Errorf("getPrinterAttributes: No printer-uri");
    return StatusErrorBadRequest;
  }
  auto uri = readText(uriAttr);
  if (!uri.ok()) return StatusErrorBadRequest;

  auto name = printerNameFromURI(*uri.value);
  // A URI from which no printer name can be taken is answered as not found, while a missing or
  // unreadable printer-uri is a bad request.
  if (name.err) {
    kit::ztlog::Errorf("printerFromURI: printerNameFromURI failed. err=%v", name.err);
    return StatusErrorNotFound;
  }
  awaitPrinterGate(*r, name.value);
  PrintSys::PrinterResult printer = printSys_->GetPrinterAttr(name.value);
  // Both the flag and the pointer are tested, since the record is dereferenced below.
  if (!printer.found || !printer.attrs) {
    kit::ztlog::Errorf("No printer matching uri=%q name=%#q", *uri.value, name.value);
    return StatusErrorNotFound;
  }
  // Read after the lookup, so an unknown printer is reported as not found even when
  // requested-attributes is malformed.
  RequestedAttributes requested = requestedAttributes(*r);
  if (requested.bad) return StatusErrorBadRequest;
  PrinterAttributes& p = *printer.attrs;
  SupportedAttributes supported = getSupportedAttributes(p);

  PrinterState state = p.PrinterState ? *p.PrinterState : PrinterState{3, {"none-report"}, "Accepting", true};
  // These are built whatever the request selects. The third field says whether the value is a
  // list, and the value must agree with it. The URI stands twice because it runs parallel to the
  // two security and two authentication entries: none goes with requesting-user-name, tls with
  // basic.
  AttrListResult fixed = makeAttrList({
      {"printer-state", TagEnum, false, state.PrinterStateType},
      {"printer-state-reasons", TagKeyword, true, valuesOf(state.PrinterStateReasons)},
      {"printer-is-accepting-jobs", TagBoolean, false, state.PrinterIsAcceptingJobs},
      {"printer-state-message", TagText, false, state.StateMessage},
      {"printer-uri-supported", TagURI, true, std::vector<Value>{*uri.value, *uri.value}},
      {"charset-configured", TagCharset, false, std::string("utf-8")},
      {"charset-supported", TagCharset, true, texts({"utf-8"})},
      {"document-format-default", TagMimeType, false, std::string("application/pdf")},
      {"generated-natural-language-supported", TagLanguage, true, texts({"en-us"})},
      {"ipp-versions-supported", TagKeyword, true, valuesOf(std::vector<std::string>(SupportedVersions.begin(),
                                                                                     SupportedVersions.end()))},
      {"natural-language-configured", TagLanguage, true, texts({"en-us"})},
      {"pdl-override-supported", TagKeyword, false, std::string("attempted")},
      {"printer-up-time", TagInteger, false, int32_t{1000}},
      {"uri-security-supported", TagKeyword, true, texts({"none", "tls"})},
      {"queued-job-count", TagInteger, false, int32_t{0}},
      {"uri-authentication-supported", TagKeyword, true, texts({"requesting-user-name", "basic"})},
  });
  if (fixed.status != StatusOk) return fixed.status;

  const auto& names = requested.names;
  bool everything = !requested.present || std::ranges::find(names, "all") != names.end() ||
                    std::ranges::find(names, "printer-defaults") != names.end();
  bool database = std::ranges::find(names, "media-col-database") != names.end();

  // Holds pointers into supported, which must stay alive and unchanged until the group is built.
  std::vector<std::pair<const std::string*, const AttrValue*>> taken;
  if (everything) {
    // A full selection omits media-col-database unless the request also names it.
    for (const auto& [n, v] : supported)
      if (n != "media-col-database" || database) taken.emplace_back(&n, &v);
  } else {
    // Follows the order of the request, so a name given twice is answered twice. Names that are
    // not in the map, fixed attributes among them, add nothing.
    for (const auto& n : names)
      if (auto it = supported.find(n); it != supported.end()) taken.emplace_back(&it->first, &it->second);
  }

  AttrGroup group{std::move(fixed.attrs)};
  for (const auto& [n, v] : taken) {
    if (v->EmptyList()) continue;
    AttrResult a = makeNamedAttr(*n, *v);
    if (a.status != StatusOk) return a.status;
    group.push_back(std::move(a.attr));
  }
  // Assigned last, so an attribute that fails to build leaves the response without a partial
  // group.
  resp.PrinterAttrGroup = std::move(group);
  return StatusOk;
}

}  // namespace ipp
