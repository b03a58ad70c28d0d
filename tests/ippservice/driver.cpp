// The print service as the client service runs it (process-wide submitter, maps, caches and event bus),
// with the test print server in the same process and a small control API for the end-to-end scripts.
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/auth/auth.hpp"
#include "client/auth/repo/credentials.hpp"
#include "client/event/event.hpp"
#include "client/ippprint/outcomes.hpp"
#include "client/nimbra/nimbraapi/authmode.hpp"
#include "client/nimbra/service.hpp"
#include "client/nimbraclient/printer_url.hpp"
#include "kit/base/flag.hpp"
#include "kit/httpserver/router.hpp"
#include "kit/httpserver/server.hpp"
#include "kit/log/log.hpp"
#include "testing/printserver/printserver.hpp"
#include "testing/servicedriver/servicedriver.hpp"

namespace {

using kit::httpserver::Request;
using kit::httpserver::ResponseWriter;
using nlohmann::json;

// Every event published on the process's bus, in order.
class eventLog {
 public:
  eventLog() {
    client::event::RegisterListener(queue_);
    drain_ = std::jthread([this](std::stop_token st) {
      while (auto e = queue_->Recv(st)) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(*e));
      }
    });
  }
  json ToJSON() const {
    std::lock_guard lock(mu_);
    json out = json::array();
    for (const auto& e : events_) {
      json j = {{"type", client::event::TypeName(e)}};
      if (const auto* f = std::any_cast<client::auth::AuthenticationFailedEvent>(&e)) {
        j["printerName"] = f->PrinterName;
        j["previousCredentialsFailed"] = f->PreviousCredentialsFailed;
      } else if (const auto* s = std::any_cast<client::event::PrintJobSucceeded>(&e)) {
        j["printerName"] = s->PrinterName;
        j["documentName"] = s->DocumentName;
      } else if (const auto* x = std::any_cast<client::event::PrintJobFailed>(&e)) {
        j["printerName"] = x->PrinterName;
        j["errMsg"] = x->ErrMsg;
      }
      out.push_back(j);
    }
    return out;
  }

 private:
  client::event::QueuePtr queue_ = client::event::NewQueue();
  mutable std::mutex mu_;
  std::vector<std::any> events_;
  std::jthread drain_;
};

json jobsJSON(const testing_printserver::PrintServer& server) {
  json out = json::array();
  for (const auto& job : server.Jobs()) {
    json j = {{"printer", job.printer}, {"answeredBeforeBody", job.answeredBeforeBody}};
    if (const auto* doc = job.Document()) {
      j["size"] = doc->size;
      j["sha256"] = doc->sha256;
    }
    for (const char* field : {"username", "remember", "documentName", "copies"}) {
      if (const auto* p = job.form.Find(field)) j[field] = p->value;
    }
    j["hasPassword"] = job.form.Find("password") != nullptr;
    j["authorization"] = !job.request.header.Get("Authorization").empty();
    out.push_back(j);
  }
  return out;
}

using testing_servicedriver::PeakKiB;
using testing_servicedriver::Reply;

std::string query(const Request& r, const char* key) { return r.Query().Get(key); }

}  // namespace

int main(int argc, char** argv) {
  auto& cl = kit::flag::CommandLine();
  int* listenerPort = cl.Int("listenerPort", client::nimbra::FreePort, "listener port (-1: a free port)");
  int* serverPort = cl.Int("serverPort", 0, "port of the test print server (0: a free port)");
  std::string* portFile = cl.String("portfile", "", "file that receives the ports once everything listens");
  kit::flag::Parse(argc, argv);

  testing_servicedriver::BlockStopSignals();

  auto started = testing_printserver::PrintServer::Start({.port = *serverPort});
  if (started.err) {
    std::fprintf(stderr, "print server: %s\n", started.err.Text().c_str());
    return 1;
  }
  auto& server = *started.value;
  eventLog events;

  client::nimbra::ServiceOptions o;
  o.ProxyPort = *listenerPort;
  o.TLSPort = server.Port();
  auto built = client::nimbra::NewService(o);
  if (built.err) {
    kit::log::WithError(built.err).Error("failed to initialise Nimbra Print service");
    return 1;
  }
  auto& service = *built.value;
  service.Serve();
  if (auto err = service.ErrorChannel()->TryRecv()) {
    std::fprintf(stderr, "listener: %s\n", err->Text().c_str());
    return 1;
  }

  kit::httpserver::Router router;
  (void)router.Handle("POST", "/mode", [](ResponseWriter& w, Request& r) {
    client::nimbra::nimbraapi::StorePrinterAuthMode(query(r, "printer"), query(r, "mode"));
    Reply(w, json::object());
  });
  (void)router.Handle("POST", "/credentials", [&server](ResponseWriter& w, Request& r) {
    client::auth::repo::SavePrinterCredentials(client::nimbraclient::PrinterURL(server.BaseURL(), query(r, "printer")),
                                               query(r, "user"), query(r, "password"), "");
    Reply(w, json::object());
  });
  (void)router.Handle("POST", "/waiting-credentials", [](ResponseWriter& w, Request& r) {
    client::ippprint::JobSubmitter().SetCredentialsOnWaitingJobs("", query(r, "user"), query(r, "password"));
    Reply(w, json::object());
  });
  (void)router.Handle("POST", "/answer", [&server](ResponseWriter& w, Request& r) {
    int status = std::atoi(query(r, "status").c_str());
    testing_printserver::Answer a =
        status >= 400 ? testing_printserver::JsonMessage(status, query(r, "message")) : testing_printserver::Ok();
    a.delay = std::chrono::milliseconds(std::atoi(query(r, "delayMs").c_str()));
    server.QueueJobAnswers({a});
    Reply(w, json::object());
  });
  (void)router.Handle("GET", "/proxy-url", [&](ResponseWriter& w, Request& r) {
    auto url = service.CreateProxyURL(server.BaseURL(), query(r, "install"), query(r, "printer"));
    if (url.err) return kit::httpserver::ReplyError(w, url.err.Text(), 400);
    (void)w.Write(url.value + "\n");
  });
  (void)router.Handle("GET", "/jobs", [&server](ResponseWriter& w, Request&) { Reply(w, jobsJSON(server)); });
  (void)router.Handle("GET", "/events", [&events](ResponseWriter& w, Request&) { Reply(w, events.ToJSON()); });
  (void)router.Handle("GET", "/waiting", [](ResponseWriter& w, Request&) {
    Reply(w, {{"count", client::ippprint::JobSubmitter().JobCount()}});
  });
  (void)router.Handle("GET", "/rss", [](ResponseWriter& w, Request&) { Reply(w, {{"peakKiB", PeakKiB()}}); });

  int code = testing_servicedriver::ServeUntilStopped(
      service, router, *portFile, {{"listener", service.ListenerPort()}, {"server", server.Port()}});
  return code;
}
