/*
 * Runs the operation handler over a mocked back end and checks what an IPP client reads in its
 * answers. Nearly all tests build an Env and send requests through Call, which goes by way of the
 * request handler to the operation and then runs the after-answer step; they then compare status,
 * attribute groups, stored records and calls to the mock. Except in one block, time is a
 * ManualClock, so polls, deletions and holds come due only when a test advances it. Requests that
 * may be held run on a thread of their own, because a held call returns only when something
 * releases it. Ids count from 1 in a fresh store, so requests name jobs by plain numbers.
 */
#include "ipp/operations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "ipp/handler.hpp"
#include "ipp/jobstore.hpp"
#include "ipp/servicetest_util.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace ipp {
namespace {

using servicetest::Find;
using servicetest::JobStateIs;
using servicetest::MockPrintSys;
using servicetest::Names;
using servicetest::printerURI;
using servicetest::ReqBuilder;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// The last path segment is the printer's name, so this URI names Lobby while the jobs of StoreJob
// belong to Office. A Send-Document that reaches such a job through it is refused as not
// authorized, even for the job's owner.
const std::string otherPrinterURI = "ipp://127.0.0.1:9167/ipp/srv_9164/4f6666696365/printers/Lobby";

// One handler over a mock back end, on a clock that moves only when told.
struct Env {
  // NiceMock lets calls that have no expectation pass without a warning, so a case states only the
  // calls it counts. Whatever a case does not stub falls back to the defaults set in the
  // constructor.
  std::shared_ptr<NiceMock<MockPrintSys>> printSys = std::make_shared<NiceMock<MockPrintSys>>();
  // The same object goes into the options, so advancing it here moves the handler's pollers,
  // deletions and holds.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Kept as the concrete type because the tests also use jobStore, scheduler, ends, EndHeld and
  // StopPolling, which the OperationHandler interface does not have.
  std::shared_ptr<defaultOperationHandler> ops;
  // Requests enter here and not at ops directly, so that the checks made before any operation
  // (version, request id, leading attributes) are part of each exchange.
  RequestHandler handler;

  // The hold of an end not printed is off unless a case tunes it.
  explicit Env(const std::function<void(OperationOptions&)>& tune = {}) {
    OperationOptions o;
    o.clock = clock;
    // With a limit above zero, a lone Get-Job-Attributes for a job that ended unprinted would wait
    // for a second poller or for the clock. A test on one thread can supply neither while it is
    // blocked in the call, so it would hang.
    o.endHoldLimit = {};
    // Runs after the defaults, so a case can override them, and before the handler is built, which
    // takes the options in its constructor. An empty std::function converts to false, so the
    // default argument skips the call.
    if (tune) tune(o);
    ops = std::make_shared<defaultOperationHandler>(printSys, o);
    handler = DefaultRequestHandler(ops);
    // Cases that stub the back end by job id rely on "backend-1" being the id every print returns
    // here.
    ON_CALL(*printSys, Print(_)).WillByDefault(Return(kit::Result<std::string>(std::string("backend-1"))));
    // State 3 is not final, so a printed job stays stored and goes on being polled until a case
    // says otherwise. A case does that with a later ON_CALL, since gmock uses the newest one that
    // matches.
    ON_CALL(*printSys, GetJobAttributes(_)).WillByDefault(Return(JobStateIs(3)));
  }

  // One exchange as the HTTP handler runs it: the operation, then its after-answer step.
  Response Call(const std::shared_ptr<Request>& r) {
    Response resp;
    handler(r, resp);
    // Some effects are put off until the answer has gone out. A failed print, for example, is
    // recorded as aborted only in this step; without it the next Get-Job-Attributes would still
    // read state 3.
    if (resp.AfterAnswer) resp.AfterAnswer();
    return resp;
  }

  // A job stored as Create-Job leaves it: printer Office, state 3.
  int32_t StoreJob(const std::string& user, JobState state = 3) {
    Job j;
    j.PrinterName = "Office";
    // Ownership is decided by this name: requests for the job must carry the same one, and "bob"
    // or no name at all is refused for a job of "alice".
    j.RequestingUserName = user;
    j.State = state;
    j.IPPRequests = {ReqBuilder(OpCreateJob).Printer().User(user).Build()};
    // Goes straight to the store, so the handler does not start a poller for the job and the state
    // given here stays as it is. The first job in a fresh Env gets id 1, the one most requests
    // name.
    return ops->jobStore()->StoreJob(j).value;
  }

  // Advancing makes tasks due, but they run on the scheduler's own task. WaitIdle returns once
  // they are done, so checks after a Tick see their results and do not race with them. Tests that
  // count poll passes tick one interval at a time.
  void Tick(SchedulerClock::duration d) {
    clock->Advance(d);
    ops->scheduler().WaitIdle();
  }
};

// Reads the first value only. A missing attribute, one without values and one whose value is not
// an integer all give -999, so a wrong answer fails the comparison instead of dereferencing null.
// The tag is not looked at: an enum such as job-state reads as its number.
int64_t IntOf(const AttrGroup& g, const std::string& name) {
  auto a = Find(g, name);
  return a && !a->Values.empty() ? a->Values[0].Integer().value_or(-999) : -999;
}

std::string TextOf(const AttrGroup& g, const std::string& name) {
  auto a = Find(g, name);
  return a && !a->Values.empty() && a->Values[0].Text() ? *a->Values[0].Text() : "<none>";
}

// One request per row, each on an Env of its own, so the job made by aliceJob is always id 1 and
// ids such as 3, 5 and 7 are unknown. The number of prints matters as much as the status: a
// refused request must not have reached the printer.
TEST(Operations, StatusOfEveryRow) {
  struct Case {
    const char* name;
    // Runs before the request and may replace the mock's defaults or store jobs.
    std::function<void(Env&)> setup;
    std::function<std::shared_ptr<Request>()> request;
    Status want;
    // The exact number of Print calls. 0 shows that the refusal came before the hand-over; a back
    // end that fails still counts 1, as it was asked.
    int prints;
  };
  auto printFails = [](Env& e) {
    ON_CALL(*e.printSys, Print(_)).WillByDefault(Return(kit::Result<std::string>(kit::Error::New("spool failed"))));
  };
  // Leaves one pending job, id 1, owned by alice on printer Office. The rows for a wrong user,
  // wrong printer or wrong id each depart from one of these three facts.
  auto aliceJob = [](Env& e) { e.StoreJob("alice"); };
  auto none = [](Env&) {};
  // An unknown job is answered not-found by Send-Document and Cancel-Job but service-unavailable
  // by Get-Job-Attributes, whose answer CUPS uses to judge how a job ended. A request without any
  // URI to build the answer's job-uri from gives an internal error in Get-Jobs and
  // Get-Job-Attributes, but a bad request in Send-Document, where a document would otherwise be
  // printed.
  const Case cases[] = {
      {"print-job ok", none, [] { return ReqBuilder(OpPrintJob).Printer().User("alice").Document("%PDF").Build(); },
       StatusOk, 1},
      {"print-job without printer-uri", none, [] { return ReqBuilder(OpPrintJob).User("alice").Build(); },
       StatusErrorBadRequest, 0},
      {"print-job printer-uri without value", none,
       [] { return ReqBuilder(OpPrintJob).OpValues("printer-uri", TagURI, {}).Build(); }, StatusErrorBadRequest, 0},
      {"print-job back end fails", printFails, [] { return ReqBuilder(OpPrintJob).Printer().Build(); },
       StatusErrorRequestValue, 1},
      {"print-job copies of the wrong kind", none,
       [] { return ReqBuilder(OpPrintJob).Printer().Job("copies", TagKeyword, std::string("two")).Build(); },
       StatusErrorBadRequest, 0},
      {"print-job media-col size of the wrong kind", none,
       [] {
         // media-size must itself be a collection holding the dimensions. A text in its place
         // refuses the whole request; it is not passed over the way a print-color-mode of the
         // wrong kind is.
         return ReqBuilder(OpPrintJob)
             .Printer()
             .Job("media-col", TagBeginCollection, Collection{{"media-size", std::string("a4")}})
             .Build();
       },
       StatusErrorBadRequest, 0},
      {"print-job page-ranges of the wrong kind", none,
       [] { return ReqBuilder(OpPrintJob).Printer().Job("page-ranges", TagInteger, int32_t{1}).Build(); },
       StatusErrorBadRequest, 0},
      {"validate-job", none, [] { return ReqBuilder(OpValidateJob).Build(); }, StatusOk, 0},
      {"create-job ok", none, [] { return ReqBuilder(OpCreateJob).Printer().User("alice").Build(); }, StatusOk, 0},
      {"create-job without printer-uri", none, [] { return ReqBuilder(OpCreateJob).User("alice").Build(); },
       StatusErrorBadRequest, 0},
      {"send-document ok", aliceJob,
       [] { return ReqBuilder(OpSendDocument).Printer().JobID(1).User("alice").Document("data").Build(); }, StatusOk,
       1},
      {"send-document last-document false", aliceJob,
       [] {
         // False announces a further document for the same job. It is refused outright, with
         // nothing handed to the back end.
         return ReqBuilder(OpSendDocument)
             .Printer()
             .JobID(1)
             .User("alice")
             .Op("last-document", TagBoolean, false)
             .Build();
       },
       StatusErrorBadRequest, 0},
      {"send-document last-document of the wrong kind", aliceJob,
       [] {
         // The keyword "yes" is not taken for a boolean true: the kind of the value has to match,
         // whatever it seems to say.
         return ReqBuilder(OpSendDocument)
             .Printer()
             .JobID(1)
             .User("alice")
             .Op("last-document", TagKeyword, std::string("yes"))
             .Build();
       },
       StatusErrorBadRequest, 0},
      {"send-document job-uri without a number", aliceJob,
       [] {
         // With no job-id attribute, the id must come from the last segment of job-uri. "abc" is
         // not a number, so this is a malformed request and not an unknown job.
         return ReqBuilder(OpSendDocument)
             .Op("job-uri", TagURI, std::string("ipp://h/ipp/x/y/jobs/abc"))
             .User("alice")
             .Build();
       },
       StatusErrorBadRequest, 0},
      {"send-document unknown job", aliceJob,
       [] { return ReqBuilder(OpSendDocument).Printer().JobID(7).User("alice").Build(); }, StatusErrorNotFound, 0},
      {"send-document other user", aliceJob,
       [] { return ReqBuilder(OpSendDocument).Printer().JobID(1).User("bob").Build(); }, StatusErrorNotAuthorized, 0},
      {"send-document without user for an owned job", aliceJob,
       [] { return ReqBuilder(OpSendDocument).Printer().JobID(1).Build(); }, StatusErrorNotAuthorized, 0},
      {"send-document other printer", aliceJob,
       [] { return ReqBuilder(OpSendDocument).Printer(otherPrinterURI).JobID(1).User("alice").Build(); },
       StatusErrorNotAuthorized, 0},
      {"send-document back end fails",
       [&](Env& e) {
         // The two setups are captured by reference; they are declared above the table and outlive
         // the loop that calls them. The job must exist and the print must fail, so that the
         // refusal seen is the back end's and not the lookup's.
         aliceJob(e);
         printFails(e);
       },
       [] { return ReqBuilder(OpSendDocument).Printer().JobID(1).User("alice").Build(); }, StatusErrorRequestValue, 1},
      // Neither URI is there to answer with: refused before the document is handed over.
      {"send-document without printer-uri and job-uri", aliceJob,
       [] { return ReqBuilder(OpSendDocument).JobID(1).User("alice").Document("data").Build(); }, StatusErrorBadRequest,
       0},
      {"get-jobs without user", aliceJob, [] { return ReqBuilder(OpGetJobs).Printer().Build(); }, StatusOk, 0},
      {"get-jobs user of the wrong kind", aliceJob,
       [] { return ReqBuilder(OpGetJobs).Printer().Op("requesting-user-name", TagInteger, int32_t{1}).Build(); },
       StatusErrorBadRequest, 0},
      {"get-jobs without any uri", aliceJob, [] { return ReqBuilder(OpGetJobs).User("alice").Build(); },
       StatusErrorInternal, 0},
      {"get-job-attributes without job id", aliceJob,
       [] { return ReqBuilder(OpGetJobAttributes).Printer().User("alice").Build(); }, StatusErrorBadRequest, 0},
      {"get-job-attributes unknown job", aliceJob,
       [] { return ReqBuilder(OpGetJobAttributes).Printer().JobID(5).User("alice").Build(); },
       StatusErrorServiceUnavailable, 0},
      {"get-job-attributes without user", aliceJob,
       [] { return ReqBuilder(OpGetJobAttributes).Printer().JobID(1).Build(); }, StatusErrorNotAuthorized, 0},
      {"get-job-attributes other user", aliceJob,
       [] { return ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("bob").Build(); }, StatusErrorNotAuthorized,
       0},
      {"get-job-attributes without any uri", aliceJob,
       [] { return ReqBuilder(OpGetJobAttributes).JobID(1).User("alice").Build(); }, StatusErrorInternal, 0},
      {"get-job-attributes requested-attributes of the wrong kind", aliceJob,
       [] {
         return ReqBuilder(OpGetJobAttributes)
             .Printer()
             .JobID(1)
             .User("alice")
             .Op("requested-attributes", TagInteger, int32_t{1})
             .Build();
       },
       StatusErrorBadRequest, 0},
      {"get-job-attributes ok", aliceJob,
       [] { return ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("alice").Build(); }, StatusOk, 0},
      {"cancel-job without job id", aliceJob, [] { return ReqBuilder(OpCancelJob).Printer().User("alice").Build(); },
       StatusErrorBadRequest, 0},
      {"cancel-job unknown job", aliceJob,
       [] { return ReqBuilder(OpCancelJob).Printer().JobID(3).User("alice").Build(); }, StatusErrorNotFound, 0},
      {"cancel-job completed job", [](Env& e) { e.StoreJob("alice", 9); },
       [] { return ReqBuilder(OpCancelJob).Printer().JobID(1).User("alice").Build(); }, StatusErrorNotPossible, 0},
      {"cancel-job by the owner", aliceJob,
       [] { return ReqBuilder(OpCancelJob).Printer().JobID(1).User("alice").Build(); }, StatusOk, 0},
      {"cancel-job by another user", aliceJob,
       [] { return ReqBuilder(OpCancelJob).Printer().JobID(1).User("bob").Build(); }, StatusErrorNotAuthorized, 0},
      {"cancel-job without user", aliceJob, [] { return ReqBuilder(OpCancelJob).Printer().JobID(1).Build(); },
       StatusErrorNotAuthorized, 0},
      {"get-printer-attributes without printer-uri", none, [] { return ReqBuilder(OpGetPrinterAttributes).Build(); },
       StatusErrorBadRequest, 0},
      {"request id 0", none, [] { return ReqBuilder(OpPrintJob, 0).Printer().Build(); }, StatusErrorBadRequest, 0},
      {"print-uri", none, [] { return ReqBuilder(OpPrintURI).Printer().Build(); }, StatusErrorOperationNotSupported, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    c.setup(e);
    // Only the count is set here, so the result still comes from the newest ON_CALL, the
    // constructor's or the one from printFails. gmock checks the count when the mock is destroyed.
    EXPECT_CALL(*e.printSys, Print(_)).Times(c.prints);
    Response resp = e.Call(c.request());
    EXPECT_EQ(resp.StatusCode, c.want) << statusDescribe(resp.StatusCode);
    // IPP requires the charset and the natural language in the operation group of every response,
    // refusals included. Asserting the size first gives a clear failure for an empty group.
    ASSERT_GE(resp.OperationAttrGroup.size(), 2u);
    EXPECT_EQ(TextOf(resp.OperationAttrGroup, "attributes-charset"), "utf-8");
    EXPECT_EQ(TextOf(resp.OperationAttrGroup, "attributes-natural-language"), "en-us");
    if (c.want != StatusOk) {
      // A job not held is still described (as aborted); nothing else answers a failure with job groups.
      EXPECT_TRUE(resp.JobAttrGroups.empty() || c.want == StatusErrorInternal ||
                  c.want == StatusErrorServiceUnavailable);
      // A refused Get-Printer-Attributes must not leave a half-filled printer group behind.
      EXPECT_TRUE(resp.PrinterAttrGroup.empty());
    }
  }
}

// These refusals come before any operation is chosen to run. The answer must still echo version
// and request id, because that is how a client matches it to its request.
TEST(Operations, RequestChecksAnswerWithTheRequestsVersionAndIdOnly) {
  struct Case {
    const char* name;
    std::shared_ptr<Request> req;
    Status want;
  };
  // IPP fixes the charset as the first operation attribute and the language as the second. Build
  // puts them at positions 0 and 1, so the swap breaks only the order and leaves both values
  // intact.
  auto swapped = ReqBuilder(OpGetPrinterAttributes).Printer().Build();
  std::swap(swapped->OperationAttrGroup.Attrs[0], swapped->OperationAttrGroup.Attrs[1]);
  // Ids 9 and 4 differ from each other and from the builder's default, so an answer with a
  // constant id would fail the comparison below.
  auto v30 = ReqBuilder(OpGetPrinterAttributes, 9).Printer().Build();
  v30->Version = {3, 0};
  auto noGroup = ReqBuilder(OpGetPrinterAttributes, 4).Build();
  noGroup->OperationAttrGroup.Attrs.clear();
  const Case cases[] = {
      {"language before charset", swapped, StatusErrorBadRequest},
      {"version 3.0", v30, StatusErrorVersionNotSupported},
      {"no operation attributes", noGroup, StatusErrorBadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    Response resp = e.Call(c.req);
    EXPECT_EQ(resp.StatusCode, c.want);
    // The version is echoed even when it is the reason for the refusal: a request with 3.0 is
    // answered with 3.0.
    EXPECT_EQ(resp.Version, c.req->Version);
    EXPECT_EQ(resp.RequestID, c.req->RequestID);
    // Compares the complete list in order, so an additional attribute such as status-message would
    // fail here.
    EXPECT_EQ(Names(resp.OperationAttrGroup),
              (std::vector<std::string>{"attributes-charset", "attributes-natural-language"}));
    EXPECT_TRUE(resp.JobAttrGroups.empty());
    EXPECT_TRUE(resp.PrinterAttrGroup.empty());
  }
}

TEST(Operations, UnsupportedOperationLogsItsDescribeForm) {
  // Must exist before the request is sent, since it can only collect what is logged while it
  // lives.
  testing_logcapture::LogCapture logs;
  Env e;
  EXPECT_EQ(e.Call(ReqBuilder(OpPrintURI).Printer().Build()).StatusCode, StatusErrorOperationNotSupported);
  EXPECT_THAT(logs.AllText(), ::testing::HasSubstr("Unsupported operation \"<0x03:Print-URI>\""));
}

// Follows one Print-Job to both its ends: the job the back end receives, with ticket and document,
// and the answer the client reads. The stored record is then compared with the job that was handed
// over.
TEST(Operations, PrintJobHandsOverTheJobAndAnswersWithIt) {
  Env e;
  std::shared_ptr<Job> printed;
  std::string document;
  EXPECT_CALL(*e.printSys, Print(_)).WillOnce([&](std::shared_ptr<Job> j) {
    printed = j;
    // Reads the document to its end inside Print, as a back end taking the job would do.
    document = kit::ReadAll(*j->DocumentContentReader).value;
    return kit::Result<std::string>(std::string("b-1"));
  });
  auto req = ReqBuilder(OpPrintJob)
                 .Printer()
                 .User("alice")
                 .Op("job-name", TagName, std::string("report"))
                 .Job("copies", TagInteger, int32_t{2})
                 .Job("sides", TagKeyword, std::string("two-sided-long-edge"))
                 .Document("%PDF-1.7 body")
                 .Build();
  Response resp = e.Call(req);
  ASSERT_EQ(resp.StatusCode, StatusOk);
  ASSERT_EQ(resp.JobAttrGroups.size(), 1u);
  const AttrGroup& g = resp.JobAttrGroups[0];
  // The whole group of a creation answer, in order. A client that wants more asks with
  // Get-Job-Attributes.
  EXPECT_EQ(Names(g), (std::vector<std::string>{"job-id", "job-uri", "job-state", "job-state-reasons"}));
  EXPECT_EQ(IntOf(g, "job-id"), 1);
  EXPECT_EQ(TextOf(g, "job-uri"), "ipp://127.0.0.1:9167/ipp/srv_9164/4f6666696365/jobs/1");
  EXPECT_EQ(IntOf(g, "job-state"), 3);
  // IPP types job-state as an enum and not as a plain integer. IntOf does not look at the tag, so
  // it needs a check of its own.
  EXPECT_EQ(Find(g, "job-state")->Tag, TagEnum);
  EXPECT_EQ(TextOf(g, "job-state-reasons"), "none");

  ASSERT_TRUE(printed);
  EXPECT_EQ(document, "%PDF-1.7 body");
  EXPECT_EQ(printed->IPPId, 1);
  EXPECT_EQ(printed->PrinterName, "Office");
  EXPECT_EQ(printed->Copies, 2);
  EXPECT_EQ(printed->Sides, "two-sided-long-edge");
  EXPECT_EQ(printed->JobName, "report");
  EXPECT_EQ(printed->State, 3);
  ASSERT_EQ(printed->IPPRequests.size(), 1u);
  // Compares pointers: the back end is given this very request, with all its groups, and not a
  // reduced copy.
  EXPECT_EQ(printed->IPPRequests[0], req);

  // The stored record has no document reader of its own.
  auto stored = e.ops->jobStore()->GetJob(1);
  ASSERT_FALSE(stored.err);
  EXPECT_FALSE(stored.value.DocumentContentReader);
}

// A Print-Job without printer-uri is refused, yet its record is stored and stays pending under id
// 1. Get-Jobs must list it, so a record that never reached the back end does not vanish with the
// refusal.
TEST(Operations, JobsThatWereNeverPrintedStayListed) {
  Env e;
  EXPECT_EQ(e.Call(ReqBuilder(OpPrintJob).User("alice").Build()).StatusCode, StatusErrorBadRequest);
  Response list = e.Call(ReqBuilder(OpGetJobs).Printer().User("alice").Requested({"job-state"}).Build());
  ASSERT_EQ(list.JobAttrGroups.size(), 1u);
  EXPECT_EQ(IntOf(list.JobAttrGroups[0], "job-state"), 3);
  // Five minutes is far past deleteAfter (60 seconds), which applies to ended jobs, but below the
  // default unprintedMaxAge of 10 minutes. The record must therefore still be there.
  e.Tick(std::chrono::minutes(5));
  EXPECT_FALSE(e.ops->jobStore()->GetJob(1).err);
}

// Checks how request attributes become the fields of the job given to Print. The rows fall into
// three kinds: defaults when nothing is given, odd values that are tolerated, and which of two
// attributes for the same setting wins.
TEST(Operations, ExtractionOfTheJobTicket) {
  struct Case {
    const char* name;
    std::function<void(ReqBuilder&)> add;
    // Receives the job as the back end got it, not the stored copy.
    std::function<void(const Job&)> check;
  };
  // The printer name is unescaped twice: "Office%2520A" becomes "Office%20A" and then "Office A".
  // A URI that ends after "printers/" gives an empty name and the job is still printed.
  const Case cases[] = {
      {"nothing given", [](ReqBuilder&) {},
       [](const Job& j) {
         // 0 stands for no usable count: a missing copies, 0 and -2 all end up here.
         // Get-Job-Attributes reports such a job with 1 copy.
         EXPECT_EQ(j.Copies, 0);
         EXPECT_EQ(j.Sides, "");
         EXPECT_EQ(j.ColorMode, "color");
         EXPECT_EQ(j.Media->Name, "");
         // An upper bound of 0 means that no range was asked for.
         EXPECT_EQ(j.PageRange.Upper, 0);
       }},
      {"copies 0", [](ReqBuilder& b) { b.Job("copies", TagInteger, int32_t{0}); },
       [](const Job& j) { EXPECT_EQ(j.Copies, 0); }},
      {"copies -2", [](ReqBuilder& b) { b.Job("copies", TagInteger, int32_t{-2}); },
       [](const Job& j) { EXPECT_EQ(j.Copies, 0); }},
      {"sides duplex kept", [](ReqBuilder& b) { b.Job("sides", TagKeyword, std::string("duplex")); },
       [](const Job& j) { EXPECT_EQ(j.Sides, "duplex"); }},
      {"PMDuplexing 3",
       [](ReqBuilder& b) { b.Job("com.apple.print.PrintSettings.PMDuplexing..n.", TagName, std::string("3")); },
       [](const Job& j) { EXPECT_EQ(j.Sides, "two-sided-short-edge"); }},
      {"PMDuplexing 2",
       [](ReqBuilder& b) { b.Job("com.apple.print.PrintSettings.PMDuplexing..n.", TagName, std::string("2")); },
       [](const Job& j) { EXPECT_EQ(j.Sides, "two-sided-long-edge"); }},
      {"PMDuplexing abc",
       [](ReqBuilder& b) { b.Job("com.apple.print.PrintSettings.PMDuplexing..n.", TagName, std::string("abc")); },
       [](const Job& j) { EXPECT_EQ(j.Sides, "one-sided"); }},
      {"sides beats PMDuplexing",
       [](ReqBuilder& b) {
         // The standard attribute wins even when it asks for less: one-sided stays, although
         // PMDuplexing 3 alone would give two-sided-short-edge.
         b.Job("sides", TagKeyword, std::string("one-sided"))
             .Job("com.apple.print.PrintSettings.PMDuplexing..n.", TagName, std::string("3"));
       },
       [](const Job& j) { EXPECT_EQ(j.Sides, "one-sided"); }},
      {"ColorModel Gray", [](ReqBuilder& b) { b.Job("ColorModel", TagName, std::string("Gray")); },
       [](const Job& j) { EXPECT_EQ(j.ColorMode, "monochrome"); }},
      {"ColorModel DeviceGray", [](ReqBuilder& b) { b.Job("ColorModel", TagName, std::string("DeviceGray")); },
       [](const Job& j) { EXPECT_EQ(j.ColorMode, "monochrome"); }},
      {"ColorModel RGB", [](ReqBuilder& b) { b.Job("ColorModel", TagName, std::string("RGB")); },
       [](const Job& j) { EXPECT_EQ(j.ColorMode, "color"); }},
      {"print-color-mode auto beats ColorModel",
       [](ReqBuilder& b) {
         // "auto" counts as a choice and is passed on unchanged. Were it treated as not given,
         // ColorModel Gray would make the job monochrome.
         b.Job("print-color-mode", TagKeyword, std::string("auto")).Job("ColorModel", TagName, std::string("Gray"));
       },
       [](const Job& j) { EXPECT_EQ(j.ColorMode, "auto"); }},
      {"print-color-mode not text is passed over",
       [](ReqBuilder& b) {
         // An integer here does not refuse the job; the attribute is ignored and ColorModel
         // decides, so Gray gives monochrome. copies is stricter: there the wrong kind is a bad
         // request.
         b.Job("print-color-mode", TagInteger, int32_t{1}).Job("ColorModel", TagName, std::string("Gray"));
       },
       [](const Job& j) { EXPECT_EQ(j.ColorMode, "monochrome"); }},
      {"media-col beats media",
       [](ReqBuilder& b) {
         // The two name different sizes so that the winner can be told apart: Letter in media, A4
         // in media-col. Dimensions in media-size are in hundredths of a millimetre, so 21000 by
         // 29700 is 210 by 297 mm, and they reach the job unconverted.
         b.Job("media", TagKeyword, std::string("na_letter_8.5x11in"))
             .Job("media-col", TagBeginCollection,
                  Collection{
                      {"media-key", std::string("iso_a4_210x297mm")},
                      {"media-size", Collection{{"x-dimension", int32_t{21000}}, {"y-dimension", int32_t{29700}}}}});
       },
       [](const Job& j) {
         EXPECT_EQ(j.Media->Name, "iso_a4_210x297mm");
         EXPECT_EQ(j.Media->Width, 21000);
         EXPECT_EQ(j.Media->Height, 29700);
       }},
      {"media alone", [](ReqBuilder& b) { b.Job("media", TagKeyword, std::string("iso_a5_148x210mm")); },
       [](const Job& j) { EXPECT_EQ(j.Media->Name, "iso_a5_148x210mm"); }},
      {"first page range",
       [](ReqBuilder& b) {
         // A real range value, unlike the plain integer 1 that the status table sees refused.
         b.Job("page-ranges", TagRange, ippRange{2, 5});
       },
       [](const Job& j) {
         EXPECT_EQ(j.PageRange.Lower, 2);
         EXPECT_EQ(j.PageRange.Upper, 5);
       }},
      {"escaped printer name", [](ReqBuilder& b) { b.Printer("ipp://h/ipp/s_9164/41/printers/Office%2520A"); },
       [](const Job& j) { EXPECT_EQ(j.PrinterName, "Office A"); }},
      {"printer uri without a name", [](ReqBuilder& b) { b.Printer("ipp://h/ipp/s_9164/41/printers/"); },
       [](const Job& j) { EXPECT_EQ(j.PrinterName, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    std::shared_ptr<Job> printed;
    EXPECT_CALL(*e.printSys, Print(_)).WillOnce([&](std::shared_ptr<Job> j) {
      printed = j;
      return kit::Result<std::string>(std::string("b"));
    });
    // Starts without a printer-uri, so that a case which sets its own does not end up with two.
    // The default is added afterwards only when none is present.
    ReqBuilder b(OpPrintJob);
    c.add(b);
    // The printer-uri the operation needs, unless the case brings its own.
    if (!b.Build()->OperationAttrGroup.GetAttr("printer-uri")) b.Printer();
    // Each row must print: the odd values in this table fall back or are kept, and do not refuse
    // the job.
    ASSERT_EQ(e.Call(b.Build()).StatusCode, StatusOk);
    ASSERT_TRUE(printed);
    c.check(*printed);
  }
}

// Create-Job only stores the job; each Send-Document then hands it to the back end with its
// document. The test also pins which requests go along and which stay in the record.
TEST(Operations, CreateJobThenSendDocumentPrintsEachTime) {
  Env e;
  Response created = e.Call(ReqBuilder(OpCreateJob).Printer().User("alice").Build());
  ASSERT_EQ(created.StatusCode, StatusOk);
  ASSERT_EQ(created.JobAttrGroups.size(), 1u);
  // job-incoming tells the client that the job exists but still waits for its document. Once the
  // document is sent, the reason turns to none.
  EXPECT_EQ(TextOf(created.JobAttrGroups[0], "job-state-reasons"), "job-incoming");
  EXPECT_EQ(IntOf(created.JobAttrGroups[0], "job-id"), 1);

  std::vector<std::shared_ptr<Job>> printed;
  // The second Send-Document for job 1 is printed again and not refused. Repeats are recognised by
  // job-uuid in later tests, and this job has none.
  EXPECT_CALL(*e.printSys, Print(_)).Times(2).WillRepeatedly([&](std::shared_ptr<Job> j) {
    printed.push_back(j);
    return kit::Result<std::string>(std::string("b-1"));
  });
  auto send = [&] {
    return e.Call(ReqBuilder(OpSendDocument)
                      .Printer()
                      .JobID(1)
                      .User("alice")
                      .Op("last-document", TagBoolean, true)
                      .Document("doc")
                      .Build());
  };
  Response sent = send();
  ASSERT_EQ(sent.StatusCode, StatusOk);
  EXPECT_EQ(TextOf(sent.JobAttrGroups[0], "job-state-reasons"), "none");
  EXPECT_EQ(TextOf(sent.JobAttrGroups[0], "job-uri"), "ipp://127.0.0.1:9167/ipp/srv_9164/4f6666696365/jobs/1");
  ASSERT_EQ(send().StatusCode, StatusOk);

  ASSERT_EQ(printed.size(), 2u);
  // The job handed over carries the Create-Job and the Send-Document request. The stored record,
  // checked at the end, keeps only the first, so sending again does not make it grow.
  EXPECT_EQ(printed[0]->IPPRequests.size(), 2u);
  EXPECT_EQ(printed[0]->IPPId, 1);
  EXPECT_EQ(kit::ReadAll(*printed[0]->DocumentContentReader).value, "doc");
  EXPECT_EQ(e.ops->jobStore()->GetJob(1).value.IPPRequests.size(), 1u);
}

// The request has neither job-id nor printer-uri. Id 1 is taken from the last segment of job-uri,
// and the answer repeats that URI exactly as it came instead of building one.
TEST(Operations, SendDocumentJobURIComesFromJobURIFirst) {
  Env e;
  e.StoreJob("alice");
  Response sent = e.Call(
      ReqBuilder(OpSendDocument).Op("job-uri", TagURI, std::string("ipp://h/ipp/x/y/jobs/1")).User("alice").Build());
  ASSERT_EQ(sent.StatusCode, StatusOk);
  EXPECT_EQ(TextOf(sent.JobAttrGroups[0], "job-uri"), "ipp://h/ipp/x/y/jobs/1");
}

TEST(Operations, GetJobsListsTheUsersJobs) {
  Env e;
  e.StoreJob("alice");
  e.StoreJob("alice", 9);
  // Differs from "alice" only in case and must not show up in her list: names are compared
  // exactly. The four jobs get ids 1 to 4, so alice owns 1 (pending) and 2 (completed).
  e.StoreJob("Alice");
  e.StoreJob("bob");
  struct Case {
    const char* name;
    std::function<void(ReqBuilder&)> add;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"all of alice's", [](ReqBuilder&) {}, {1, 2}},
      {"completed", [](ReqBuilder& b) { b.Op("which-jobs", TagKeyword, std::string("completed")); }, {2}},
      {"not-completed lists all",
       [](ReqBuilder& b) { b.Op("which-jobs", TagKeyword, std::string("not-completed")); },
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReqBuilder b(OpGetJobs);
    b.Printer().User("alice");
    c.add(b);
    Response resp = e.Call(b.Build());
    ASSERT_EQ(resp.StatusCode, StatusOk);
    std::vector<int64_t> ids;
    for (const auto& g : resp.JobAttrGroups) {
      // Without requested-attributes, Get-Jobs describes each job by id and URI only, far less
      // than Get-Job-Attributes does.
      EXPECT_EQ(Names(g), (std::vector<std::string>{"job-id", "job-uri"}));
      ids.push_back(IntOf(g, "job-id"));
    }
    // The order in which the store lists jobs is not part of what is checked, so only the set of
    // ids is compared.
    EXPECT_THAT(ids, ::testing::UnorderedElementsAreArray(c.ids));
  }
  // A request without a user is not an error, but its list is empty: it does not fall back to
  // showing everyone's jobs.
  EXPECT_TRUE(e.Call(ReqBuilder(OpGetJobs).Printer().Build()).JobAttrGroups.empty());
}

TEST(Operations, GetJobAttributesSelection) {
  // The order here is checked. job-state-message is not in the list because this job has no
  // message; a cancelled job's default answer does carry one.
  const std::vector<std::string> defaults = {"job-id",
                                             "job-uri",
                                             "job-state",
                                             "job-printer-uri",
                                             "job-name",
                                             "job-originating-user-name",
                                             "job-state-reasons",
                                             "time-at-creation",
                                             "time-at-processing",
                                             "time-at-completed",
                                             "job-printer-up-time"};
  // The eleven defaults plus five more: date-time-at-creation, the two progress counts, copies and
  // job-state-message. Here the message is named although the job has none.
  const std::vector<std::string> all = {"job-id",
                                        "job-uri",
                                        "job-printer-uri",
                                        "job-name",
                                        "job-originating-user-name",
                                        "job-state",
                                        "job-state-reasons",
                                        "time-at-creation",
                                        "time-at-processing",
                                        "time-at-completed",
                                        "job-printer-up-time",
                                        "date-time-at-creation",
                                        "job-impressions-completed",
                                        "job-media-sheets-completed",
                                        "copies",
                                        "job-state-message"};
  struct Case {
    const char* name;
    // nullopt leaves requested-attributes out of the request, while an empty list sends it without
    // values. Both must give the defaults.
    std::optional<std::vector<std::string>> requested;
    std::vector<std::string> want;
    bool ordered;
  };
  // Unknown names are dropped without an error. When nothing known remains, the answer is still ok
  // and still has its one job group, which is then empty.
  const Case cases[] = {
      {"defaults in order", std::nullopt, defaults, true},
      {"present without values", std::vector<std::string>{}, defaults, true},
      {"job-state and an unknown name", std::vector<std::string>{"job-state", "foo"}, {"job-state"}, false},
      {"all", std::vector<std::string>{"all"}, all, false},
      {"unknown only", std::vector<std::string>{"foo"}, {}, false},
      {"copies", std::vector<std::string>{"copies"}, {"copies"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    e.StoreJob("alice");
    ReqBuilder b(OpGetJobAttributes);
    b.Printer().JobID(1).User("alice");
    if (c.requested) b.Requested(*c.requested);
    Response resp = e.Call(b.Build());
    ASSERT_EQ(resp.StatusCode, StatusOk);
    ASSERT_EQ(resp.JobAttrGroups.size(), 1u);
    std::vector<std::string> names;
    for (const auto& a : resp.JobAttrGroups[0]) names.push_back(a->Name);
    if (c.ordered)
      EXPECT_EQ(names, c.want);
    else
      EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(c.want));
  }
}

// The reason keyword of each state as CUPS's ipp back end reads it: a job waiting for sign-in must not read as a
// stopped printer, and an aborted one not as CUPS's own cancel.
TEST(Operations, JobStateReasonsAsCUPSReadsThem) {
  // In IPP's numbering 3 is pending, 6 processing-stopped, 7 canceled, 8 aborted and 9 completed.
  // The jobs are stored in these states directly, and with the hold switched off here even 7 and 8
  // are answered at once.
  const std::pair<JobState, const char*> cases[] = {{3, "none"},
                                                    {6, "job-password-wait"},
                                                    {7, "processing-to-stop-point"},
                                                    {8, "submission-interrupted"},
                                                    {9, "job-completed-successfully"}};
  for (auto [state, reason] : cases) {
    SCOPED_TRACE(state);
    Env e;
    e.StoreJob("alice", state);
    Response resp = e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("alice").Build());
    ASSERT_EQ(resp.StatusCode, StatusOk);
    EXPECT_EQ(TextOf(resp.JobAttrGroups.at(0), "job-state-reasons"), reason);
  }
}

// A job the service does not hold (it was restarted meanwhile) reads aborted under service-unavailable, which
// CUPS's back end never takes for printed; not-found it would.
TEST(Operations, JobNotHeldReadsAbortedUnderServiceUnavailable) {
  Env e;
  Response resp = e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(4).User("alice").Build());
  EXPECT_EQ(resp.StatusCode, StatusErrorServiceUnavailable);
  ASSERT_EQ(resp.JobAttrGroups.size(), 1u);
  const AttrGroup& g = resp.JobAttrGroups[0];
  EXPECT_EQ(IntOf(g, "job-id"), 4);
  // Id 4 lies above earlierRunsLastID, which is 0 here, so it is not taken for a job an earlier
  // run left behind; that would read as held (4) and not as aborted (8).
  EXPECT_EQ(IntOf(g, "job-state"), 8);
  EXPECT_EQ(TextOf(g, "job-state-reasons"), "submission-interrupted");
  EXPECT_NE(TextOf(g, "job-state-message"), "");
  std::string encoded;
  // The group is made up without a stored job, so it is also checked that such an answer can be
  // written out. An error object converts to false when there is no error.
  EXPECT_FALSE(WriteResponse(encoded, resp));
}

TEST(Operations, JobAttributeValues) {
  Env e;
  e.StoreJob("alice");
  Response resp = e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("alice").Requested({"all"}).Build());
  ASSERT_EQ(resp.StatusCode, StatusOk);
  const AttrGroup& g = resp.JobAttrGroups[0];
  EXPECT_EQ(IntOf(g, "copies"), 1);  // stored as 0
  EXPECT_EQ(IntOf(g, "time-at-creation"), 1001);
  EXPECT_EQ(IntOf(g, "time-at-processing"), 1002);
  EXPECT_EQ(IntOf(g, "job-printer-up-time"), 1000);
  // The job has not ended, so there is no completion time. IPP expresses that with the no-value
  // tag; the attribute itself stays in the answer.
  EXPECT_EQ(Find(g, "time-at-completed")->Tag, TagNoValue);
  EXPECT_EQ(TextOf(g, "job-printer-uri"), printerURI);
  EXPECT_EQ(TextOf(g, "job-originating-user-name"), "alice");
  EXPECT_EQ(TextOf(g, "job-state-reasons"), "none");
  EXPECT_EQ(Find(g, "date-time-at-creation")->Tag, TagDate);
  std::string encoded;
  // Encodes the full set, which includes kinds of value the default answer lacks, such as the
  // date.
  EXPECT_FALSE(WriteResponse(encoded, resp));
}

// A job that was only created is ended in the store. One that was handed over can be ended only if
// the back end agrees, and one that has ended or belongs to someone else is refused without asking
// the back end.
TEST(Operations, CancelJobEndsWhatHasNotBeenHandedOnAndRefusesTheRest) {
  using CO = PrintSys::CancelOutcome;
  struct Case {
    const char* name;
    bool printed;      // handed to the back end (Print-Job) or only created (Create-Job)
    JobState polled;   // what the back end reported before the cancel
    std::string user;  // who asks
    CO backend;        // the back end's answer, when it is asked
    Status want;
    JobState stateAfter;
  } cases[] = {
      {"created, cancelled by its owner", false, 3, "alice", CO::NotPossible, StatusOk, 7},
      {"waiting at the back end, cancelled", true, 6, "alice", CO::Canceled, StatusOk, 7},
      {"being sent by the back end", true, 5, "alice", CO::NotPossible, StatusErrorNotPossible, 5},
      {"another user", true, 6, "bob", CO::Canceled, StatusErrorNotAuthorized, 6},
      {"completed", true, 9, "alice", CO::Canceled, StatusErrorNotPossible, 9},
      {"aborted", true, 8, "alice", CO::Canceled, StatusErrorNotPossible, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    // Set before the job is made, because Print-Job already reads the back end's state while it
    // answers.
    ON_CALL(*e.printSys, GetJobAttributes("backend-1")).WillByDefault(Return(JobStateIs(c.polled)));
    // The back end has to be asked exactly when it holds the job, the owner is asking and the
    // state is not final (7, 8 and 9 are). For a merely created job it has nothing to cancel.
    bool asks = c.printed && c.user == "alice" && c.polled < 7;
    EXPECT_CALL(*e.printSys, CancelJob("backend-1")).Times(asks ? 1 : 0).WillRepeatedly(Return(c.backend));
    ReqBuilder create(c.printed ? OpPrintJob : OpCreateJob);
    ASSERT_EQ(e.Call(create.Printer().User("alice").Build()).StatusCode, StatusOk);
    // One poll interval, so that the record holds the polled state before the cancel is tried.
    if (c.printed) e.Tick(std::chrono::seconds(1));

    EXPECT_EQ(e.Call(ReqBuilder(OpCancelJob).Printer().JobID(1).User(c.user).Build()).StatusCode, c.want);
    // Always asked as alice, the owner, since bob would be refused here as well and the state
    // could not be read.
    Response got = e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("alice").Build());
    ASSERT_EQ(got.JobAttrGroups.size(), 1u);
    // The mock goes on reporting the polled state after the cancel, so in the row that starts from
    // 6 a 7 can only come from the cancel itself.
    EXPECT_EQ(IntOf(got.JobAttrGroups[0], "job-state"), c.stateAfter);
    if (c.stateAfter == 7) {
      EXPECT_EQ(TextOf(got.JobAttrGroups[0], "job-state-message"), "canceled by user");
    }
    ::testing::Mock::VerifyAndClearExpectations(e.printSys.get());
  }
}

TEST(Operations, CancelledJobIsNeverPrintedAndCancelDuringPrintIsRefused) {
  Env e;
  // Covers the first half only: the mock is verified and cleared before the second job, for which
  // one Print is expected.
  EXPECT_CALL(*e.printSys, Print(_)).Times(0);
  ASSERT_EQ(e.Call(ReqBuilder(OpCreateJob).Printer().User("alice").Build()).StatusCode, StatusOk);
  ASSERT_EQ(e.Call(ReqBuilder(OpCancelJob).Printer().JobID(1).User("alice").Build()).StatusCode, StatusOk);
  auto send = ReqBuilder(OpSendDocument).Printer().JobID(1).User("alice").Document("doc").Build();
  // The cancelled record is still found, so the answer is not-possible and not not-found, and the
  // document goes nowhere.
  EXPECT_EQ(e.Call(send).StatusCode, StatusErrorNotPossible);
  ::testing::Mock::VerifyAndClearExpectations(e.printSys.get());

  // A Cancel-Job while the document is being handed over comes too late.
  ASSERT_EQ(e.Call(ReqBuilder(OpCreateJob).Printer().User("alice").Build()).StatusCode, StatusOk);
  Status duringPrint = 0;
  EXPECT_CALL(*e.printSys, Print(_)).WillOnce([&](std::shared_ptr<Job>) {
    // Runs inside Print on the same thread. The handler must therefore not hold a lock that
    // Cancel-Job needs while it hands a job over, or this call would block for good.
    duringPrint = e.Call(ReqBuilder(OpCancelJob).Printer().JobID(2).User("alice").Build()).StatusCode;
    return kit::Result<std::string>(std::string("backend-2"));
  });
  // The back end's job id exists only once Print has returned, so there is nothing it could be
  // asked to cancel yet.
  EXPECT_CALL(*e.printSys, CancelJob(_)).Times(0);
  EXPECT_EQ(e.Call(ReqBuilder(OpSendDocument).Printer().JobID(2).User("alice").Document("doc").Build()).StatusCode,
            StatusOk);
  EXPECT_EQ(duringPrint, StatusErrorNotPossible);
}

// A failed print shows in two steps: first the answer to the request that carried the document,
// then the job's state for those who poll it. The order of the two is what is tested, for both
// ways of sending a document.
TEST(Operations, FailedPrintReadsAbortedWithTheReasonAndIsDroppedLater) {
  for (Operation op : {OpPrintJob, OpSendDocument}) {
    SCOPED_TRACE(op);
    Env e;
    EXPECT_CALL(*e.printSys, Print(_))
        .WillOnce(Return(kit::Result<std::string>(kit::Error::New("error sending Nimbra Print job: refused"))));
    if (op == OpSendDocument) {
      ASSERT_EQ(e.Call(ReqBuilder(OpCreateJob).Printer().User("alice").Build()).StatusCode, StatusOk);
    }
    auto req = op == OpSendDocument ? ReqBuilder(OpSendDocument).Printer().JobID(1).User("alice").Document("d").Build()
                                    : ReqBuilder(OpPrintJob).Printer().User("alice").Document("d").Build();
    Response failed;
    // Calls the handler and not Env::Call, which would run the after-answer step at once and hide
    // the state in between.
    e.handler(req, failed);
    // The answer carries the failure and its reason; until it has gone out the job reads as not ended, so
    // that CUPS's back end, polling meanwhile, cannot take an end it reads first for a cancel of its own.
    EXPECT_EQ(failed.StatusCode, StatusErrorRequestValue);
    EXPECT_EQ(TextOf(failed.OperationAttrGroup, "status-message"), "error sending Nimbra Print job: refused");
    EXPECT_EQ(IntOf(e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("alice").Build()).JobAttrGroups.at(0),
                    "job-state"),
              3);
    ASSERT_TRUE(failed.AfterAnswer);
    // Only now does the job become aborted, carrying the same reason as the status message.
    failed.AfterAnswer();
    Response got = e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("alice").Build());
    ASSERT_EQ(got.JobAttrGroups.size(), 1u);
    const AttrGroup& g = got.JobAttrGroups[0];
    EXPECT_EQ(IntOf(g, "job-state"), 8);
    // Not "aborted-by-system": CUPS's back end takes that for a cancel of its own, and its job for printed.
    EXPECT_EQ(TextOf(g, "job-state-reasons"), "submission-interrupted");
    EXPECT_EQ(TextOf(g, "job-state-message"), "error sending Nimbra Print job: refused");
    EXPECT_EQ(Find(g, "job-state-message")->Tag, TagText);
    // deleteAfter counts from the after-answer step. The manual clock has not moved since, so one
    // Tick of 60 seconds reaches the deletion.
    e.Tick(std::chrono::seconds(60));
    EXPECT_TRUE(e.ops->jobStore()->GetJob(1).err);
  }
}

TEST(Operations, UnprintedRecordsAreBoundedByCountAndAgeAndKeepNoAttributeGroups) {
  auto printSys = std::make_shared<NiceMock<MockPrintSys>>();
  auto clock = std::make_shared<ManualClock>();
  OperationOptions o;
  o.clock = clock;
  o.maxUnprinted = 3;
  o.unprintedMaxAge = std::chrono::minutes(10);
  auto ops = std::make_shared<defaultOperationHandler>(printSys, o);
  auto handler = DefaultRequestHandler(ops);
  // Puts the bulk into the job group, which is the part of the request that must not stay with the
  // record.
  auto create = [&](const std::string& bulk) {
    Response resp;
    handler(ReqBuilder(OpCreateJob).Printer().User("alice").Job("job-name", TagName, bulk).Build(), resp);
    return resp.StatusCode;
  };
  // The limit is 3, so the fourth job pushes out id 1 and the fifth id 2, leaving 3, 4 and 5.
  for (int i = 0; i < 5; i++) ASSERT_EQ(create(std::string(100000, 'x')), StatusOk);
  for (int32_t id : {1, 2}) EXPECT_TRUE(ops->jobStore()->GetJob(id).err) << id;
  for (int32_t id : {3, 4, 5}) {
    auto kept = ops->jobStore()->GetJob(id);
    ASSERT_FALSE(kept.err) << id;
    ASSERT_EQ(kept.value.IPPRequests.size(), 1u);
    const Request& r = *kept.value.IPPRequests[0];
    // The job and printer groups are emptied in the kept request, but the operation group stays
    // with its printer-uri. What the ticket needs has already been copied into the job's own
    // fields.
    EXPECT_TRUE(r.JobAttrGroup.empty());
    EXPECT_TRUE(r.PrinterAttrGroup.empty());
    EXPECT_EQ(r.OperationID, OpCreateJob);
    EXPECT_TRUE(r.OperationAttrGroup.GetAttr("printer-uri"));
    EXPECT_EQ(kept.value.JobName, std::string(100000, 'x'));  // the job's own fields stay
  }
  // Moving the clock drops nothing by itself. The sweep comes with the next new record: job 6
  // finds 3 to 5 eleven minutes old, past the limit of ten, and removes them.
  clock->Advance(std::chrono::minutes(11));
  ASSERT_EQ(create("late"), StatusOk);
  for (int32_t id : {3, 4, 5}) EXPECT_TRUE(ops->jobStore()->GetJob(id).err) << id;
  EXPECT_FALSE(ops->jobStore()->GetJob(6).err);
}

// On Linux the second number in statm is the count of resident pages; times the page size it gives
// bytes, so 2000 pages of 4096 bytes are 8192000. If the file cannot be read, the result is 0.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Twenty Create-Jobs of 8 MiB of attributes each that never get a document:
// the records stay listed, the requests do not stay in memory.
TEST(Operations, UnprintedRequestsLeaveMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
#endif
  Env e;
  ::malloc_trim(0);
  // The trim before this hands freed heap back to the system, so that memory left over from
  // earlier tests neither hides nor inflates the growth.
  size_t before = ResidentBytes();
  for (int i = 0; i < 20; i++) {
    ReqBuilder b(OpCreateJob);
    b.Printer().User("alice").Op("job-name", TagName, "job " + std::to_string(i));
    // 8192 attributes of 1000 bytes are a little over 8 million bytes per request. Twenty of them
    // would come to more than 160 million if they were kept.
    for (int k = 0; k < 8192; k++)
      b.Job("x-vendor-" + std::to_string(k), TagText, std::string(1000, char('a' + k % 26)));
    ASSERT_EQ(e.Call(b.Build()).StatusCode, StatusOk);
  }
  ::malloc_trim(0);
  // Clamped at 0, since the unsigned subtraction would wrap to a huge number if memory had shrunk.
  size_t grown = ResidentBytes() > before ? ResidentBytes() - before : 0;
  std::printf("resident memory after 20 unprinted 8 MiB requests: +%zu KiB\n", grown / 1024);
  // 48 MiB is well below what twenty kept requests would take, yet leaves room for allocator
  // overhead, so the check does not hinge on exact figures.
  EXPECT_LT(grown, size_t(48) << 20);
  // All twenty records remain: the default maxUnprinted is 256, and the clock has not moved, so
  // none has aged out.
  EXPECT_EQ(e.ops->jobStore()->UserJobs("alice").size(), 20u);
}

// Status polling runs on the injected clock: every pass is one poll interval.
// The state is read once more as the job is answered, so that a job the back
// end holds as delivered is final from its answer on; a delivered job reads
// completed after its record is dropped too.
TEST(StatusPoller, FinalStateIsDroppedSixtySecondsAfterItIsSeen) {
  for (JobState final : {7, 8, 9}) {
    SCOPED_TRACE(final);
    Env e;
    ON_CALL(*e.printSys, GetJobAttributes("backend-1")).WillByDefault(Return(JobStateIs(final)));
    Response answer = e.Call(ReqBuilder(OpPrintJob).Printer().User("alice").Build());
    ASSERT_EQ(answer.StatusCode, StatusOk);
    ASSERT_EQ(answer.JobAttrGroups.size(), 1u);
    // Only a delivered job shows its end in the creation answer. A job already cancelled or
    // aborted at the back end is answered as pending (3), although the store holds the final
    // state, as the next check shows.
    EXPECT_EQ(IntOf(answer.JobAttrGroups[0], "job-state"), final == 9 ? 9 : 3);
    auto state = [&] { return e.ops->jobStore()->GetJob(1).value.State; };
    EXPECT_EQ(state(), final);
    // The 60 seconds run from this pass at second 1, not from the answer. At second 60 the record
    // is still there, and at second 61 it is gone.
    e.Tick(std::chrono::seconds(1));  // this pass sees the final state
    e.Tick(std::chrono::seconds(59));
    EXPECT_FALSE(e.ops->jobStore()->GetJob(1).err);
    e.Tick(std::chrono::seconds(1));
    EXPECT_TRUE(e.ops->jobStore()->GetJob(1).err);
    Response later = e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("alice").Build());
    // With the record gone, the journal still knows a delivered job, which reads completed. For 7
    // and 8 nothing is kept in this test, so both read aborted under service-unavailable,
    // including the job that was cancelled.
    EXPECT_EQ(later.StatusCode, final == 9 ? StatusOk : StatusErrorServiceUnavailable);
    ASSERT_EQ(later.JobAttrGroups.size(), 1u);
    EXPECT_EQ(IntOf(later.JobAttrGroups[0], "job-state"), final == 9 ? 9 : 8);
    // Neither a poll nor a deletion may remain scheduled for a job that is no longer stored.
    EXPECT_EQ(e.ops->scheduler().Pending(), 0u);
  }
}

// Processing (5) and stopped (6, a job the back end holds for sign-in) are
// polled for as long as they last; the end the back end reports then shows.
TEST(StatusPoller, KeepsPollingWhileTheJobIsNotFinal) {
  for (JobState held : {5, 6}) {
    SCOPED_TRACE(held);
    Env e;
    // Read 1 belongs to the answer, reads 2 to 101 to the hundred ticks, and read 102 reports the
    // end. The count grows on the scheduler's task but is looked at only after WaitIdle.
    int polls = 0;
    ON_CALL(*e.printSys, GetJobAttributes("backend-1")).WillByDefault([&](const std::string&) {
      polls++;
      // The first read is the answer's own.
      JobAttributes a{polls <= 101 ? held : 8, polls, polls <= 101 ? "" : "printer on fire"};
      return kit::Result<std::shared_ptr<JobAttributes>>(std::make_shared<JobAttributes>(a));
    });
    ASSERT_EQ(e.Call(ReqBuilder(OpPrintJob).Printer().User("alice").Build()).StatusCode, StatusOk);
    for (int i = 0; i < 100; i++) e.Tick(std::chrono::seconds(1));
    EXPECT_EQ(polls, 101);
    auto stored = e.ops->jobStore()->GetJob(1);
    ASSERT_FALSE(stored.err);
    EXPECT_EQ(stored.value.State, held);
    // The mock reports the number of the read as the impressions, so 101 shows that the latest
    // read was written to the store and not an earlier one.
    EXPECT_EQ(stored.value.ImpressionsCompleted, 101);
    e.Tick(std::chrono::seconds(1));
    Response got = e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("alice").Build());
    ASSERT_EQ(got.JobAttrGroups.size(), 1u);
    EXPECT_EQ(IntOf(got.JobAttrGroups[0], "job-state"), 8);
    // The back end's own text reaches the client unchanged as the reason for the abort.
    EXPECT_EQ(TextOf(got.JobAttrGroups[0], "job-state-message"), "printer on fire");
  }
}

TEST(StatusPoller, FourFailedPassesDropTheJob) {
  Env e;
  testing_logcapture::LogCapture logs;
  // The answer's own read and four passes.
  EXPECT_CALL(*e.printSys, GetJobAttributes("backend-1"))
      .Times(5)
      .WillRepeatedly(Return(kit::Result<std::shared_ptr<JobAttributes>>(kit::Error::New("backend down"))));
  // A state read that fails does not fail the print: the document has been handed over, so the
  // answer is ok. This read does not count towards the four either.
  ASSERT_EQ(e.Call(ReqBuilder(OpPrintJob).Printer().User("alice").Build()).StatusCode, StatusOk);
  // After three failed passes the job is still stored; the fourth reaches maxPollFailures and
  // drops it.
  for (int i = 0; i < 3; i++) e.Tick(std::chrono::seconds(1));
  EXPECT_FALSE(e.ops->jobStore()->GetJob(1).err);
  e.Tick(std::chrono::seconds(1));
  EXPECT_TRUE(e.ops->jobStore()->GetJob(1).err);
  // Ten more intervals without another read: the mock expects exactly five in all.
  e.Tick(std::chrono::seconds(10));
  EXPECT_EQ(e.ops->scheduler().Pending(), 0u);
  EXPECT_THAT(logs.AllText(),
              ::testing::HasSubstr("failed to update status for ippJob with ID 1. Will delete the job"));
}

TEST(StatusPoller, EndsWhenTheJobIsGone) {
  Env e;
  // One read for the answer and one for the first pass. The pass after the deletion must find the
  // job gone before it asks the back end.
  EXPECT_CALL(*e.printSys, GetJobAttributes(_)).Times(2);
  ASSERT_EQ(e.Call(ReqBuilder(OpPrintJob).Printer().User("alice").Build()).StatusCode, StatusOk);
  e.Tick(std::chrono::seconds(1));
  // Removes the record without telling the poller, which has its next pass scheduled already.
  ASSERT_FALSE(e.ops->jobStore()->DeleteJob(1));
  e.Tick(std::chrono::seconds(5));
  EXPECT_EQ(e.ops->scheduler().Pending(), 0u);
}

// A store that loses the job between read and write-back counts a failure.
TEST(StatusPoller, DeletedBetweenReadAndUpdateCountsAsFailure) {
  Env e;
  // Deletes the job in the middle of the back end's read, which is the gap between fetching the
  // record and writing it back. The read made for the answer already does this, and the print is
  // still answered ok.
  ON_CALL(*e.printSys, GetJobAttributes(_)).WillByDefault([&](const std::string&) {
    e.ops->jobStore()->DeleteJob(1);
    return JobStateIs(5);
  });
  testing_logcapture::LogCapture logs;
  ASSERT_EQ(e.Call(ReqBuilder(OpPrintJob).Printer().User("alice").Build()).StatusCode, StatusOk);
  e.Tick(std::chrono::seconds(1));
  EXPECT_THAT(logs.AllText(), ::testing::HasSubstr("job 1 doesnt exist in store"));
  e.Tick(std::chrono::seconds(1));
  EXPECT_EQ(e.ops->scheduler().Pending(), 0u);
}

TEST(StatusPoller, DestroyingTheHandlerWithPollersPendingIsClean) {
  auto printSys = std::make_shared<NiceMock<MockPrintSys>>();
  // No Env here: it would keep its own reference to the operation handler, and the test needs the
  // handler to go away at the end of each block.
  ON_CALL(*printSys, Print(_)).WillByDefault(Return(kit::Result<std::string>(std::string("b"))));
  // Only the answers' own reads: no pass runs once the handler is gone.
  EXPECT_CALL(*printSys, GetJobAttributes(_)).Times(20);
  {
    OperationOptions o;
    // Nobody holds on to this clock or advances it, so all twenty polls are still waiting when the
    // handler is destroyed.
    o.clock = std::make_shared<ManualClock>();
    // The request handler is the only one left holding the operation handler, so leaving the block
    // destroys both and with them the scheduler.
    auto handler = DefaultRequestHandler(DefaultOperationHandler(printSys, o));
    for (int i = 0; i < 20; i++) {
      Response resp;
      handler(ReqBuilder(OpPrintJob).Printer().User("alice").Build(), resp);
      ASSERT_EQ(resp.StatusCode, StatusOk);
    }
  }
  // With the machine's clock: a poll may be running while the handler goes.
  {
    ON_CALL(*printSys, GetJobAttributes(_)).WillByDefault(Return(JobStateIs(5)));
    // gmock tries the newest matching expectation first, so the reads of this block go to this one
    // and not to the exact count of twenty above.
    EXPECT_CALL(*printSys, GetJobAttributes(_)).Times(::testing::AnyNumber());
    OperationOptions o;
    // So short that the 2 ms sleep below spans about forty intervals, which makes it likely that a
    // poll is running at the moment of destruction.
    o.pollInterval = std::chrono::microseconds(50);
    auto handler = DefaultRequestHandler(DefaultOperationHandler(printSys, o));
    for (int i = 0; i < 20; i++) {
      Response resp;
      handler(ReqBuilder(OpPrintJob).Printer().User("alice").Build(), resp);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace
}  // namespace ipp

namespace ipp {
namespace {

// True once a Get-Job-Attributes for job 1 is held (within a generous limit).
bool endHeldSoon(Env& e) {
  // Waits in real time, up to 3000 times 10 ms or 30 seconds, because the request travels on
  // another thread that the manual clock does not control. The final call also catches a hold that
  // began during the last sleep.
  for (int i = 0; i < 3000 && !e.ops->EndHeld(1); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return e.ops->EndHeld(1);
}

// CUPS's ipp back end polls a job it handed over on two connections and
// reports an end not printed truthfully only when its second poller reads it,
// so such an end goes out to both at once; one poller alone gets it after the
// limit. Ends the client asked for or that printed are answered at once.
TEST(Operations, EndNotPrintedIsShownToBothPollersTogether) {
  using std::chrono::seconds;
  const auto limit = seconds(65);
  struct Case {
    const char* name;
    JobState end;
    bool cancelRequested;  // the client's own Cancel-Job ended it
    bool held;
  } cases[] = {
      {"aborted at the back end", 8, false, true},
      {"cancelled at the back end", 7, false, true},
      {"completed", 9, false, false},
      {"cancelled by the client's Cancel-Job", 7, true, false},
  };
  auto poll = [](Env& e) {
    // launch::async forces a thread of its own. A deferred call would run only in get(), so it
    // would never be seen as held and wait_for would report neither ready nor timeout.
    return std::async(std::launch::async,
                      [&e] { return e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("alice").Build()); });
  };
  auto answered = [](std::future<Response>& f) { return f.wait_for(seconds(30)) == std::future_status::ready; };
  // Two signs are needed: the handler counts a held request for the job, and this very future
  // stays unanswered for another 100 ms.
  auto held = [](Env& e, std::future<Response>& f) {
    return endHeldSoon(e) && f.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
  };
  // get() empties the future, so this can be used once per poll.
  auto endOf = [](std::future<Response>& f) { return IntOf(f.get().JobAttrGroups.at(0), "job-state"); };

  for (const auto& c : cases) {
    for (int pollers : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", pollers " + std::to_string(pollers));
      Env e([&](OperationOptions& o) {
        // The hold lasts 65 seconds, longer than the default deleteAfter of 60. Keeping ended jobs
        // for ten minutes makes sure that the record is still there when the hold runs out.
        o.endHoldLimit = limit;
        o.deleteAfter = std::chrono::minutes(10);
      });
      // Begins as waiting for sign-in, so that neither the answer to Print-Job nor the first poll
      // sees an end. The mock reads this variable by reference, so changing it later changes what
      // the next poll reports.
      JobState backend = 6;
      ON_CALL(*e.printSys, GetJobAttributes("backend-1")).WillByDefault([&backend] {
        return kit::Result<std::shared_ptr<JobAttributes>>(
            std::make_shared<JobAttributes>(JobAttributes{backend, 0, backend == 9 ? "" : "The sign-in was declined"}));
      });
      ON_CALL(*e.printSys, CancelJob("backend-1")).WillByDefault(Return(PrintSys::CancelOutcome::Canceled));
      ASSERT_EQ(e.Call(ReqBuilder(OpPrintJob).Printer().User("alice").Document("d").Build()).StatusCode, StatusOk);
      e.Tick(seconds(1));
      if (c.cancelRequested) {
        // The client knows of this end because it asked for it, so the same state 7 that is held
        // when it comes from the back end is answered at once here.
        ASSERT_EQ(e.Call(ReqBuilder(OpCancelJob).Printer().JobID(1).User("alice").Build()).StatusCode, StatusOk);
      }
      backend = c.end;
      e.Tick(seconds(1));

      auto first = poll(e);
      if (!c.held) {
        // The clock stands still from here on, so an answer means that there was no hold at all,
        // not that one ran out.
        ASSERT_TRUE(answered(first));
        EXPECT_EQ(endOf(first), c.end);
        continue;
      }
      ASSERT_TRUE(held(e, first));
      if (pollers == 2) {
        // The second poller's request releases both.
        auto second = poll(e);
        ASSERT_TRUE(answered(second));
        ASSERT_TRUE(answered(first));
        Response r = second.get();
        EXPECT_EQ(IntOf(r.JobAttrGroups.at(0), "job-state"), c.end);
        EXPECT_EQ(TextOf(r.JobAttrGroups.at(0), "job-state-message"), "The sign-in was declined");
        EXPECT_EQ(endOf(first), c.end);
        // The printer's attributes wait until both pollers had time to read the end.
        auto printer = std::async(std::launch::async, [&e] {
          return e.Call(ReqBuilder(OpGetPrinterAttributes).Printer().User("alice").Build());
        });
        // The 200 ms are real time, while the settling time of 500 ms runs on the manual clock,
        // which stands still. The request stays blocked for as long as the test likes, until the
        // Advance below.
        EXPECT_EQ(printer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        e.clock->Advance(std::chrono::milliseconds(500));
        EXPECT_TRUE(answered(printer));
      } else {
        // 64 of the 65 seconds pass and the lone poller must still wait; the one second added next
        // reaches the limit.
        e.clock->Advance(limit - seconds(1));
        EXPECT_TRUE(held(e, first));
        e.clock->Advance(seconds(1));
        ASSERT_TRUE(answered(first));
        EXPECT_EQ(endOf(first), c.end);
      }
      // Once shown, the end is answered at once, and the record outlives no hold.
      auto later = poll(e);
      ASSERT_TRUE(answered(later));
      EXPECT_EQ(endOf(later), c.end);
    }
  }
}

// A client that gives up on a held request (its exchange ends) polls alone
// with a time limit of its own: its next request is answered at once.
TEST(Operations, EndIsAnsweredAtOnceAfterAClientGaveUpWaiting) {
  // The test never advances the clock to this limit, so only the client's giving up can release
  // the request.
  Env e([](OperationOptions& o) { o.endHoldLimit = std::chrono::hours(1); });
  ON_CALL(*e.printSys, GetJobAttributes("backend-1")).WillByDefault(Return(JobStateIs(7)));
  ASSERT_EQ(e.Call(ReqBuilder(OpPrintJob).Printer().User("alice").Document("d").Build()).StatusCode, StatusOk);
  e.Tick(std::chrono::seconds(1));
  auto [ctx, cancel] = kit::Context::Background().WithCancel();
  auto given = ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("alice").Build();
  // Ties the request to a context, so that cancelling it looks like the client's exchange coming
  // to an end.
  given->HTTPRequest = std::make_shared<HTTPRequestInfo>(HTTPRequestInfo{"POST", "/", 0, ctx});
  auto held = std::async(std::launch::async, [&e, given] { return e.Call(given); });
  ASSERT_TRUE(endHeldSoon(e));
  cancel();
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Again a single poller and no movement of the clock. If the given-up request had left no trace,
  // this one would be held just like the first.
  auto next = std::async(std::launch::async, [&e] {
    return e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("alice").Build());
  });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(IntOf(next.get().JobAttrGroups.at(0), "job-state"), 7);
}

// A held request does not outlive the handler's stop.
TEST(Operations, StopPollingAnswersHeldRequests) {
  // An hour on a clock that stays put: the release has to come from StopPolling and not from the
  // limit.
  Env e([](OperationOptions& o) { o.endHoldLimit = std::chrono::hours(1); });
  ON_CALL(*e.printSys, GetJobAttributes("backend-1")).WillByDefault(Return(JobStateIs(8)));
  ASSERT_EQ(e.Call(ReqBuilder(OpPrintJob).Printer().User("alice").Document("d").Build()).StatusCode, StatusOk);
  e.Tick(std::chrono::seconds(1));
  auto held = std::async(std::launch::async, [&e] {
    return e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("alice").Build());
  });
  ASSERT_TRUE(endHeldSoon(e));
  e.ops->StopPolling();
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A released request gets the real end and not an error, even though it is the only poller.
  EXPECT_EQ(IntOf(held.get().JobAttrGroups.at(0), "job-state"), 8);
}

}  // namespace
}  // namespace ipp

namespace ipp {
namespace {

// Used as the job-uuid by which a job sent again is recognised. Tests do not disturb each other
// through it: an Env without a journal of its own gets one in memory.
const std::string uuid1 = "urn:uuid:180c425b-b5e8-3db6-680c-11955831d025";

// A job the back end holds as delivered is answered completed by the request
// that carried its document, and a job CUPS sends again under the same
// job-uuid (its back end lost the answer) is not handed over twice: its
// document is read and dropped, and it is answered completed too.
TEST(Operations, DeliveredJobIsFinalAtOnceAndNeverSentTwice) {
  struct Case {
    const char* name;
    bool createJob;  // Create-Job and Send-Document, else Print-Job
  };
  for (const Case c : {Case{"print-job", false}, Case{"create-job and send-document", true}}) {
    SCOPED_TRACE(c.name);
    Env e;
    ON_CALL(*e.printSys, GetJobAttributes(_)).WillByDefault(Return(JobStateIs(9)));
    // Covers both sends together, so a second hand-over of the same job fails the test.
    EXPECT_CALL(*e.printSys, Print(_)).Times(1);
    auto send = [&](const std::string& uuid) {
      if (!c.createJob) {
        return e.Call(
            ReqBuilder(OpPrintJob).Printer().User("alice").Job("job-uuid", TagURI, uuid).Document("%PDF-1").Build());
      }
      // The job-uuid comes with Create-Job only, not with the Send-Document that brings the
      // document. To recognise a repeat, the handler must find it through the stored job.
      Response created = e.Call(ReqBuilder(OpCreateJob).Printer().User("alice").Job("job-uuid", TagURI, uuid).Build());
      EXPECT_EQ(created.StatusCode, StatusOk);
      int32_t id = static_cast<int32_t>(IntOf(created.JobAttrGroups.at(0), "job-id"));
      return e.Call(ReqBuilder(OpSendDocument).Printer().User("alice").JobID(id).Document("%PDF-1").Build());
    };
    Response first = send(uuid1);
    ASSERT_EQ(first.StatusCode, StatusOk);
    EXPECT_EQ(IntOf(first.JobAttrGroups.at(0), "job-state"), 9);
    EXPECT_EQ(TextOf(first.JobAttrGroups.at(0), "job-state-reasons"), "job-completed-successfully");
    Response polled = e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(1).User("alice").Build());
    EXPECT_EQ(IntOf(polled.JobAttrGroups.at(0), "job-state"), 9);

    Response again = send(uuid1);
    ASSERT_EQ(again.StatusCode, StatusOk);
    int32_t againID = static_cast<int32_t>(IntOf(again.JobAttrGroups.at(0), "job-id"));
    // The repeat is a job of its own with a new id, although nothing is printed for it.
    EXPECT_EQ(againID, 2);
    EXPECT_EQ(IntOf(again.JobAttrGroups.at(0), "job-state"), 9);
    Response againPolled = e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(againID).User("alice").Build());
    EXPECT_EQ(againPolled.StatusCode, StatusOk);
    EXPECT_EQ(IntOf(againPolled.JobAttrGroups.at(0), "job-state"), 9);
    // 70 seconds are past deleteAfter, so the record of the repeat goes. Its id stays in the
    // journal, which lets a late poll still read completed.
    e.Tick(std::chrono::seconds(70));
    EXPECT_TRUE(e.ops->jobStore()->GetJob(againID).err);
    EXPECT_TRUE(e.ops->ends()->HasID(againID));
  }
}

// A job still waiting (for sign-in, say) is answered pending, as before: only
// a delivered job is final at its answer, and only it is journalled.
TEST(Operations, JobNotYetDeliveredIsAnsweredPending) {
  Env e;
  ON_CALL(*e.printSys, GetJobAttributes(_)).WillByDefault(Return(JobStateIs(6)));
  Response r =
      e.Call(ReqBuilder(OpPrintJob).Printer().User("alice").Job("job-uuid", TagURI, uuid1).Document("%PDF-1").Build());
  ASSERT_EQ(r.StatusCode, StatusOk);
  // The back end says 6, yet the creation answer says pending; the waiting state is left for later
  // polls to show.
  EXPECT_EQ(IntOf(r.JobAttrGroups.at(0), "job-state"), 3);
  // Neither id nor job-uuid may be in the journal yet: an entry there marks an ended or
  // handed-over job, which is not sent again.
  EXPECT_FALSE(e.ops->ends()->HasID(1));
  EXPECT_FALSE(e.ops->ends()->HasUUID(uuid1));
}

// After a restart, a job the new run does not hold reads as the earlier run
// left it: completed when the journal names it delivered, not printed when it
// ended so or was handed over without an answer (never sent again), else held
// as interrupted, for CUPS to send again, saying that the client service stopped.
TEST(Operations, JobsOfAnEarlierRunReadAsTheyEnded) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "operations_test.XXXXXX").string();
  // mkdtemp replaces the X characters in place, which is why it needs the writable buffer of tmpl
  // and not a constant.
  std::string dir = ::mkdtemp(tmpl.data());
  std::string path = dir + "/delivered-jobs";
  const std::string uuid6 = "urn:uuid:66666666-0000-4000-8000-000000000006";
  const std::string uuid7 = "urn:uuid:77777777-0000-4000-8000-000000000007";
  {
    // The inner scope closes this journal before the file is opened again, so the run below knows
    // only what reached the disk. The first entry, for job 4, takes the default end, which is
    // delivered.
    auto earlier = JobEndJournal::Open({path}).value;
    ASSERT_FALSE(earlier->Record(4, uuid1));
    ASSERT_FALSE(earlier->Record(6, uuid6, RecordedEnd::HandedOver));
    ASSERT_FALSE(earlier->Record(7, uuid7, RecordedEnd::Canceled));
  }
  auto journal = JobEndJournal::Open({path}).value;
  Env e([&](OperationOptions& o) {
    o.ends = journal;
    // Job 5 is not in the journal but lies within 7, so it counts as left behind by a run that
    // stopped and reads held (4). Job 9 lies above and reads aborted (8).
    o.earlierRunsLastID = 7;
  });
  struct Case {
    int32_t id;
    Status status;
    JobState state;
    std::string message;
  };
  const Case cases[] = {
      {4, StatusOk, 9, "<none>"},
      {5, StatusErrorServiceUnavailable, 4,
       "The Nimbra Print client service stopped before this job reached the print server; send it again"},
      {6, StatusErrorServiceUnavailable, 8,
       "The Nimbra Print client service stopped after this job's document went to the print server and before "
       "the server answered; it is not sent again, so that it cannot print twice"},
      {7, StatusErrorServiceUnavailable, 7, "This job ended before without being printed; it is not sent again"},
      {9, StatusErrorServiceUnavailable, 8,
       "The Nimbra Print client service no longer holds this job: it ended more than a minute ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Response r = e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(c.id).User("alice").Build());
    EXPECT_EQ(r.StatusCode, c.status);
    ASSERT_EQ(r.JobAttrGroups.size(), 1u);
    EXPECT_EQ(IntOf(r.JobAttrGroups[0], "job-id"), c.id);
    EXPECT_EQ(IntOf(r.JobAttrGroups[0], "job-state"), c.state);
    EXPECT_EQ(TextOf(r.JobAttrGroups[0], "job-state-message"), c.message);
  }
  // The jobs CUPS sends again after the restart are recognised by their
  // job-uuid: the delivered one answers completed, the others are refused
  // as not printed, and none is printed.
  EXPECT_CALL(*e.printSys, Print(_)).Times(0);
  Response again =
      e.Call(ReqBuilder(OpPrintJob).Printer().User("alice").Job("job-uuid", TagURI, uuid1).Document("%PDF-1").Build());
  EXPECT_EQ(again.StatusCode, StatusOk);
  EXPECT_EQ(IntOf(again.JobAttrGroups.at(0), "job-state"), 9);
  for (const std::string& uuid : {uuid6, uuid7}) {
    SCOPED_TRACE(uuid);
    Response refused =
        e.Call(ReqBuilder(OpPrintJob).Printer().User("alice").Job("job-uuid", TagURI, uuid).Document("%PDF-1").Build());
    // The document of a job that may have been printed, or that the user cancelled, must not go
    // out again. The refusal holds for both kinds of entry.
    EXPECT_EQ(refused.StatusCode, StatusErrorRequestValue);
  }
  // Sent by Create-Job and Send-Document, too.
  Response created = e.Call(ReqBuilder(OpCreateJob).Printer().User("alice").Job("job-uuid", TagURI, uuid7).Build());
  // Create-Job is still accepted, as no document is at stake yet. The refusal comes with
  // Send-Document.
  ASSERT_EQ(created.StatusCode, StatusOk);
  int32_t id = IntOf(created.JobAttrGroups.at(0), "job-id");
  Response sent = e.Call(ReqBuilder(OpSendDocument).Printer().JobID(id).User("alice").Document("%PDF-1").Build());
  EXPECT_EQ(sent.StatusCode, StatusErrorRequestValue);
  // The refused repeat is journalled under its new id with the end of the original, so a poll by
  // the new id finds cancelled and not some other failure.
  EXPECT_EQ(journal->EndOfID(id)->end, RecordedEnd::Canceled);
  std::filesystem::remove_all(dir);
}

// An end not printed that the local print spooler is still being told of
// reads as printing, answered at once, so that no poll of CUPS's back end waits
// on it; once told, the end is shown as before.
TEST(Operations, EndNotPrintedReadsPrintingUntilTheSpoolerIsTold) {
  using std::chrono::seconds;
  const std::string uuid = "urn:uuid:11111111-0000-4000-8000-00000000000b";
  const std::string uuid7 = "urn:uuid:77777777-0000-4000-8000-00000000000b";
  // The test keeps its own handle on the journal, because it plays the part that tells the spooler
  // and reports when that is done.
  auto journal = JobEndJournal::Open({}).value;
  Env e([&](OperationOptions& o) {
    o.ends = journal;
    // The hold is switched back on, so that an immediate answer below is due to the pending
    // spooler and not to a limit of zero.
    o.endHoldLimit = seconds(65);
    o.deleteAfter = std::chrono::minutes(10);
  });
  JobState backend = 6;
  ON_CALL(*e.printSys, GetJobAttributes("backend-1")).WillByDefault([&backend] {
    return kit::Result<std::shared_ptr<JobAttributes>>(
        std::make_shared<JobAttributes>(JobAttributes{backend, 0, "The sign-in was declined"}));
  });
  ASSERT_EQ(
      e.Call(ReqBuilder(OpPrintJob).Printer().User("alice").Job("job-uuid", TagURI, uuid).Document("d").Build())
          .StatusCode,
      StatusOk);
  e.Tick(seconds(1));
  // Marked as pending before the end is recorded, so there is no moment at which a poll could see
  // the end as already told.
  journal->SetSpoolerPending(uuid, true);
  ASSERT_FALSE(journal->Record(1, uuid, RecordedEnd::Canceled));
  backend = 7;
  e.Tick(seconds(1));
  // A job of an earlier run, too.
  ASSERT_FALSE(journal->Record(7, uuid7, RecordedEnd::Canceled));
  // Job 7 is known to the journal alone and was never in this store, so its answer takes a
  // different path from that of job 1.
  journal->SetSpoolerPending(uuid7, true);

  auto poll = [&e](int32_t id) {
    // On a thread of its own, so that a request held by mistake shows as a timeout and does not
    // block the test.
    return std::async(std::launch::async, [&e, id] {
      return e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(id).User("alice").Build());
    });
  };
  for (int32_t id : {1, 7}) {
    SCOPED_TRACE(id);
    auto f = poll(id);
    ASSERT_EQ(f.wait_for(seconds(30)), std::future_status::ready);
    Response r = f.get();
    EXPECT_EQ(r.StatusCode, StatusOk);
    // The back end reported 7 for job 1 and the journal holds a cancel for both, yet each reads as
    // processing (5) while the spooler is still being told.
    EXPECT_EQ(IntOf(r.JobAttrGroups.at(0), "job-state"), 5);
  }
  EXPECT_FALSE(e.ops->EndHeld(1));

  journal->SetSpoolerPending(uuid, false);
  journal->SetSpoolerPending(uuid7, false);
  auto held = poll(1);
  // With the mark gone, job 1 is an ordinary end not printed and is held for a second poller. None
  // comes, so the 65 seconds release it with state 7.
  EXPECT_TRUE(endHeldSoon(e));
  e.clock->Advance(seconds(65));
  ASSERT_EQ(held.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(IntOf(held.get().JobAttrGroups.at(0), "job-state"), 7);
  // Called directly on this thread: job 7 is not in the store, and its end from the journal is
  // answered without a hold.
  Response earlier = e.Call(ReqBuilder(OpGetJobAttributes).Printer().JobID(7).User("alice").Build());
  EXPECT_EQ(earlier.StatusCode, StatusErrorServiceUnavailable);
  EXPECT_EQ(IntOf(earlier.JobAttrGroups.at(0), "job-state"), 7);
}

}  // namespace
}  // namespace ipp
