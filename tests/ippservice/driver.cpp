// The print service as the client service runs it (process-wide submitter, maps, caches and event bus),
// with the test print server in the same process and a small control API for the end-to-end scripts.
// With -role=printserver it is the test print server alone, in a process of its own (so that a script
// can kill it mid-upload); a service started with -serverURL then sends its jobs there.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "client/auth/auth.hpp"
#include "client/auth/repo/credentials.hpp"
#include "client/event/event.hpp"
#include "client/ippprint/backend.hpp"
#include "client/localprint/localprint.hpp"
#include "client/nimbra/nimbraapi/authmode.hpp"
#include "client/nimbra/service.hpp"
#include "client/nimbraclient/printer_url.hpp"
#include "client/printsubmit/keep.hpp"
#include "client/usercontextservice/usercontextservice.hpp"
#include "testing/fakeucs/clientoptions.hpp"
#include "testing/fakeucs/fakeucs.hpp"
#include "kit/base/flag.hpp"
#include "kit/httpserver/router.hpp"
#include "kit/httpserver/server.hpp"
#include "client/printerinstaller/queuewatch.hpp"
#include "kit/log/log.hpp"
#include "testing/httptest/certs.hpp"
#include "testing/printserver/printserver.hpp"
#include "testing/process/process.hpp"
#include "testing/servicedriver/servicedriver.hpp"

namespace {

using kit::httpserver::Request;
using kit::httpserver::ResponseWriter;
using nlohmann::json;

// Every event published on the process's bus, in order.
class eventLog {
 public:
  // Registers the queue with the bus before starting the one thread that reads it, so the log
  // keeps the order in which Recv hands events over. The loop ends when Recv yields nothing, which
  // is also how a stop request gets through to it.
  eventLog() {
    client::event::RegisterListener(queue_);
    drain_ = std::jthread([this](std::stop_token st) {
      while (auto e = queue_->Recv(st)) {
        // Filled under the lock but used after it is released: the call into the submitter then
        // never runs with mu_ held, and ToJSON and SignInOnPrompt are not kept waiting by it.
        std::optional<std::pair<std::string, std::string>> signIn;
        {
          std::lock_guard lock(mu_);
          // The exchange empties signInOnPrompt_, so one stored answer serves one prompt, and a
          // second prompt is just logged until SignInOnPrompt is called again. The cast has to
          // come before the move on the next line, which leaves *e without its event.
          if (std::any_cast<client::auth::AuthenticationFailedEvent>(&*e)) signIn = std::exchange(signInOnPrompt_, {});
          events_.push_back(std::move(*e));
        }
        // As a user who signs in the moment the dialog opens: the job may still be settling its refusal.
        if (signIn) client::ippprint::JobSubmitter().SetCredentialsOnWaitingJobs("", signIn->first, signIn->second);
      }
    });
  }
  // The next sign-in prompt is answered with these credentials at once.
  void SignInOnPrompt(std::string user, std::string password) {
    // Replaces an answer that has not been used yet, so the last call wins. A prompt that is
    // already in the log is not answered; the script has to call this before it provokes the
    // prompt.
    std::lock_guard lock(mu_);
    signInOnPrompt_ = std::pair{std::move(user), std::move(password)};
  }
  // Gives the whole history on each call, since nothing removes entries from events_. An event of
  // a type not handled below still appears, with its "type" alone, so scripts can count and order
  // events that have no further fields here.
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
  // Set by SignInOnPrompt and taken by the draining thread, both under mu_.
  std::optional<std::pair<std::string, std::string>> signInOnPrompt_;
  // Declared last so that it is destroyed first: the jthread's destructor requests a stop and
  // joins while the queue, the mutex and the event list it uses still exist.
  std::jthread drain_;
};

// Fields that a job lacks are left out rather than sent empty: no document means no "size" and
// "sha256", and a form without "copies" gives no "copies". A script can thus tell a missing field
// from an empty one.
json jobsJSON(const testing_printserver::PrintServer& server) {
  json out = json::array();
  for (const auto& job : server.Jobs()) {
    json j = {{"printer", job.printer},
              {"answeredBeforeBody", job.answeredBeforeBody},
              {"status", job.status},
              {"recordedAtMs", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   job.recordedAt.time_since_epoch())
                                   .count()}};
    if (const auto* doc = job.Document()) {
      j["size"] = doc->size;
      j["sha256"] = doc->sha256;
    }
    for (const char* field : {"username", "remember", "documentName", "copies"}) {
      if (const auto* p = job.form.Find(field)) j[field] = p->value;
    }
    // The password and the Authorization header are reported as booleans, so a script can check
    // that credentials were sent without their values going into the reply.
    j["hasPassword"] = job.form.Find("password") != nullptr;
    j["authorization"] = !job.request.header.Get("Authorization").empty();
    out.push_back(j);
  }
  return out;
}

using testing_servicedriver::Reply;

std::string query(const Request& r, const char* key) { return r.Query().Get(key); }

// Builds an answer from query parameters. A status below 400 gives Ok(), and so does a missing or
// non-numeric one, which atoi turns into 0: "status=503&message=busy" answers 503 with that
// message, while "status=204" gives the plain Ok() and ignores the message.
testing_printserver::Answer answerOf(const Request& r) {
  int status = std::atoi(query(r, "status").c_str());
  testing_printserver::Answer a =
      status >= 400 ? testing_printserver::JsonMessage(status, query(r, "message")) : testing_printserver::Ok();
  a.delay = std::chrono::milliseconds(std::atoi(query(r, "delayMs").c_str()));
  a.beforeBody = query(r, "beforeBody") == "true";
  a.silent = query(r, "silent") == "true";
  // These two are assigned only when the parameter is present, because 0 is a value of its own
  // here: "stallAfterBytes=0" sets 0, while leaving it out keeps the default of Answer. atoll lets
  // the byte counts go beyond the range of int.
  if (auto stall = query(r, "stallAfterBytes"); !stall.empty()) a.stallAfterBytes = std::atoll(stall.c_str());
  if (auto at = query(r, "killAtBytes"); !at.empty()) a.killAtBytes = std::atoll(at.c_str());
  a.killPid = std::atoi(query(r, "killPid").c_str());
  return a;
}

// The server's key pair, made on the first start and read again on every later one.
kit::Result<testing::httptest::KeyPair> keyPairIn(const std::string& dir) {
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  std::filesystem::path cert = std::filesystem::path(dir) / "server.crt", key = std::filesystem::path(dir) / "server.key";
  // Both files must be there, since a certificate is of use only with its own key. If either is
  // missing, a new pair is made and both files are written, replacing the one that was left.
  if (std::filesystem::exists(cert) && std::filesystem::exists(key)) return testing::httptest::KeyPair{read(cert), read(key)};
  auto pair = testing::httptest::SelfSigned();
  if (pair.err) return pair.err;
  // Each temporary stream is closed at the end of its statement, so neither file is still open
  // when the pair is returned.
  std::ofstream(cert) << pair.value.certPem;
  std::ofstream(key) << pair.value.keyPem;
  return pair.value;
}

// Used in both roles, by servePrintServer and by main when it runs its own print server. The
// handlers hold a reference to the server, so it has to outlive the serving of this router.
void handleServer(kit::httpserver::Router& router, testing_printserver::PrintServer& server) {
  (void)router.Handle("POST", "/answer", [&server](ResponseWriter& w, Request& r) {
    // Each request hands over a list of one answer; a script that wants several sends several
    // requests.
    server.QueueJobAnswers({answerOf(r)});
    Reply(w, json::object());
  });
  (void)router.Handle("POST", "/printer-answer", [&server](ResponseWriter& w, Request& r) {
    server.SetPrinterAnswer(query(r, "printer"), answerOf(r));
    Reply(w, json::object());
  });
  (void)router.Handle("GET", "/jobs", [&server](ResponseWriter& w, Request&) { Reply(w, jobsJSON(server)); });
}

// The print server alone, until a stop signal.
int servePrintServer(int port, const std::string& certDir, const std::string& portFile) {
  // With the same certDir a restarted process presents the same certificate as before, so a client
  // that was set up for it can go on after a kill and restart.
  auto pair = keyPairIn(certDir);
  if (pair.err) {
    std::fprintf(stderr, "key pair: %s\n", pair.err.Text().c_str());
    return 1;
  }
  testing_printserver::PrintServerOptions o;
  o.port = port;
  o.certPem = pair.value.certPem;
  o.keyPem = pair.value.keyPem;
  auto started = testing_printserver::PrintServer::Start(o);
  if (started.err) {
    std::fprintf(stderr, "print server: %s\n", started.err.Text().c_str());
    return 1;
  }
  // Locals are destroyed in reverse order: the control server goes first, then the router, then
  // the print server that the router's handlers refer to.
  kit::httpserver::Router router;
  handleServer(router, *started.value);
  testing_servicedriver::Control control;
  if (auto err = control.Start(router)) {
    std::fprintf(stderr, "control: %s\n", err.Text().c_str());
    return 1;
  }
  // Written after both servers have started, so it holds the ports really taken, also when 0 was
  // asked for. If either start fails, the function returns before this and no port file is
  // written.
  testing_servicedriver::WritePortFile(portFile, {{"server", started.value->Port()}, {"control", control.Port()}});
  testing_servicedriver::WaitForStop();
  return 0;
}

}  // namespace

// The order of the steps below matters. Signals are blocked first, process-wide settings come
// before the service that uses them, and listeners join the event bus before the service can
// publish. The control routes are all registered before serving begins.
int main(int argc, char** argv) {
  auto& cl = kit::flag::CommandLine();
  int* listenerPort = cl.Int("listenerPort", client::nimbra::FreePort, "listener port (-1: a free port)");
  int* serverPort = cl.Int("serverPort", 0, "port of the test print server (0: a free port)");
  std::string* portFile = cl.String("portfile", "", "file that receives the ports once everything listens");
  std::string* role = cl.String("role", "service", "service, or printserver: the test print server alone");
  std::string* certDir = cl.String("certDir", ".", "printserver: where its key pair is kept across restarts");
  std::string* serverURL = cl.String("serverURL", "", "service: the print server to use instead of one of its own");
  int* stallMs = cl.Int("stallMs", 0, "service: stall and answer limits of the print-server clients (0: the default)");
  std::string* dataDir = cl.String("dataDir", "", "service: the data folder, where waiting jobs outlast a restart");
  bool* signInDialogs =
      cl.Bool("signInDialogs", false, "service: a fake user context service whose sign-in dialogs the job-"
                                      "authentication loop opens and watches; a declined one cancels its jobs");
  std::string* authMode = cl.String("authMode", "",
                                     "service: printer=mode, the sign-in mode of one printer from the start, "
                                     "before the listener takes a request");
  bool* resumeQueues = cl.Bool("resumeStoppedQueues", false,
                               "service: set the listener's CUPS queues that a back end stopped going again, "
                               "as the client service does after its start");
  kit::flag::Parse(argc, argv);

  // Has to precede anything that starts a thread: a new thread inherits the signal mask of its
  // creator, and a stop signal could otherwise be delivered to a thread that does not have it
  // blocked.
  testing_servicedriver::BlockStopSignals();
  // This role uses serverPort, certDir and portfile; the flags marked "service" have no effect on
  // it.
  if (*role == "printserver") return servePrintServer(*serverPort, *certDir, *portFile);

  // One number sets both limits: stallMs=500 gives a stall timeout and a response timeout of 500
  // ms. Zero or a negative number leaves the defaults alone. It is done before the service is
  // built, so clients made from then on find it.
  if (*stallMs > 0) {
    client::localprint::FactoryOptions fo;
    fo.stallTimeout = fo.responseTimeout = std::chrono::milliseconds(*stallMs);
    client::localprint::SetDefaultOptions(fo);
  }
  // Stays null when serverURL is given. Further down that also decides whether this process offers
  // the routes that steer a print server.
  std::unique_ptr<testing_printserver::PrintServer> own;
  std::string baseURL = *serverURL;
  int printServerPort = 0;
  if (baseURL.empty()) {
    auto started = testing_printserver::PrintServer::Start({.port = *serverPort});
    if (started.err) {
      std::fprintf(stderr, "print server: %s\n", started.err.Text().c_str());
      return 1;
    }
    own = std::move(started.value);
    baseURL = own->BaseURL();
    printServerPort = own->Port();
  } else {
    // Takes what follows the last colon, and atoi stops at the first character that is not a
    // digit: a URL ending in ":8443/" gives 8443. The URL has to name its port, because otherwise
    // the last colon is the one after the scheme and the result is 0.
    printServerPort = std::atoi(baseURL.substr(baseURL.rfind(':') + 1).c_str());
  }
  // Created ahead of the service so that events from its very start, such as prompts for kept
  // jobs, are in the log.
  eventLog events;
  // Before the service: the submitter takes back the kept jobs as it is made, and asks for sign-in once it listens.
  if (!dataDir->empty()) client::printsubmit::SetDataDir(*dataDir);
  // Splits at the first '=': "p1=x" stores mode x for printer p1, and a further '=' would belong
  // to the mode. A value without '=' stores nothing.
  if (auto eq = authMode->find('='); eq != std::string::npos)
    client::nimbra::nimbraapi::StorePrinterAuthMode(authMode->substr(0, eq), authMode->substr(eq + 1));
  // These four are destroyed in reverse order: the declined loop is stopped and joined first, then
  // the authenticator goes, then the client service, and last the fake it talks to. Without
  // signInDialogs they stay empty, and the code below tests ucs and ucsFake for that.
  std::unique_ptr<testing_fakeucs::FakeUCS> ucsFake;
  std::shared_ptr<client::usercontextservice::DefaultUserContextService> ucs;
  std::unique_ptr<client::auth::JobAuthenticator> authenticator;
  std::jthread declinedLoop;
  if (*signInDialogs) {
    ucsFake = std::make_unique<testing_fakeucs::FakeUCS>(testing_fakeucs::Options{.dialogs = true});
    ucs = std::make_shared<client::usercontextservice::DefaultUserContextService>(
        testing_fakeucs::FastClientOptions(*ucsFake));
    client::auth::AuthenticatorOptions ao;
    ao.dialogPoll = std::chrono::milliseconds(100);
    authenticator = std::make_unique<client::auth::JobAuthenticator>(
        ucs, []() -> kit::Result<std::string> { return std::string("http://127.0.0.1:9166/app"); }, ao);
    // The authenticator gets a queue together with the means to register it, so it is the one to
    // choose the moment when it begins to listen.
    authenticator->Start(client::event::NewQueue(), [](client::event::QueuePtr q) {
      client::event::RegisterListener(std::move(q));
    });
    // The deployment's part: a declined sign-in cancels the jobs that waited
    // for it, one that cannot be shown ends them not printed.
    auto declined = client::event::NewQueue();
    // Registered before its thread starts and before the service is built, so no outcome of a
    // sign-in is published ahead of the registration. The thread keeps its own copy of the queue
    // pointer.
    client::event::RegisterListener(declined);
    declinedLoop = std::jthread([declined](std::stop_token st) {
      client::event::Handler h;
      h.OnSignInDeclined = [](const std::vector<std::string>& ids) {
        // The result is dropped so that one job that cannot be cancelled does not keep the
        // remaining ids from being handled.
        for (const auto& id : ids) (void)client::ippprint::JobSubmitter().CancelWaitingJob(id);
      };
      h.OnSignInUnavailable = [](const std::vector<std::string>& ids) {
        for (const auto& id : ids)
          (void)client::ippprint::JobSubmitter().FailWaitingJob(id,
                                                                 std::string(client::event::SignInUnavailableMessage));
      };
      client::event::HandlerLoop(*declined, h, st);
    });
  }

  client::nimbra::ServiceOptions o;
  o.ProxyPort = *listenerPort;
  // The port of whichever print server is in use, the one started here or the one named by
  // serverURL.
  o.TLSPort = printServerPort;
  auto built = testing_servicedriver::StartPrintService(o);
  if (!built) return 1;
  auto& service = *built;
  // Comes after the start because the prompts it leads to need the event log, and with
  // signInDialogs the authenticator, to be on the bus already.
  client::ippprint::JobSubmitter().AskForKeptJobs();

  kit::httpserver::Router router;
  (void)router.Handle("POST", "/mode", [](ResponseWriter& w, Request& r) {
    // Writes to the same store as the authMode flag, but while the service is running, so a script
    // can switch a printer between two jobs.
    client::nimbra::nimbraapi::StorePrinterAuthMode(query(r, "printer"), query(r, "mode"));
    Reply(w, json::object());
  });
  (void)router.Handle("POST", "/credentials", [&baseURL](ResponseWriter& w, Request& r) {
    // Saved under the printer's URL on the print server in use. baseURL is fixed by now and, as a
    // local of main, outlives the router that refers to it.
    client::auth::repo::SavePrinterCredentials(client::nimbraclient::PrinterURL(baseURL, query(r, "printer")),
                                               query(r, "user"), query(r, "password"), "");
    Reply(w, json::object());
  });
  (void)router.Handle("POST", "/waiting-credentials", [&ucs](ResponseWriter& w, Request& r) {
    // As the deployment takes credentials from the sign-in page: the dialog closes first.
    if (ucs) (void)ucs->CloseAuthPrompt();
    // The same call as the event log makes for a stored answer, but at a moment that the script
    // picks.
    client::ippprint::JobSubmitter().SetCredentialsOnWaitingJobs("", query(r, "user"), query(r, "password"));
    Reply(w, json::object());
  });
  (void)router.Handle("POST", "/sign-in-on-prompt", [&events](ResponseWriter& w, Request& r) {
    events.SignInOnPrompt(query(r, "user"), query(r, "password"));
    Reply(w, json::object());
  });
  // With serverURL there is no server object here to steer; a script then uses the control port of
  // the process that runs the print server.
  if (own) handleServer(router, *own);
  (void)router.Handle("GET", "/proxy-url", [&](ResponseWriter& w, Request& r) {
    auto url = service.CreateProxyURL(baseURL, query(r, "install"), query(r, "printer"));
    // A failure is answered with 400 and the error's text. Success is the bare URL and a newline
    // rather than JSON, so a shell script can use it as it is.
    if (url.err) return kit::httpserver::ReplyError(w, url.err.Text(), 400);
    (void)w.Write(url.value + "\n");
  });
  (void)router.Handle("GET", "/events", [&events](ResponseWriter& w, Request&) { Reply(w, events.ToJSON()); });
  // The jobs in the table, and those of them that wait for sign-in: a job that
  // was sent stays in the table until its removal runs.
  (void)router.Handle("GET", "/waiting", [](ResponseWriter& w, Request&) {
    auto& s = client::ippprint::JobSubmitter();
    // Two separate calls rather than one snapshot: a job may change state between them, so a
    // script should poll for the numbers it expects.
    Reply(w, {{"count", s.JobCount()}, {"waiting", s.WaitingJobCount()}});
  });
  // The handlers hold a plain pointer; ucsFake in main keeps the object alive while they are
  // served. Without signInDialogs these routes do not exist.
  if (ucsFake) {
    auto* f = ucsFake.get();
    (void)router.Handle("POST", "/end-dialog", [f](ResponseWriter& w, Request& r) {
      Reply(w, {{"ended", f->EndDialog(query(r, "outcome"), query(r, "error"))}});
    });
    (void)router.Handle("GET", "/dialogs", [f](ResponseWriter& w, Request&) {
      Reply(w, {{"open", f->DialogOpen()}, {"opened", f->DialogsOpened()}});
    });
  }
  (void)router.Handle("GET", "/rss", [](ResponseWriter& w, Request&) { Reply(w, {{"peakKiB", testing::process::PeakRSSKiB()}}); });

  // Needs the port that the listener really took, which is known only now: the flag itself may be
  // -1.
  if (*resumeQueues) client::printerinstaller::WatchStoppedQueues("127.0.0.1", service.ListenerPort());
  // Blocks until the process is told to stop. The port file names the listener and the print
  // server, the latter also when it runs in another process.
  int code = testing_servicedriver::ServeUntilStopped(
      service, router, *portFile, {{"listener", service.ListenerPort()}, {"server", printServerPort}});
  return code;
}
