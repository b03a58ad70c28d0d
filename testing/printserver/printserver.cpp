/*
 * Runs a local HTTP or HTTPS print server whose answers are scripted by the test and whose
 * requests are kept for inspection. Start wires the routes to a shared Impl: the GET routes copy
 * their current answer and go through Serve, while job uploads go through Job, which picks an
 * answer, reads the body, records the job and then replies. One mutex guards the scripted answers
 * and the records, and its condition variable wakes both held requests and WaitForJobs. Stop has
 * to release held requests before it closes the server and joins its thread.
 */
#include "testing/printserver/printserver.hpp"

#include <signal.h>

#include <cctype>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "kit/httpserver/router.hpp"
#include "kit/httpserver/status.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "testing/httptest/certs.hpp"
#include "testing/httptest/server.hpp"

namespace testing_printserver {

using kit::httpserver::Request;
using kit::httpserver::ResponseWriter;

namespace {

// Passes a body through and kills a process once so many bytes of it went by.
class killingReader final : public kit::Reader {
 public:
  killingReader(kit::Reader& src, int64_t at, int pid) : src_(src), at_(at), pid_(pid) {}
  kit::IoResult Read(std::span<char> buf) override {
    auto r = src_.Read(buf);
    // Counted after the read, so the kill comes at the end of the block that reaches the mark:
    // with a mark of 100000 and full reads of 65536, it fires at 131072.
    read_ += static_cast<int64_t>(r.n);
    // The test for a positive pid matters, because kill with 0 or a negative number signals a
    // whole group of processes.
    if (pid_ > 0 && read_ >= at_) {
      ::kill(pid_, SIGKILL);
      // Disarms the reader, so the process is signalled once and the rest of the body still passes
      // through.
      pid_ = 0;
    }
    return r;
  }

 private:
  kit::Reader& src_;
  int64_t at_, read_ = 0;
  int pid_;
};

}  // namespace

Answer Ok(std::string body, std::string contentType) {
  Answer a;
  a.body = std::move(body);
  a.contentType = std::move(contentType);
  return a;
}

Answer OkWithToken(std::string token) {
  return Ok(kit::jsonutil::Text(nlohmann::json{{"t", token}}), "application/json");
}

Answer JsonMessage(int status, std::string message) {
  Answer a;
  a.status = status;
  a.body = kit::jsonutil::Text(nlohmann::json{{"message", message}});
  a.contentType = "application/json";
  return a;
}

Answer HtmlError(int status) {
  Answer a;
  a.status = status;
  a.body = "<html><body><h1>Internal Server Error</h1></body></html>";
  a.contentType = "text/html";
  return a;
}

// Makes Hold wait without a time limit, until ReleaseSilent or the end of the request; the handler
// then writes a 503.
Answer Silent() {
  Answer a;
  a.silent = true;
  return a;
}

Answer Slow(kit::Duration delay, Answer a) {
  a.delay = delay;
  return a;
}

// beforeBody sends Job down the branch that replies without reading the upload, as a server does
// that refuses on the headers alone.
Answer EarlyUnauthorized(std::string message) {
  Answer a = JsonMessage(401, std::move(message));
  a.beforeBody = true;
  return a;
}

namespace {

struct ServerCert {
  testing::httptest::KeyPair pair;
  std::array<uint8_t, 32> pin{};
};

// Pairs a fresh certificate with the digest of its public key, which KeyPin later hands to the
// test. Kinds other than SelfSigned are issued by the shared test CA.
kit::Result<ServerCert> MakeCert(CertKind kind) {
  ServerCert out;
  if (kind == CertKind::SelfSigned) {
    auto pair = testing::httptest::SelfSigned();
    if (pair.err) return pair.err;
    out.pair = std::move(pair.value);
  } else {
    auto ca = testing::httptest::SharedTestCA();
    if (!ca) return kit::Error::New("no test CA");
    auto pair = ca->Issue();
    if (pair.err) return pair.err;
    out.pair = std::move(pair.value);
  }
  auto digest = testing::httptest::PublicKeySHA256(out.pair.certPem);
  if (digest.err) return digest.err;
  // The pin is a fixed array of 32 bytes, so a digest of another length must not reach the copy
  // below.
  if (digest.value.size() != out.pin.size()) return kit::Error::New("unexpected key digest size");
  std::copy(digest.value.begin(), digest.value.end(), out.pin.begin());
  return out;
}

}  // namespace

kit::Result<std::string> PrintServer::CAPem() {
  // The same shared CA that MakeCert issues from, so a client that trusts this PEM can verify
  // those certificates.
  auto ca = testing::httptest::SharedTestCA();
  if (!ca) return kit::Error::New("no test CA");
  return ca->CertPem();
}

namespace {

// A name that stays one file name: letters, digits, '.', '-' and '_' only.
std::string SafeName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Path separators and spaces become underscores: "a/b c.pdf" turns into "a_b_c.pdf".
    bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    out += keep ? c : '_';
  }
  // A lone dot or two dots pass the character filter but name folders, so they are replaced like
  // an empty name.
  if (out.empty() || out == "." || out == "..") out = "document";
  return out;
}

}  // namespace

// State shared by the request handlers and the test's thread. Start fills in cert, documentsDir
// and pin before the serving thread exists, so they are read without the lock; the answers,
// records and flags below mu need it.
struct PrintServer::Impl {
  CertKind cert = CertKind::SelfSigned;
  std::string documentsDir;
  int jobNumber = 0;  // guarded by mu
  std::unique_ptr<kit::httpserver::Server> server;
  std::jthread serving;
  std::array<uint8_t, 32> pin{};

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // Used up from the front, one per job, whereas an entry in printerAnswers stays in force for
  // each later job of that printer.
  std::deque<Answer> jobAnswers;
  std::map<std::string, Answer> printerAnswers;
  Answer serverConfig = Ok(R"({"version":"test","signInUserPass":true})", "application/json");
  Answer printers = Ok(R"([{"name":"Office A","authMode":"per-job"}])", "application/json");
  Answer root = Ok("print server");
  std::vector<ReceivedJob> jobs;
  std::vector<Seen> requests;
  // Stays true once set, so after a release later silent or delayed answers are no longer held
  // back either.
  bool released = false;

  static Seen SeenOf(const Request& r) { return Seen{r.method, r.target, r.header, r.contentLength}; }

  void Record(const Request& r) {
    std::lock_guard lock(mu);
    requests.push_back(SeenOf(r));
    changed.notify_all();
  }

  // Waits for the answer's delay, or until release or the request ends.
  void Hold(const Answer& a, const Request& r) {
    std::unique_lock lock(mu);
    auto stop = r.Context().StopToken();
    auto ended = [&] { return released || stop.stop_requested(); };
    // Waits in slices of 20 ms because the end of a request sets the stop token without notifying
    // changed. The wait gives up the lock, so other requests and the test go on meanwhile.
    if (a.silent) {
      while (!ended()) changed.wait_for(lock, std::chrono::milliseconds(20));
    } else if (a.delay.count() > 0) {
      auto until = std::chrono::steady_clock::now() + a.delay;
      while (!ended() && std::chrono::steady_clock::now() < until)
        changed.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  void Reply(ResponseWriter& w, const Answer& a, bool close) {
    if (!a.contentType.empty()) w.Headers().Set("Content-Type", a.contentType);
    if (close) w.Headers().Set("Connection", "close");
    w.Headers().Set("Content-Length", std::to_string(a.body.size()));
    w.WriteHeader(a.status);
    if (!a.body.empty()) w.Write(a.body);
  }

  void Serve(ResponseWriter& w, Request& r, const Answer& a) {
    // Recorded before the hold, so a test can see that a request arrived while its answer is still
    // withheld.
    Record(r);
    Hold(a, r);
    if (a.silent) {
      w.WriteHeader(503);
      return;
    }
    Reply(w, a, false);
  }

  void Job(ResponseWriter& w, Request& r) {
    Answer a;
    ReceivedJob job;
    job.request = SeenOf(r);
    job.printer = r.PathValue("name");
    {
      // The request is recorded and its answer chosen under one lock, so queued answers are handed
      // out in the order of the request records. A queued answer comes first, then the printer's
      // own, then a plain Ok.
      std::lock_guard lock(mu);
      requests.push_back(SeenOf(r));
      if (!jobAnswers.empty()) {
        a = jobAnswers.front();
        jobAnswers.pop_front();
      } else if (auto it = printerAnswers.find(job.printer); it != printerAnswers.end()) {
        a = it->second;
      } else {
        a = Ok();
      }
    }
    if (a.beforeBody) {
      job.answeredBeforeBody = true;
      if (a.delay.count() > 0) Hold(a, r);  // a server slow to decide, still before the body
      // Shows how much of the upload had been read when the decision fell, since this branch reads
      // none of it itself.
      job.bodyBytesRead = r.Body().BytesRead();
      job.status = a.status;
      // Recorded before the answer goes: a client that has its answer finds the job here.
      {
        std::lock_guard lock(mu);
        job.recordedAt = std::chrono::system_clock::now();
        jobs.push_back(job);
        changed.notify_all();
      }
      // No "Connection: close": a client that is told to close keeps sending
      // the body it started, into a connection the server is tearing down.
      Reply(w, a, false);
      // Pushes the answer out while the client may still be sending its body.
      w.Flush();
      return;
    }
    if (a.stallAfterBytes >= 0) {
      // Reads at most 1 MiB before stalling: a value of 3000000 stops at 1048576, and 0 stalls
      // without reading any of the body.
      std::string buf(static_cast<size_t>(std::min<int64_t>(a.stallAfterBytes, 1 << 20)), '\0');
      kit::ReadFull(r.Body(), buf);
      // A separate silent answer makes this hold last until release or the end of the request,
      // whatever delay the scripted answer carries.
      Answer silent = Silent();
      Hold(silent, r);
    } else {
      auto boundary = BoundaryOf(r.header.Get("Content-Type"));
      // Path and stream of each file part, keyed by its index in the form. Declared outside the
      // sink, which captures it by reference and fills it during the read.
      std::map<size_t, std::pair<std::string, std::unique_ptr<std::ofstream>>> saved;
      FileSink sink;
      if (!documentsDir.empty()) {
        int n;
        {
          std::lock_guard lock(mu);
          // Numbered under the lock because uploads can run at the same time, and the number keeps
          // their file names apart, as in job-3-Office-report.pdf.
          n = ++jobNumber;
        }
        sink = [&, n](size_t index, const ReceivedPart& part, std::string_view chunk) {
          auto& [path, out] = saved[index];
          // Opened with the first piece of content, so an empty file part leaves no file and an
          // empty savedAs.
          if (!out) {
            path = kit::Sprintf("%s/job-%d-%s-%s", documentsDir, n, SafeName(job.printer), SafeName(part.fileName));
            out = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
          }
          out->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        };
      }
      // Without a byte mark the pid is passed as 0, which turns the wrapper into a plain
      // pass-through.
      killingReader body(r.Body(), a.killAtBytes, a.killAtBytes >= 0 ? a.killPid : 0);
      auto form = ReadMultipart(body, boundary, sink);
      job.form = std::move(form.value);
      job.formErr = form.err;
      // Closing flushes the files before the job is recorded, so a test that finds the job can
      // read its documents in full.
      for (auto& [index, file] : saved) {
        file.second->close();
        // After a failed read the form may have fewer parts than files were opened. Those files
        // stay in the folder but are not linked to a part.
        if (index < job.form.parts.size()) job.form.parts[index].savedAs = file.first;
      }
    }
    job.bodyBytesRead = r.Body().BytesRead();
    // A framing fault turns a planned success into 400, while a planned error keeps its own
    // status: 200 becomes 400, but 503 stays 503. Stalled and silent jobs keep the default, as no
    // scripted status is sent for them.
    if (a.stallAfterBytes < 0 && !a.silent) job.status = job.formErr && a.status < 400 ? 400 : a.status;
    {
      // Recorded before the hold and the reply, so WaitForJobs can return while the client is
      // still waiting for its answer.
      std::lock_guard lock(mu);
      job.recordedAt = std::chrono::system_clock::now();
      jobs.push_back(job);
      changed.notify_all();
    }
    if (a.stallAfterBytes >= 0) return;
    // Here the delay falls after the whole body was read, unlike in the beforeBody branch.
    Hold(a, r);
    if (a.silent) {
      w.WriteHeader(503);
      return;
    }
    // Has to use the same condition as job.status above, or the record would differ from what the
    // client got.
    if (job.formErr && a.status < 400) {
      kit::httpserver::ReplyError(w, "bad multipart body: " + job.formErr.Text(), 400);
      return;
    }
    Reply(w, a, false);
  }
};

kit::Result<std::unique_ptr<PrintServer>> PrintServer::Start(PrintServerOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->cert = options.cert;
  impl->documentsDir = options.documentsDir;
  kit::httpserver::Router router;
  // The handlers end up inside the server that Impl owns, so a shared pointer in them would keep
  // Impl alive in a cycle. The raw pointer holds as long as the PrintServer keeps its Impl.
  Impl* p = impl.get();
  // Copies the chosen answer when a request comes in, so a setter takes effect from the next
  // request on. The lock must be released before Serve, which takes the same mutex again.
  auto answerOf = [p](Answer Impl::*field) {
    return [p, field](ResponseWriter& w, Request& r) {
      Answer a;
      {
        std::lock_guard lock(p->mu);
        a = p->*field;
      }
      p->Serve(w, r, a);
    };
  };
  router.Handle("GET", "/", answerOf(&Impl::root));
  router.Handle("GET", "/server-config", answerOf(&Impl::serverConfig));
  router.Handle("GET", "/printers", answerOf(&Impl::printers));
  router.Handle("POST", "/printers/{name}/jobs", [p](ResponseWriter& w, Request& r) { p->Job(w, r); });

  kit::httpserver::ServerOptions so;
  so.handler = router.AsHandler();
  so.port = options.port;
  so.readTimeout = options.readTimeout;
  so.errorLog = [](const std::string&) {};
  // A certificate given by the caller takes the place of a generated one, and its key digest
  // becomes the pin. With CertKind::None the server speaks plain HTTP and the pin stays all zero.
  if (options.cert != CertKind::None && !options.certPem.empty()) {
    so.tls = kit::httpserver::TlsOptions{options.certPem, options.keyPem};
    auto digest = testing::httptest::PublicKeySHA256(options.certPem);
    if (digest.err) return digest.err;
    std::copy_n(digest.value.begin(), std::min(digest.value.size(), impl->pin.size()), impl->pin.begin());
  } else if (options.cert != CertKind::None) {
    auto cert = MakeCert(options.cert);
    if (cert.err) return cert.err;
    so.tls = cert.value.pair.Tls();
    impl->pin = cert.value.pin;
  }
  impl->server = std::make_unique<kit::httpserver::Server>(std::move(so));
  // Listening before the thread starts reports a busy port to the caller and makes Port() and
  // BaseURL() usable as soon as Start returns.
  if (auto err = impl->server->Listen()) return err;
  impl->serving = std::jthread([s = impl->server.get()] { s->Serve(); });
  return std::unique_ptr<PrintServer>(new PrintServer(impl));
}

PrintServer::~PrintServer() { Stop(); }

// The order counts: a handler stuck in Hold must be let go before the server closes and its thread
// is joined. It can be called again, as the destructor does, because the join is skipped once
// done.
void PrintServer::Stop() {
  ReleaseSilent();
  if (impl_->server) impl_->server->Close();
  if (impl_->serving.joinable()) impl_->serving.join();
}

std::string PrintServer::BaseURL() const {
  return kit::Sprintf("%s://127.0.0.1:%d", impl_->cert == CertKind::None ? "http" : "https", Port());
}

int PrintServer::Port() const { return impl_->server->Port(); }

std::array<uint8_t, 32> PrintServer::KeyPin() const { return impl_->pin; }

void PrintServer::QueueJobAnswers(std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mu);
  // Added behind answers still waiting from earlier calls, not in place of them.
  for (auto& a : answers) impl_->jobAnswers.push_back(std::move(a));
}

void PrintServer::SetPrinterAnswer(const std::string& printer, Answer a) {
  std::lock_guard lock(impl_->mu);
  impl_->printerAnswers[printer] = std::move(a);
}

void PrintServer::SetServerConfig(Answer a) {
  std::lock_guard lock(impl_->mu);
  impl_->serverConfig = std::move(a);
}

void PrintServer::SetPrinters(Answer a) {
  std::lock_guard lock(impl_->mu);
  impl_->printers = std::move(a);
}

void PrintServer::SetRoot(Answer a) {
  std::lock_guard lock(impl_->mu);
  impl_->root = std::move(a);
}

std::vector<ReceivedJob> PrintServer::Jobs() const {
  // Returns a copy, so the caller can walk through it while further jobs arrive.
  std::lock_guard lock(impl_->mu);
  return impl_->jobs;
}

std::vector<Seen> PrintServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t PrintServer::Count(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& s : impl_->requests) {
    std::string_view t = s.target;
    // The query is cut off before comparing, so "/printers?x=1" counts for "/printers"; a target
    // without '?' is compared whole.
    if (t.substr(0, t.find('?')) == path) ++n;
  }
  return n;
}

bool PrintServer::WaitForJobs(size_t n, kit::Duration limit) const {
  std::unique_lock lock(impl_->mu);
  // n is the total since the start, not the number of new jobs: after 2 earlier jobs, waiting for
  // one more takes 3. Returns at once if that many are there, and false when the limit passes
  // first.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->jobs.size() >= n; });
}

void PrintServer::ReleaseSilent() {
  std::lock_guard lock(impl_->mu);
  // Set under the lock so that a waiter between its check and its wait cannot miss the
  // notification.
  impl_->released = true;
  impl_->changed.notify_all();
}

}  // namespace testing_printserver
