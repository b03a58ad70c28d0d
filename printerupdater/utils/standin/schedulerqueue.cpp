/*
 * Reads a queue's settings and PPD from the CUPS scheduler, and makes a driverless PPD by asking
 * an IPP printer for its attributes. QueryQueue goes through libcups' default connection, while
 * MakeEverywherePPD opens its own connection to the host in the URI. Both take the text of a
 * failure from cupsLastErrorString, so it has to be read before another CUPS request replaces it.
 * PPDs pass through temporary files: QueryQueue loads its file with ReadPPD and removes it,
 * whereas MakeEverywherePPD leaves its file to the caller, for which TempFile is suited.
 */
#include "printerupdater/utils/standin/schedulerqueue.hpp"

#include <cups/cups.h>
#include <cups/ppd.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kit/base/format.hpp"
#include "kit/print/winprint/standin/cups_spooler.hpp"

// CUPS's maker of IPP Everywhere PPDs from a printer's attributes, the one the
// scheduler uses for its "everywhere" model: exported by libcups, not declared
// in its public headers.
extern "C" char* _ppdCreateFromIPP(char* buffer, size_t bufsize, ipp_t* response);

namespace printerupdater::utils::standin {
namespace {

namespace ws = kit::print::winprint::standin;
using kit::Errorf;
using kit::Result;

// A missing attribute and an empty one both give "", so callers can't tell them apart.
std::string Text(ipp_attribute_t* attr) {
  const char* s = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return s ? s : "";
}

}  // namespace

// gzread unpacks gzip data and passes other content through unchanged, so plain and compressed
// PPDs take the same path.
Result<std::string> ReadPPD(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return Errorf("cannot read %s", path);
  std::string out;
  char buf[65536];
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // gzread gives 0 at the end and a negative number on an error. Without this test, a damaged file
  // would come back as a shortened PPD.
  const bool failed = n < 0;
  gzclose(f);
  if (failed) return Errorf("cannot read %s", path);
  return out;
}

// The result of unlink is ignored, so a file that is already gone does no harm.
TempFile::~TempFile() {
  if (!path.empty()) ::unlink(path.c_str());
}

// On success the caller owns the file at the returned path and has to remove it. timeoutMs limits
// the connecting, not the whole exchange.
Result<std::string> MakeEverywherePPD(const std::string& uri, int timeoutMs) {
  char scheme[32], userpass[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, userpass, sizeof userpass, host,
                      sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return Errorf("the device URI %s is not valid", uri);
  // ipps, or port 443 under another scheme, starts with TLS at once; otherwise the connection is
  // encrypted if the printer asks for it.
  const http_encryption_t encryption =
      std::strcmp(scheme, "ipps") == 0 || port == 443 ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED;
  std::unique_ptr<http_t, void (*)(http_t*)> http(
      httpConnect2(host, port, nullptr, AF_UNSPEC, encryption, 1, timeoutMs, nullptr), httpClose);
  if (!http) return Errorf("the printer %s cannot be reached: %s", uri, cupsLastErrorString());
  // cupsDoRequest frees the request it is given, so each call builds a new one; the response
  // belongs to the returned pointer.
  auto ask = [&](int major, int minor, std::vector<const char*> attrs) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippSetVersion(request, major, minor);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(attrs.size()),
                  nullptr, attrs.data());
    return std::unique_ptr<ipp_t, void (*)(ipp_t*)>(cupsDoRequest(http.get(), request, resource), ippDelete);
  };
  // "all" does not cover media-col-database in IPP, so it is named as well.
  auto response = ask(2, 0, {"all", "media-col-database"});
  // A printer of IPP/1.1 only, as the scheduler asks it again.
  if (cupsLastError() == IPP_STATUS_ERROR_BAD_REQUEST || cupsLastError() == IPP_STATUS_ERROR_VERSION_NOT_SUPPORTED)
    response = ask(1, 1, {"all"});
  // The successful IPP codes end at events-complete: a reply with ignored attributes still passes,
  // a client or server error does not.
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE)
    return Errorf("the printer %s gives no attributes: %s", uri, cupsLastErrorString());
  // Receives the path of the file that libcups writes, not the PPD's text.
  char ppd[1024] = "";
  if (!_ppdCreateFromIPP(ppd, sizeof ppd, response.get()))
    return Errorf("no IPP Everywhere PPD can be made for the printer %s: %s", uri, cupsLastErrorString());
  return std::string(ppd);
}

Result<QueueNow> QueryQueue(const std::string& queue) {
  static const char* const requested[] = {"device-uri", "printer-error-policy", "windows-port-default",
                                          "windows-driver-default"};
  char uri[HTTP_MAX_URI];
  // Coding all parts escapes characters in the queue's name that a URI can't hold; port 0 leaves
  // the port out.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s", queue.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(requested)), nullptr, requested);
  std::unique_ptr<ipp_t, void (*)(ipp_t*)> response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"), ippDelete);
  if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
    return Errorf("the queue %s cannot be read: %s", queue, cupsLastErrorString());
  QueueNow now;
  now.deviceURI = Text(ippFindAttribute(response.get(), "device-uri", IPP_TAG_URI));
  now.errorPolicy = Text(ippFindAttribute(response.get(), "printer-error-policy", IPP_TAG_NAME));
  // IPP_TAG_ZERO accepts a value of any type. The name built here has to be one of those requested
  // above, or the field stays empty.
  now.port =
      Text(ippFindAttribute(response.get(), (std::string(ws::kPortAttribute) + "-default").c_str(), IPP_TAG_ZERO));
  now.driver =
      Text(ippFindAttribute(response.get(), (std::string(ws::kDriverAttribute) + "-default").c_str(), IPP_TAG_ZERO));
  // The empty path makes CUPS choose a temporary file, and time 0 makes it fetch the PPD whatever
  // its age.
  char ppdPath[1024] = "";
  time_t modtime = 0;
  // The PPD a queue prints with is what the change compares; the destination
  // API that replaces this call gives no way to read it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  http_status_t got = cupsGetPPD3(CUPS_HTTP_DEFAULT, queue.c_str(), &modtime, ppdPath, sizeof ppdPath);
#pragma GCC diagnostic pop
  if (got == HTTP_STATUS_OK) {
    // The content is taken into memory first, so that the file can go before either outcome is
    // returned.
    auto content = ReadPPD(ppdPath);
    ::unlink(ppdPath);
    if (content.err) return content.err;
    now.ppd = content.value;
  } else if (got != HTTP_STATUS_NOT_FOUND) {
    // Not found leaves ppd unset, as for a raw queue. Any other status is an error, so that a
    // failed read isn't taken for a queue without a PPD.
    return Errorf("the PPD of %s cannot be read: %s", queue, cupsLastErrorString());
  }
  return now;
}

}  // namespace printerupdater::utils::standin
