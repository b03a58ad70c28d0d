// The error policy of the listener's queues on the CUPS stand-in.
#include <cups/cups.h>

#include <memory>

#include "client/printerinstaller/installer.hpp"

namespace client::printerinstaller {
namespace {

std::string text(ipp_attribute_t* attr) {
  const char* s = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return s ? s : "";
}

bool loopback(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

// Whether CUPS delivers to the listener: ipp at its address and port, below "/ipp/".
bool toListener(const std::string& deviceURI, const std::string& host, int port) {
  char scheme[32], user[256], uriHost[256], resource[1024];
  int uriPort = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, deviceURI.c_str(), scheme, sizeof scheme, user, sizeof user, uriHost,
                      sizeof uriHost, &uriPort, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return false;
  const std::string h = uriHost;
  const bool sameHost = h == host || (loopback(h) && loopback(host));
  return std::string(scheme) == "ipp" && sameHost && uriPort == port && std::string(resource).rfind("/ipp/", 0) == 0;
}

using Response = std::unique_ptr<ipp_t, void (*)(ipp_t*)>;

}  // namespace

// CUPS stops a queue (stop-printer, its default) or holds the job and tries
// again (retry-job) when a job does not reach its printer; a queue of the
// listener ends such a job instead (abort-job), so that one refused job
// blocks nothing behind it.
kit::Result<std::vector<std::string>> EndRefusedJobsOnListenerQueues(const std::string& host, int port) {
  static const char* const requested[] = {"printer-name", "device-uri", "printer-error-policy"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(requested)), nullptr, requested);
  Response response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"), ippDelete);
  if (!response) return kit::Errorf("the print queues cannot be listed: %s", cupsLastErrorString());
  if (ippGetStatusCode(response.get()) == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<std::string>{};
  if (ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
    return kit::Errorf("the print queues cannot be listed: %s", cupsLastErrorString());

  struct Queue {
    std::string name, deviceURI, policy;
  };
  std::vector<Queue> queues(1);
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a; a = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !ippGetName(a)) {
      if (!queues.back().name.empty()) queues.emplace_back();
      continue;
    }
    const std::string name = ippGetName(a);
    if (name == "printer-name") queues.back().name = text(a);
    if (name == "device-uri") queues.back().deviceURI = text(a);
    if (name == "printer-error-policy") queues.back().policy = text(a);
  }

  std::vector<std::string> changed;
  kit::Error firstErr;
  for (const auto& q : queues) {
    if (q.name.empty() || q.policy == "abort-job" || !toListener(q.deviceURI, host, port)) continue;
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     q.name.c_str());
    ipp_t* modify = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
    ippAddString(modify, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(modify, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(modify, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-error-policy", nullptr, "abort-job");
    Response done(cupsDoRequest(CUPS_HTTP_DEFAULT, modify, "/admin/"), ippDelete);
    if (!done || ippGetStatusCode(done.get()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
      if (!firstErr) firstErr = kit::Errorf("the error policy of %s cannot be set: %s", q.name, cupsLastErrorString());
      continue;
    }
    changed.push_back(q.name);
  }
  return {changed, firstErr};
}

// CUPS's ipp back end stops its queue, whatever the error policy, when a
// request to the printer breaks off (the listener's process died under it),
// and leaves the job pending there. Such a queue goes on once the listener is
// back: the job is then sent again and ends as the listener recorded it. A
// queue stopped by hand says otherwise and is left alone.
kit::Result<std::vector<std::string>> ResumeListenerQueues(const std::string& host, int port) {
  static const char* const requested[] = {"printer-name", "device-uri", "printer-state", "printer-state-message"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(requested)), nullptr, requested);
  Response response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"), ippDelete);
  if (!response) return kit::Errorf("the print queues cannot be listed: %s", cupsLastErrorString());
  if (ippGetStatusCode(response.get()) == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<std::string>{};
  if (ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
    return kit::Errorf("the print queues cannot be listed: %s", cupsLastErrorString());

  struct Queue {
    std::string name, deviceURI, message;
    int state = 0;
  };
  std::vector<Queue> queues(1);
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a; a = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !ippGetName(a)) {
      if (!queues.back().name.empty()) queues.emplace_back();
      continue;
    }
    const std::string name = ippGetName(a);
    if (name == "printer-name") queues.back().name = text(a);
    if (name == "device-uri") queues.back().deviceURI = text(a);
    if (name == "printer-state-message") queues.back().message = text(a);
    if (name == "printer-state") queues.back().state = ippGetInteger(a, 0);
  }

  std::vector<std::string> resumed;
  kit::Error firstErr;
  for (const auto& q : queues) {
    if (q.name.empty() || q.state != IPP_PSTATE_STOPPED || q.message.find("backend errors") == std::string::npos ||
        !toListener(q.deviceURI, host, port))
      continue;
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     q.name.c_str());
    ipp_t* resume = ippNewRequest(IPP_OP_RESUME_PRINTER);
    ippAddString(resume, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(resume, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    Response done(cupsDoRequest(CUPS_HTTP_DEFAULT, resume, "/admin/"), ippDelete);
    if (!done || ippGetStatusCode(done.get()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
      if (!firstErr) firstErr = kit::Errorf("the queue %s cannot be resumed: %s", q.name, cupsLastErrorString());
      continue;
    }
    resumed.push_back(q.name);
  }
  return {resumed, firstErr};
}

}  // namespace client::printerinstaller
