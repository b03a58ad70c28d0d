/*
 * These tests drive the print back end mostly as Windows would, by posting IPP messages over HTTP
 * to a loopback listener. A stack joins a fake print server, a submitter, a spool folder and the
 * listener, and exchange sends one message and unpacks the answer. Results are then checked from
 * several sides: the IPP status, the jobs the server received, the spool files, the events and the
 * log. A printer's mode has to be stored before its job is posted, since a printer without one
 * makes the job wait for credentials. A log capture likewise has to exist before the request whose
 * lines it looks for.
 */
#include "client/ippprint/backend.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "client/auth/auth.hpp"
#include "client/event/event.hpp"
#include "client/ippurl/ippurl.hpp"
#include "ipp/decoder.hpp"
#include "ipp/names.hpp"
#include "kit/httpserver/url.hpp"
#include "kit/httputils/client.hpp"
#include "testing/httptest/server.hpp"
#include "testing/ippwire/ippwire.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/printserver/printserver.hpp"
#include "testing/printstack/printstack.hpp"

namespace client::ippprint {
namespace {

using namespace std::chrono_literals;
using testing_printserver::PrintServer;

// The listener's chain over a print stack of its own.
struct stack : testing_printstack::PrintStack {
  std::shared_ptr<NimbraPrintBackend> backend;
  std::unique_ptr<testing::httptest::TestServer> listener;

  // The default flags turn cloud print off, so the router's CanPrintLocally returns true at once
  // and the job goes to the server named in the URI, with no readiness check before it.
  explicit stack(ippprint::Flags f = {false, false, false, 30}) : PrintStack({.flags = f}) {
    EXPECT_FALSE(StartError()) << StartError().Text();
    backend = newNimbraPrintBackend(newPrintJobRouter("", false, RouterOptions()), BackendOptions());
    listener = testing::httptest::NewServer(backend->CreateMiddleware(nullptr));
  }
  // The listener goes first, because its handler chain uses the back end and the base's print
  // stack, which are destroyed after this body.
  ~stack() { listener.reset(); }

  // Two ports appear here: the listener's, where the message is posted, and the print server's,
  // written into the path as host_port for the router to turn back into a server URL. The printer
  // name also appears twice, hex-encoded and then path-escaped.
  std::string printerURI(const std::string& printer) {
    return kit::Sprintf("ipp://127.0.0.1:%d/ipp/127.0.0.1_%d/%s/printers/%s", listener->Port(), Server().Port(),
                        ippurl::HexEncode(printer), kit::httpserver::PathEscape(printer));
  }
};

// Builds a Print-Job request (operation 0x0002) up to and including its end tag. In IPP the
// document follows that tag directly, so callers append the document's bytes to the returned
// string.
std::string printJobHeader(const std::string& printerURI, const std::string& colour = "monochrome") {
  testing_ippwire::Wire w;
  w.Request(0x0002, 7, printerURI)
      .Value(0x42, "requesting-user-name", "alice")
      .Value(0x42, "job-name", "Quarterly report.pdf")
      .Value(0x49, "document-format", "application/octet-stream")
      .Group(0x02)
      .Int(0x21, "copies", 2)
      .Value(0x44, "print-color-mode", colour)
      .End();
  return w.str();
}

struct ippAnswer {
  int httpStatus = 0;
  // Stays -1 when the answer has no body or cannot be parsed, so such an answer cannot pass for
  // StatusOk.
  ipp::Status status = -1;
  std::string jobID;
  int64_t jobState = 0;
};

// Posts an IPP message to the listener at the printer URI's path, as Windows does.
ippAnswer exchange(const std::string& printerURI, const std::string& body, bool chunked = false) {
  auto req = kit::httputils::NewRequest(kit::Context::Background(), "POST",
                                        "http://" + printerURI.substr(std::string_view("ipp://").size()));
  EXPECT_FALSE(req.err);
  req.value.Header.Set("Content-Type", "application/ipp");
  if (chunked) {
    // A length of -1 means unknown, so the body goes out without a Content-Length. The other
    // branch passes the whole string, whose length is known.
    req.value.SetBody(std::make_shared<kit::StringReader>(body), -1);
  } else {
    req.value.SetBody(body);
  }
  kit::httputils::HttpClient c;
  c.Timeout = 20s;
  auto resp = c.Do(req.value);
  EXPECT_FALSE(resp.err) << resp.err.Text();
  if (resp.err) return {};
  auto all = kit::ReadAll(*resp.value.Body);
  (void)resp.value.Close();
  ippAnswer a{resp.value.StatusCode};
  if (all.value.empty()) return a;
  // An IPP response has the same layout as a request, with the status code in the place of the
  // operation ID. That is why the request parser can read it and why OperationID becomes the
  // status below.
  auto parsed = ipp::ParseRequest(std::make_shared<kit::StringReader>(all.value), int64_t(all.value.size()));
  EXPECT_FALSE(parsed.err) << parsed.err.Text();
  if (parsed.err) return a;
  a.status = parsed.value->OperationID;
  // A failed job's answer has no job-id, which leaves jobID empty. An ID that is present but not
  // an integer would read as "0".
  if (auto id = parsed.value->JobAttrGroup.GetAttr("job-id"); id && !id->Values.empty())
    a.jobID = std::to_string(id->Values[0].Integer().value_or(0));
  if (auto st = parsed.value->JobAttrGroup.GetAttr("job-state"); st && !st->Values.empty())
    a.jobState = st->Values[0].Integer().value_or(0);
  return a;
}

ipp::JobState stateOf(NimbraPrintBackend& b, const std::string& id) {
  auto got = b.GetJobAttributes(id);
  EXPECT_FALSE(got.err);
  return got.value->State;
}

// Polls the back end's state until it is want (the submitter settles a job on tasks of its own).
bool reachesState(NimbraPrintBackend& b, const std::string& id, ipp::JobState want) {
  // 500 rounds of 10 ms give the job about five seconds to settle before the test fails.
  for (int i = 0; i < 500; i++) {
    if (stateOf(b, id) == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string document(size_t n) {
  std::string d(n, '\0');
  // The bytes run 7, 138, 18 and so on, and repeat only after 251 positions. As 251 is prime,
  // blocks of the usual power-of-two sizes differ from their neighbours, so a lost, doubled or
  // swapped block changes the hash.
  for (size_t i = 0; i < n; i++) d[i] = char((i * 131 + 7) % 251);
  return d;
}

// The back end looks up no queue: an unknown name is found too, is echoed as PrinterName and gets
// the fixed attributes.
TEST(Backend, PrinterAttributesForAnyName) {
  stack s;
  auto got = s.backend->GetPrinterAttr("no queue has this name");
  ASSERT_TRUE(got.found);
  const auto& p = *got.attrs;
  EXPECT_EQ(p.PrinterName, "no queue has this name");
  EXPECT_EQ(p.PrinterLocation, "Zentrel Nimbra Print");
  EXPECT_EQ(p.ColorSupported, (std::vector<ipp::ColorType>{"monochrome", "color"}));
  EXPECT_EQ(p.SidesSupported, defaultOrientations());
  EXPECT_EQ(p.CopiesSupported.Default, 1);
  EXPECT_EQ(p.CopiesSupported.Max, 1000000);
  ASSERT_EQ(p.MediaSupported.size(), 41u);
  ASSERT_TRUE(p.MediaDefault);
  EXPECT_EQ(p.MediaDefault->Name, "iso_a4_210x297mm");
  ASSERT_TRUE(p.PrinterState);
  // In IPP, printer-state 3 is idle.
  EXPECT_EQ(p.PrinterState->PrinterStateType, 3);
  EXPECT_TRUE(p.PrinterState->PrinterIsAcceptingJobs);
  EXPECT_TRUE(p.PrinterState->PrinterStateReasons.empty());
  EXPECT_TRUE(p.DocumentFormatSupported.empty());
  EXPECT_TRUE(p.MakeAndModel.empty());

  struct Case {
    // The positions sit at the seams of the media table: 0 and 4 are among the eight named sizes,
    // 12 is 8 + 4 (ISO A4), 19 is 8 + 11 (the first ISO B size) and 40 is the last entry. A size
    // added or moved shifts them.
    size_t index;
    const char* name;
    const char* description;
    int32_t width, height;
  } cases[] = {
      {0, "na_letter_8.5x11in", "North American letter", 21590, 27940},
      {4, "na_executive_7.25x10.5in", "executive", 18415, 26670},
      {12, "iso_a4_210x297mm", "ISO A4", 21000, 29700},
      {19, "iso_b0_1000x1414mm", "ISO B0", 100000, 141400},
      {40, "jis_b10_32x45mm", "JIS B10", 3200, 4500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& m = *p.MediaSupported[c.index];
    EXPECT_EQ(m.Name, c.name);
    EXPECT_EQ(m.Description, c.description);
    EXPECT_EQ(m.Width, c.width);
    EXPECT_EQ(m.Height, c.height);
  }
  EXPECT_EQ(p.MediaSupported[12], p.MediaDefault);  // one shared record
}

TEST(Backend, StandaloneJobIsStreamedToTheServerAndReadsCompleted) {
  stack s;
  // Without this mode the printer would count as per-job, and the job would be held in the spool
  // instead of being sent within the request.
  s.Modes().Store("Office A", nimbra::nimbraapi::AuthModeStandalone);
  testing_logcapture::LogCapture logs;
  std::string doc = document(300000);
  auto a = exchange(s.printerURI("Office A"), printJobHeader(s.printerURI("Office A"), "color") + doc);
  EXPECT_EQ(a.httpStatus, 200);
  EXPECT_EQ(a.status, ipp::StatusOk);
  ASSERT_FALSE(a.jobID.empty());

  auto jobs = s.Server().Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].printer, "Office A");
  const auto* part = jobs[0].Document();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size, int64_t(doc.size()));
  EXPECT_EQ(part->sha256, testing_printserver::Sha256Hex(doc));
  ASSERT_TRUE(jobs[0].form.Find("remember"));
  EXPECT_EQ(jobs[0].form.Find("remember")->value, "true");
  EXPECT_EQ(jobs[0].form.Find("color")->value, "STANDARD_COLOR");
  EXPECT_EQ(jobs[0].form.Find("copies")->value, "2");
  // The request carried its length, so the document went straight through and left no spool file.
  EXPECT_EQ(s.SpoolFiles(), 0u);
  EXPECT_EQ(stateOf(*s.backend, a.jobID), JobStateCompleted);
  EXPECT_EQ(stateOf(*s.backend, "999"), JobStateCompleted);  // never given out

  auto printLine = logs.Find("IppBackend:Print");
  ASSERT_TRUE(printLine);
  EXPECT_EQ(printLine->Field("clientType"), "windows");
  EXPECT_EQ(printLine->Field("printerName"), "Office A");
  EXPECT_EQ(printLine->Field("jobID"), a.jobID);
  EXPECT_EQ(printLine->Field("printLocalURL"), "https://127.0.0.1:" + std::to_string(s.Server().Port()));
  EXPECT_EQ(printLine->Field("req-id").value_or("").size(), 6u);
  EXPECT_TRUE(logs.Find("Nimbra Print job sent"));
  // This line belongs to bodies of unknown length, as in the chunked test, so its absence shows
  // that the streaming path was taken.
  EXPECT_FALSE(logs.Find("Job spanning multiple requests, content length not available"));
}

// Job ids go on across runs even when the mark of the last one cannot be
// read (damaged, or not a file): after the highest id the journal of ends names.
TEST(Backend, IdsGoOnAfterTheEarlierRunsEndsWhenTheMarkIsLost) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO in the mark's place" : "a damaged mark");
    std::string tmpl = (std::filesystem::temp_directory_path() / "backend_kept.XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(tmpl.data());
    const std::string mark = (folder / "last-ipp-job-id").string();
    // Opening a FIFO for reading blocks while nobody has it open for writing, so a start that
    // simply opened the mark would hang in this case.
    if (fifo) {
      ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0);
    } else {
      std::ofstream(mark) << "junk";
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The journal names job 40 as ended just now. The temporary stream is closed at the end of the
    // statement, so the line is on disk before the print stack starts and reads the folder.
    std::ofstream(folder / "delivered-jobs") << "40 urn:uuid:earlier " << now.count() << "\n";
    {
      // The inner block ends the listener and the stack before the folder they work in is removed.
      testing_printstack::PrintStackOptions o;
      o.keptJobsFolder = folder;
      testing_printstack::PrintStack s(o);
      ASSERT_FALSE(s.StartError()) << s.StartError().Text();
      auto backend = newNimbraPrintBackend(newPrintJobRouter("", false, s.RouterOptions()), s.BackendOptions());
      auto listener = testing::httptest::NewServer(backend->CreateMiddleware(nullptr));
      s.Modes().Store("Office A", nimbra::nimbraapi::AuthModeStandalone);
      const std::string uri = kit::Sprintf("ipp://127.0.0.1:%d/ipp/127.0.0.1_%d/%s/printers/%s", listener->Port(),
                                           s.Server().Port(), ippurl::HexEncode("Office A"), "Office%20A");
      // The parentheses switch off argument-dependent lookup. As uri is a named string,
      // std::exchange would match this call as well and be the better fit; the other calls pass a
      // temporary first, which it cannot bind.
      auto a = (exchange)(uri, printJobHeader(uri) + document(1000));
      EXPECT_EQ(a.status, ipp::StatusOk);
      EXPECT_GT(std::atoi(a.jobID.c_str()), 40) << a.jobID;
    }
    std::filesystem::remove_all(folder);
  }
}

TEST(Backend, ChunkedJobIsSpooledAndArrivesWhole) {
  stack s;
  s.Modes().Store("Office A", nimbra::nimbraapi::AuthModeStandalone);
  testing_logcapture::LogCapture logs;
  std::string doc = document(100000);
  // The final true sends the body without a length. The document then has to be spooled first, and
  // the equal hash shows that nothing was lost on the way through the temporary file.
  auto a = exchange(s.printerURI("Office A"), printJobHeader(s.printerURI("Office A")) + doc, true);
  EXPECT_EQ(a.status, ipp::StatusOk);
  auto jobs = s.Server().Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(jobs[0].Document());
  EXPECT_EQ(jobs[0].Document()->sha256, testing_printserver::Sha256Hex(doc));
  EXPECT_TRUE(logs.Find("Job spanning multiple requests, content length not available"));
  EXPECT_TRUE(logs.Find("Document saved to temporary file for sending to Nimbra Print..."));
  EXPECT_TRUE(s.SpoolEmpties());
}

// Request-value-too-long: the status CUPS's ipp back end takes for a failed job, where document-unprintable it
// takes for printed.
TEST(Backend, FailedSubmissionIsAnsweredAsNotPrinted) {
  stack s;
  s.Modes().Store("Office A", nimbra::nimbraapi::AuthModeStandalone);
  // The queued answer is used for the next job, so it must be in place before the exchange.
  s.Server().QueueJobAnswers({testing_printserver::JsonMessage(500, "printer on fire")});
  testing_logcapture::LogCapture logs;
  auto a = exchange(s.printerURI("Office A"), printJobHeader(s.printerURI("Office A")) + document(1000));
  // The HTTP exchange itself succeeds; the failure is carried only by the IPP status and by the
  // missing job-id.
  EXPECT_EQ(a.httpStatus, 200);
  EXPECT_EQ(a.status, ipp::StatusErrorRequestValue);
  EXPECT_TRUE(a.jobID.empty());
  auto failed = logs.Find("Nimbra Print job failed during send.");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, kit::log::ErrorLevel);
  EXPECT_EQ(s.EventsOf<event::PrintJobFailed>().size(), 1u);
}

TEST(Backend, WaitingJobReadsStoppedThenCompletedOrAborted) {
  stack s;  // no recorded mode: the printer counts as "per-job"
  struct Case {
    const char* name;
    std::vector<testing_printserver::Answer> resendAnswers;
    ipp::JobState final;
  } cases[] = {
      {"resent and delivered", {}, JobStateCompleted},
      {"resend refused by the server", {testing_printserver::JsonMessage(500, "printer on fire")}, JobStateAborted},
      // Held by the server: the job is in flight until the answer (503) comes.
      {"resend held, then refused", {testing_printserver::Silent()}, JobStateAborted},
  };
  // Counts the jobs that reached the server, refused ones included, so it grows by one in each
  // case.
  size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc = document(5000);
    auto a = exchange(s.printerURI("Office A"), printJobHeader(s.printerURI("Office A")) + doc);
    EXPECT_EQ(a.status, ipp::StatusOk);
    // The answer to the print request says pending (3 in IPP), while the back end, asked directly
    // on the next lines, says stopped (6).
    EXPECT_EQ(a.jobState, 3);
    ASSERT_FALSE(a.jobID.empty());
    EXPECT_EQ(stateOf(*s.backend, a.jobID), JobStateProcessingStopped);
    EXPECT_EQ(s.Server().Jobs().size(), delivered);  // nothing sent before sign-in
    EXPECT_EQ(s.SpoolFiles(), 1u);

    // The answers are queued before the credentials are set, because setting them starts the
    // resend. An empty list leaves the server's default answer, which accepts the job.
    s.Server().QueueJobAnswers(c.resendAnswers);
    s.Submitter().SetCredentialsOnWaitingJobs("", "alice", "secret");
    if (!c.resendAnswers.empty() && c.resendAnswers[0].silent) {
      // Once the server has the job but keeps silent, the send is surely in flight, so Processing
      // can be checked without a race. Only then is the answer released.
      ASSERT_TRUE(s.Server().WaitForJobs(delivered + 1));
      EXPECT_EQ(stateOf(*s.backend, a.jobID), JobStateProcessing);
      s.Server().ReleaseSilent();
    }
    EXPECT_TRUE(reachesState(*s.backend, a.jobID, c.final)) << stateOf(*s.backend, a.jobID);
    ASSERT_TRUE(s.Server().WaitForJobs(++delivered));
    EXPECT_EQ(s.Server().Jobs().back().Document()->sha256, testing_printserver::Sha256Hex(doc));
    EXPECT_TRUE(s.SpoolEmpties());
  }
  // One event for each of the three jobs; the resends that the server refused add none.
  EXPECT_EQ(s.EventsOf<auth::AuthenticationFailedEvent>().size(), 3u);
}

std::string cancelJob(const std::string& printerURI, const std::string& jobID, const std::string& user) {
  testing_ippwire::Wire w;
  // Cancel-Job is operation 0x0008. The job-id travels as an integer, and std::stoi throws on an
  // empty ID, so callers first assert that the print request succeeded.
  w.Request(0x0008, 9, printerURI)
      .Int(0x21, "job-id", std::stoi(jobID))
      .Value(0x42, "requesting-user-name", user)
      .End();
  return w.str();
}

TEST(Backend, CancelEndsAWaitingJobAndRefusesOneAlreadySent) {
  stack s;  // "Office A" has no recorded mode: per-job, so its jobs wait
  s.Modes().Store("Office B", nimbra::nimbraapi::AuthModeStandalone);
  auto waiting = exchange(s.printerURI("Office A"), printJobHeader(s.printerURI("Office A")) + document(7000));
  ASSERT_EQ(waiting.status, ipp::StatusOk);
  EXPECT_EQ(s.SpoolFiles(), 1u);

  // The job was printed as "alice", so another user's cancel is refused and must leave the job
  // waiting, as the next check shows.
  EXPECT_EQ(exchange(s.printerURI("Office A"), cancelJob(s.printerURI("Office A"), waiting.jobID, "mallory")).status,
            ipp::StatusErrorNotAuthorized);
  EXPECT_EQ(stateOf(*s.backend, waiting.jobID), JobStateProcessingStopped);
  EXPECT_EQ(exchange(s.printerURI("Office A"), cancelJob(s.printerURI("Office A"), waiting.jobID, "alice")).status,
            ipp::StatusOk);
  auto st = s.backend->GetJobAttributes(waiting.jobID);
  EXPECT_EQ(st.value->State, JobStateCanceled);
  EXPECT_EQ(st.value->StateMessage, printsubmit::CanceledJobMessage);
  EXPECT_TRUE(s.SpoolEmpties());
  // A cancelled job is announced as a failed one, with the same text that its state message
  // carries.
  auto failed = s.EventsOf<event::PrintJobFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].ErrMsg, printsubmit::CanceledJobMessage);

  // Signing in afterwards sends nothing.
  s.Submitter().SetCredentialsOnWaitingJobs("", "alice", "secret");
  // There is no event to wait for when nothing happens, so the pause gives a wrongly sent job time
  // to reach the server.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(s.Server().Jobs().empty());

  auto sent = exchange(s.printerURI("Office B"), printJobHeader(s.printerURI("Office B")) + document(3000));
  ASSERT_EQ(sent.status, ipp::StatusOk);
  // The count is 1 and not 2, because the cancelled job never arrived. With the document at the
  // server, the cancel below comes too late and must not alter the completed state.
  ASSERT_TRUE(s.Server().WaitForJobs(1));
  EXPECT_EQ(exchange(s.printerURI("Office B"), cancelJob(s.printerURI("Office B"), sent.jobID, "alice")).status,
            ipp::StatusErrorNotPossible);
  EXPECT_EQ(stateOf(*s.backend, sent.jobID), JobStateCompleted);
}

TEST(Backend, DefaultOptionsSendThroughCloudPrintWithTheDefaultBase) {
  // Default flags have cloud print on and local printing not preferred, so CanPrintLocally returns
  // false before any readiness check.
  stack s(Flags{});
  s.Modes().Store("Office A", nimbra::nimbraapi::AuthModeStandalone);
  s.Links().StoreForPrinter("Office A", "https://cloud.example/link");
  auto a = exchange(s.printerURI("Office A"), printJobHeader(s.printerURI("Office A"), "auto") + document(100));
  EXPECT_EQ(a.status, ipp::StatusOk);
  EXPECT_EQ(s.Server().Count("/server-config"), 0u);
  auto sent = s.Cloud().Sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& p = sent[0];
  // The name is the cloud base URL, the printers path and the escaped printer name; the local
  // server's port plays no part in it.
  EXPECT_EQ(p.PrinterName, "https://127.0.0.1:9164/printers/Office%20A");
  EXPECT_EQ(p.Remember, "true");
  // "auto" is passed on as an empty colour, where "color" becomes STANDARD_COLOR in the standalone
  // test.
  EXPECT_EQ(p.Color, "");
  EXPECT_EQ(p.Copies, "2");
  EXPECT_EQ(p.ID, a.jobID);
}

TEST(Backend, FullIPPLoggingDropsTheClientType) {
  struct Case {
    const char* name;
    bool full;
  } cases[] = {{"basic", false}, {"full", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack s(Flags{false, false, c.full, 30});
    s.Modes().Store("Office A", nimbra::nimbraapi::AuthModeStandalone);
    testing_logcapture::LogCapture logs;
    auto a = exchange(s.printerURI("Office A"), printJobHeader(s.printerURI("Office A")) + document(100));
    EXPECT_EQ(a.status, ipp::StatusOk);
    auto line = logs.Find("IppBackend:Print");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Field("clientType").has_value(), !c.full);
    bool dumped = false;
    // The full dump is recognised by an attribute name that IPP requests carry, so the check does
    // not depend on the wording of the log message.
    for (const auto& l : logs.Lines()) dumped = dumped || l.message.find("attributes-charset") != std::string::npos;
    EXPECT_EQ(dumped, c.full);
  }
}

TEST(Backend, UndecodableRequestIsLoggedAtDebug) {
  stack s;
  testing_logcapture::LogCapture logs;
  // Both halves are wrong on purpose: the path names no print server and the body is no IPP
  // message. The request must still be answered and logged.
  auto a = exchange(kit::Sprintf("ipp://127.0.0.1:%d/printers/x", s.listener->Port()), "not ipp");
  EXPECT_EQ(a.httpStatus, 400);
  auto line = logs.Find("<<< IPP Response");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, kit::log::DebugLevel);
  EXPECT_EQ(line->Field("Status"), "400");
  EXPECT_FALSE(line->Field("printerName"));  // the target is not a port path
  EXPECT_TRUE(logs.Find("Sending IPP request to Nimbra Print"));
}

}  // namespace
}  // namespace client::ippprint
