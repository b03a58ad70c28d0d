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

struct ListenerQueue {
  std::string name, policy, message;
  int state = 0;
};

// The queues through which CUPS delivers to the listener at host and port.
kit::Result<std::vector<ListenerQueue>> listenerQueues(const std::string& host, int port) {
  static const char* const requested[] = {"printer-name", "device-uri", "printer-error-policy", "printer-state",
                                          "printer-state-message"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(requested)), nullptr, requested);
  Response response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"), ippDelete);
  if (!response) return kit::Errorf("the print queues cannot be listed: %s", cupsLastErrorString());
  if (ippGetStatusCode(response.get()) == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<ListenerQueue>{};
  if (ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
    return kit::Errorf("the print queues cannot be listed: %s", cupsLastErrorString());

  std::vector<ListenerQueue> queues;
  ListenerQueue q;
  std::string deviceURI;
  auto close = [&] {
    if (!q.name.empty() && toListener(deviceURI, host, port)) queues.push_back(q);
    q = {};
    deviceURI.clear();
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a; a = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !ippGetName(a)) {
      close();
      continue;
    }
    const std::string name = ippGetName(a);
    if (name == "printer-name") q.name = text(a);
    if (name == "device-uri") deviceURI = text(a);
    if (name == "printer-error-policy") q.policy = text(a);
    if (name == "printer-state-message") q.message = text(a);
    if (name == "printer-state") q.state = ippGetInteger(a, 0);
  }
  close();
  return queues;
}

// adminRequest sends op for the named queue to the scheduler, with more
// attributes added by fill.
template <typename Fill>
bool adminRequest(ipp_op_t op, const std::string& queue, Fill fill) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                   queue.c_str());
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  fill(request);
  Response done(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"), ippDelete);
  return done && ippGetStatusCode(done.get()) <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

}  // namespace

// CUPS stops a queue (stop-printer, its default) or holds the job and tries
// again (retry-job) when a job does not reach its printer; a queue of the
// listener ends such a job instead (abort-job), so that one refused job
// blocks nothing behind it.
kit::Result<std::vector<std::string>> EndRefusedJobsOnListenerQueues(const std::string& host, int port) {
  auto queues = listenerQueues(host, port);
  if (queues.err) return queues.err;
  std::vector<std::string> changed;
  kit::Error firstErr;
  for (const auto& q : queues.value) {
    if (q.policy == "abort-job") continue;
    const bool set = adminRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, q.name, [](ipp_t* r) {
      ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-error-policy", nullptr, "abort-job");
    });
    if (!set) {
      if (!firstErr) firstErr = kit::Errorf("the error policy of %s cannot be set: %s", q.name, cupsLastErrorString());
      continue;
    }
    changed.push_back(q.name);
  }
  return {changed, firstErr};
}

namespace {

// The scheduler leaves a queue its back end stopped with the back end's last
// words, or none; a queue stopped by hand says "Paused" or the reason given.
bool stoppedByTheBackEnd(const std::string& message) {
  return message.empty() || message.find("backend errors") != std::string::npos ||
         message == "Print job was not accepted.";
}

}  // namespace

// CUPS's ipp back end stops its queue, whatever the error policy, when a
// request to the printer breaks off (the listener's process died under it),
// and leaves the job pending there. Such a queue goes on once the listener is
// back: the job is then sent again and ends as the listener recorded it. A
// queue stopped by hand is left alone.
kit::Result<std::vector<std::string>> ResumeListenerQueues(const std::string& host, int port) {
  auto queues = listenerQueues(host, port);
  if (queues.err) return queues.err;
  std::vector<std::string> resumed;
  kit::Error firstErr;
  for (const auto& q : queues.value) {
    if (q.state != IPP_PSTATE_STOPPED || !stoppedByTheBackEnd(q.message)) continue;
    if (!adminRequest(IPP_OP_RESUME_PRINTER, q.name, [](ipp_t*) {})) {
      if (!firstErr) firstErr = kit::Errorf("the queue %s cannot be resumed: %s", q.name, cupsLastErrorString());
      continue;
    }
    resumed.push_back(q.name);
  }
  return {resumed, firstErr};
}

}  // namespace client::printerinstaller
