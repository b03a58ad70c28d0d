#include "client/printsubmit/submitter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "client/localprint/localprint.hpp"
#include "client/printsubmit/fakescheduler_test.hpp"
#include "client/printsubmit/testsupport_test.hpp"
#include "testing/logcapture/logcapture.hpp"
#include "testing/printserver/printserver.hpp"

namespace client::printsubmit {
namespace {

using namespace printsubmit_test;
using nimbra::nimbraapi::AuthMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kPrinter = "Office A";
constexpr std::string_view kAddress = "https://srv.example:9164/printers/Office%20A";
constexpr std::string_view kLink = "https://cloud.example/link/office";

auth::repo::PrintCredentials Creds(std::string user, std::string password, std::string token) {
  auth::repo::PrintCredentials c;
  c.Username = std::move(user);
  c.Password = std::move(password);
  c.RememberedToken = std::move(token);
  return c;
}

// One submitter with collaborators of its own, cloud print scripted, and a
// spool folder that must be empty once the submitter is gone.
class SubmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(spool.Path().empty());
    links.StoreForPrinter(std::string(kPrinter), std::string(kLink));
    submitter = std::make_unique<Submitter>(MakeOptions());
  }
  void TearDown() override {
    submitter.reset();
    EXPECT_THAT(spool.Files(), IsEmpty());
  }

  Options MakeOptions() {
    Options o;
    o.authModes = &modes;
    o.credentials = &credentials;
    o.printerLinks = &links;
    o.savedCredentialsByID = [this](const std::string& key) -> kit::Result<std::string> {
      std::lock_guard lock(mu);
      auto it = savedTokens.find(key);
      if (it == savedTokens.end()) return kit::Errorf("token for id '%s' not found", key);
      return it->second;
    };
    o.getLocalClient = [this](const kit::Context& ctx, const std::string& url, bool insecure) {
      return localClient(ctx, url, insecure);
    };
    o.getCloudClient = [this](const kit::Context&, const std::string& link) -> kit::Result<ClientPtr> {
      std::lock_guard lock(mu);
      seenLinks.push_back(link);
      if (cloudErr) return cloudErr;
      return ClientPtr(cloud);
    };
    o.config = [] { return config::NPClientConfig{}; };
    o.publish = [this](std::any e) { events.Publish(std::move(e)); };
    o.spoolFolder = spool.Path();
    o.fullQueuePause = 5ms;
    return o;
  }

  static JobParams Params(const std::string& id, std::string_view address = kAddress) {
    JobParams p;
    p.ID = id;
    p.PrinterName = std::string(address);
    p.DocumentName = "doc-" + id + ".pdf";
    p.Remember = "true";
    return p;
  }

  // A local job as CUPS sends it: its IPP id, alice's, carrying CUPS's job-uuid
  // (and the job's name when given).
  SubmitResult FromSpooler(const std::string& ippID, const std::string& address, const std::string& doc,
                           const std::string& jobUUID, const std::string& jobName = "") {
    auto d =
        submitter->NewPrintJobDetails(kit::Context::Background(), true, std::string(kPrinter), Params(ippID, address),
                                      std::make_shared<RequestBody>(doc), static_cast<int64_t>(doc.size()));
    EXPECT_FALSE(d.err) << d.err.Text();
    d.value.labels = {{"ippJobID", ippID}, {"requestingUserName", "alice"}, {"jobUUID", jobUUID}};
    if (!jobName.empty()) d.value.labels["jobName"] = jobName;
    return submitter->Submit(d.value);
  }

  kit::Result<PrintJobDetails> Details(const std::string& id, const std::string& doc, int64_t length,
                                       bool local = false, std::string_view printer = kPrinter) {
    return submitter->NewPrintJobDetails(kit::Context::Background(), local, std::string(printer), Params(id),
                                         std::make_shared<RequestBody>(doc), length);
  }

  // Makes the details and submits them; the details (and so the IPP request's
  // hold on the document) end before it returns.
  SubmitResult SubmitDoc(const std::string& id, const std::string& doc, int64_t length, bool local = false,
                         std::string_view printer = kPrinter) {
    auto d = Details(id, doc, length, local, printer);
    if (d.err) return {"", false, d.err};
    return submitter->Submit(d.value);
  }

  // A print server on loopback (localServer), reached through real
  // local-network clients, whose printer (at printerAddress) asks for sign-in
  // on every job.
  kit::Error StartLocalServer() {
    auto started = testing_printserver::PrintServer::Start();
    if (started.err) return started.err;
    localServer = std::move(started.value);
    printerAddress = localServer->BaseURL() + "/printers/Office%20A";
    localClient = [this](const kit::Context& ctx, const std::string& url, bool insecure) -> kit::Result<ClientPtr> {
      auto c = localFactory.GetClient(ctx, url, insecure);
      if (c.err) return c.err;
      return ClientPtr(c.value);
    };
    modes.Store(std::string(kPrinter), "per-job");
    return {};
  }

  bool Waiting(const std::string& id) {
    auto job = submitter->JobByID(id);
    return job && job->IsWaiting();
  }

  TempFolder spool;
  testing_logcapture::LogCapture logs;
  nimbra::nimbraapi::AuthModeMap modes;
  auth::repo::CredentialsCache credentials;
  nimbra::cloudprint::cloudprintlink::PrinterLinkMap links;
  EventLog events;
  std::shared_ptr<ScriptedCloudClient> cloud = std::make_shared<ScriptedCloudClient>();
  LocalClientFunc localClient = [](const kit::Context&, const std::string&, bool) -> kit::Result<ClientPtr> {
    return kit::Error::New("no local server in this test");
  };
  std::mutex mu;
  std::map<std::string, std::string> savedTokens;
  std::vector<std::string> seenLinks;
  kit::Error cloudErr;
  // Declared before the submitter, which reaches them until it is gone.
  localprint::ClientFactory localFactory;
  std::unique_ptr<testing_printserver::PrintServer> localServer;
  std::string printerAddress;
  std::unique_ptr<Submitter> submitter;
};

TEST_F(SubmitterTest, AuthenticationDecisionByModeAndSavedCredentials) {
  const std::string saved = MakeToken("alice");
  struct Case {
    std::string name;
    std::optional<std::string> mode;  // none: never recorded
    std::optional<auth::repo::PrintCredentials> cached;
    std::optional<std::string> stored;  // token in the user's store
    int64_t length;
    bool wantAuth;
    std::string wantUser, wantPassword, wantToken, wantAuthUsername;
    bool wantSpooled;
    std::string wantLog;
  };
  const Case cases[] = {
      {"stand-alone, known length: no sign-in, not spooled",
       "standalone-none",
       {},
       {},
       100,
       false,
       "",
       "",
       "",
       "",
       false,
       ""},
      {"stand-alone, unknown length: spooled first", "standalone-none", {}, {}, -1, false, "", "", "", "", true, ""},
      {"per-job", "per-job", Creds("bob", "pw", ""), {}, 100, true, "", "", "", "", true, ""},
      {"no recorded mode counts as per-job",
       {},
       {},
       {},
       100,
       true,
       "",
       "",
       "",
       "",
       true,
       "PrinterAuthModeMap: failed to retrieve printer authMode. Using default value: per-job"},
      {"per-printer, cached token",
       "per-printer",
       Creds("bob", "", "tok-1"),
       {},
       100,
       false,
       "",
       "",
       "tok-1",
       "bob",
       true,
       "Print authentication using token"},
      {"per-printer, cached user and password",
       "per-printer",
       Creds("bob", "pw", ""),
       {},
       100,
       false,
       "bob",
       "pw",
       "",
       "bob",
       true,
       "Print authentication using credentials"},
      {"per-printer, token saved for the user",
       "per-printer",
       {},
       saved,
       100,
       false,
       "",
       "",
       saved,
       "alice",
       true,
       "Loaded print token"},
      {"per-printer, saved token unreadable",
       "per-printer",
       {},
       "not-a-token",
       100,
       true,
       "",
       "",
       "",
       "",
       true,
       "Unable to parse token"},
      {"per-printer, nothing saved",
       "per-printer",
       {},
       {},
       100,
       true,
       "",
       "",
       "",
       "",
       true,
       "No saved print credentials available"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printer = "printer-" + std::to_string(n);
    std::string address = "https://srv.example:9164/printers/" + printer;
    if (c.mode) modes.Store(printer, *c.mode);
    if (c.cached)
      credentials.SavePrinterCredentials(address, c.cached->Username, c.cached->Password, c.cached->RememberedToken);
    if (c.stored) savedTokens[address] = *c.stored;
    logs.Clear();

    std::string doc = Document(100);
    JobParams p = Params(std::to_string(++n), address);
    auto d = submitter->NewPrintJobDetails(kit::Context::Background(), false, printer, p,
                                           std::make_shared<RequestBody>(doc), c.length);
    ASSERT_FALSE(d.err) << d.err.Text();
    EXPECT_EQ(d.value.authRequired, c.wantAuth);
    EXPECT_EQ(d.value.authUsername, c.wantAuthUsername);
    EXPECT_EQ(d.value.jobParams.Credentials.Username, c.wantUser);
    EXPECT_EQ(d.value.jobParams.Credentials.Password, c.wantPassword);
    EXPECT_EQ(d.value.jobParams.RememberedToken, c.wantToken);
    EXPECT_EQ(d.value.contentFile != nullptr, c.wantSpooled);
    EXPECT_EQ(d.value.contentLength, c.wantSpooled ? 100 : c.length);
    EXPECT_EQ(spool.Files().size(), c.wantSpooled ? 1u : 0u);
    if (!c.wantLog.empty()) {
      EXPECT_EQ(logs.Count(c.wantLog), 1u);
    }
    if (c.stored && !d.value.authRequired) {
      // The token read from the user's store is cached with its user name.
      auto cached = credentials.GetPrinterCredentials(address);
      ASSERT_FALSE(cached.err);
      EXPECT_EQ(cached.value.Username, "alice");
      EXPECT_EQ(cached.value.Password, "");
      EXPECT_EQ(cached.value.RememberedToken, saved);
    }
  }
  // Details that were never submitted leave no spool file behind.
  EXPECT_THAT(spool.Files(), IsEmpty());
}

TEST_F(SubmitterTest, EachOutcomePublishesItsEventsOnce) {
  const std::string addr(kAddress);
  const std::string succeeded = "succeeded Office A|doc-";
  struct Case {
    std::string name;
    std::string mode;
    std::optional<auth::repo::PrintCredentials> cached;
    std::optional<Reply> reply;  // none: the server is never reached
    kit::Error clientErr;
    bool wantSent;
    std::string wantErr;  // substring; empty for no error
    bool wantWaiting;
    std::vector<std::string> wantEvents;  // "%ID%" stands for the job's ID
  };
  const Case cases[] = {
      {"sent with credentials, answer without a token",
       "per-printer",
       Creds("bob", "pw", ""),
       Reply{},
       {},
       true,
       "",
       false,
       {succeeded + "%ID%.pdf", "signedin zentrelAuthUsername=bob"}},
      {"sent with credentials, answer AUTHORIZED",
       "per-printer",
       Creds("bob", "pw", ""),
       Reply{"", "AUTHORIZED"},
       {},
       true,
       "",
       false,
       {succeeded + "%ID%.pdf", "signedin zentrelAuthUsername=bob"}},
      {"answer with a new token",
       "per-printer",
       Creds("bob", "", "tok-1"),
       Reply{"", "tok-2"},
       {},
       true,
       "",
       false,
       {succeeded + "%ID%.pdf", "signedin " + addr + "=tok-2 zentrelAuthUsername=bob"}},
      {"answer with the token it was sent with",
       "per-printer",
       Creds("bob", "", "tok-1"),
       Reply{"", "tok-1"},
       {},
       true,
       "",
       false,
       {succeeded + "%ID%.pdf"}},
      {"stand-alone, no credentials, token in the answer",
       "standalone-none",
       {},
       Reply{"", "tok-9"},
       {},
       true,
       "",
       false,
       {succeeded + "%ID%.pdf", "signedin " + addr + "=tok-9 zentrelAuthUsername="}},
      {"credentials refused",
       "per-printer",
       Creds("bob", "bad", ""),
       Reply{"user and password authentication failed"},
       {},
       false,
       "",
       true,
       {"signin " + addr + "|true"}},
      {"token refused",
       "per-printer",
       Creds("bob", "", "tok-1"),
       Reply{"token authentication failed"},
       {},
       false,
       "",
       true,
       {"signin " + addr + "|true"}},
      {"stand-alone, no credentials, the server asks for sign-in",
       "standalone-none",
       {},
       Reply{"user and password required"},
       {},
       false,
       "",
       true,
       {"signin " + addr + "|false"}},
      {"user access not authorised",
       "standalone-none",
       {},
       Reply{"user access not authorised (403)"},
       {},
       false,
       "user access not authorised",
       false,
       {"failed " + addr + "|doc-%ID%.pdf|user access not authorised (403)"}},
      {"another server error",
       "standalone-none",
       {},
       Reply{"printer jammed"},
       {},
       false,
       "printer jammed",
       false,
       {"failed " + addr + "|doc-%ID%.pdf|printer jammed"}},
      {"client cannot be made: link expired",
       "standalone-none",
       {},
       {},
       kit::Errorf("could not create client: %w", kit::Error::New("the link has expired")),
       false,
       "the link has expired",
       false,
       {"failed " + addr + "|doc-%ID%.pdf|link has expired"}},
      {"client cannot be made: other",
       "standalone-none",
       {},
       {},
       kit::Error::New("dial tcp: refused"),
       false,
       "dial tcp: refused",
       false,
       {"failed " + addr + "|doc-%ID%.pdf|Unable to reach the Nimbra Print server: dial tcp: refused"}},
      {"per-job printer asks for sign-in first",
       "per-job",
       Creds("bob", "pw", ""),
       {},
       {},
       false,
       "",
       true,
       {"signin " + addr + "|false"}},
  };
  int n = 100;
  size_t waitingSoFar = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = std::to_string(++n);
    modes.Store(std::string(kPrinter), c.mode);
    if (c.cached)
      credentials.SavePrinterCredentials(addr, c.cached->Username, c.cached->Password, c.cached->RememberedToken);
    if (c.reply) cloud->Script({*c.reply});
    cloudErr = c.clientErr;
    events.Clear();
    size_t callsBefore = cloud->Calls().size();

    std::string doc = Document(3000, n);
    auto r = SubmitDoc(id, doc, static_cast<int64_t>(doc.size()));
    EXPECT_EQ(r.sent, c.wantSent);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.jobID, id);
    } else {
      EXPECT_THAT(r.err.Text(), HasSubstr(c.wantErr));
      EXPECT_EQ(r.jobID, "");
    }
    EXPECT_EQ(Waiting(id), c.wantWaiting);
    std::vector<std::string> want;
    for (auto e : c.wantEvents) {
      if (auto pos = e.find("%ID%"); pos != std::string::npos) e.replace(pos, 4, id);
      want.push_back(e);
    }
    EXPECT_EQ(events.Texts(), want);
    EXPECT_EQ(cloud->Calls().size() - callsBefore, c.reply ? 1u : 0u);
    if (c.reply && c.reply->err.empty()) {
      EXPECT_EQ(cloud->Calls().back().document, doc);
    }
    if (c.wantWaiting) {
      // A waiting job no longer holds a remembered token, so the next send uses what the user types.
      EXPECT_EQ(submitter->JobByID(id)->Params().RememberedToken, "");
      waitingSoFar++;
    }
    // A finished job is closed shortly after: only the waiting jobs' spool files stay.
    EXPECT_TRUE(WaitUntil([&] { return spool.Files().size() == waitingSoFar; }));
  }
}

TEST_F(SubmitterTest, JobsThatCannotBeMadeFailWithoutEvents) {
  modes.Store(std::string(kPrinter), "per-job");
  modes.Store("No Link", "per-job");
  links.StoreForPrinter("Empty Link", "");
  modes.Store("Empty Link", "per-job");
  struct Case {
    std::string name, id, doc, printer;
    bool local;
    std::string wantErr;
  };
  const Case cases[] = {
      {"empty document", "1", "", std::string(kPrinter), false, "failed to create job - no job length available"},
      {"no cloud print link", "2", "x", "No Link", false, "error getting Cloud Print link for printer \"No Link\""},
      {"empty cloud print link", "3", "x", "Empty Link", false, "failed to create job - no printer link"},
      {"no job ID", "", "x", std::string(kPrinter), true, "failed to create job - invalid params: missing job ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SubmitDoc(c.id, c.doc, static_cast<int64_t>(c.doc.size()), c.local, c.printer);
    EXPECT_EQ(r.err.Text(), c.wantErr);
    EXPECT_FALSE(r.sent);
  }
  EXPECT_EQ(logs.Count("unable to find link for requested printer"), 1u);
  EXPECT_THAT(events.Texts(), IsEmpty());
  EXPECT_EQ(submitter->JobCount(), 0u);
  EXPECT_THAT(spool.Files(), IsEmpty());
}

TEST_F(SubmitterTest, SpoolingFailureNamesTheCause) {
  Options o = MakeOptions();
  o.spoolFolder = spool.Path() + "/missing";
  Submitter s(o);
  modes.Store(std::string(kPrinter), "per-job");
  auto d = s.NewPrintJobDetails(kit::Context::Background(), false, std::string(kPrinter), Params("1"),
                                std::make_shared<RequestBody>("doc"), 3);
  EXPECT_THAT(d.err.Text(), ::testing::StartsWith("error sending Cloud Print job: could not open temporary file for  "
                                                  "print job transfer: open "));
}

TEST_F(SubmitterTest, StandaloneQueueAskedForSignInSwitchesToPerJobAndKeepsTheDocument) {
  modes.Store(std::string(kPrinter), "standalone-none");
  const std::string doc = Document(200000);
  // Refused at the job details, before any of the document was read.
  cloud->Script({Reply{"user and password required"}, Reply{"", "tok-1"}});

  auto r = SubmitDoc("7", doc, static_cast<int64_t>(doc.size()));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(r.jobID, "7");
  EXPECT_EQ(modes.Get(std::string(kPrinter)), AuthMode("per-job"));
  EXPECT_EQ(logs.Count("Nimbra Print server required authentication for this job but the installed queue is "
                       "stand-alone, please reinstall using correct link. Switching to per job auth..."),
            1u);
  // Nothing the user typed was refused: the first prompt has no failed-attempt marker.
  EXPECT_THAT(events.Texts(), ElementsAre("signin " + std::string(kAddress) + "|false"));
  EXPECT_TRUE(Waiting("7"));
  // The IPP request is over; the job now holds a spool file of its own.
  EXPECT_EQ(spool.Files().size(), 1u);

  submitter->SetCredentialsOnWaitingJobs("", "bob", "pw");
  ASSERT_TRUE(WaitUntil([&] { return events.Count("succeeded") == 1 && submitter->JobCount() == 0; }));
  auto calls = cloud->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].document, doc);
  EXPECT_EQ(calls[1].params.Credentials.Username, "bob");
  EXPECT_TRUE(WaitUntil([&] { return spool.Files().empty(); }));
}

TEST_F(SubmitterTest, StandaloneDocumentPartlySentCannotWaitAndIsFailed) {
  modes.Store(std::string(kPrinter), "standalone-none");
  const std::string doc = Document(5000);
  cloud->Script({Reply{"user and password required", "", 1000}});

  auto r = SubmitDoc("8", doc, static_cast<int64_t>(doc.size()));
  EXPECT_THAT(r.err.Text(), HasSubstr("could not be kept"));
  EXPECT_FALSE(r.sent);
  // The queue is still switched, so the next job is spooled and waits properly.
  EXPECT_EQ(modes.Get(std::string(kPrinter)), AuthMode("per-job"));
  auto texts = events.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], ::testing::StartsWith("failed " + std::string(kAddress) +
                                              "|doc-8.pdf|user and password required; the document could not be kept"));
  EXPECT_EQ(submitter->JobByID("8"), nullptr);
}

TEST_F(SubmitterTest, ResendWhoseClientCannotBeObtainedIsFailed) {
  modes.Store(std::string(kPrinter), "per-job");
  auto r = SubmitDoc("9", Document(4000), 4000);
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(Waiting("9"));
  {
    std::lock_guard lock(mu);
    cloudErr = kit::Error::New("signalling service unreachable");
  }
  events.Clear();
  submitter->SetCredentialsOnWaitingJobs("9", "bob", "pw");
  ASSERT_TRUE(WaitUntil([&] { return submitter->JobCount() == 0; }));
  EXPECT_THAT(events.Texts(),
              ElementsAre("failed " + std::string(kAddress) +
                          "|doc-9.pdf|Unable to reach the Nimbra Print server: signalling service unreachable"));
  EXPECT_TRUE(WaitUntil([&] { return logs.Count("Send job failed.") == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return spool.Files().empty(); }));
}

TEST_F(SubmitterTest, CredentialsReachOnlyWaitingJobsAndEachIsSentOnce) {
  modes.Store(std::string(kPrinter), "per-job");
  for (int i = 1; i <= 3; i++) ASSERT_FALSE(SubmitDoc(std::to_string(i), Document(2000, i), 2000).err);
  events.Clear();

  // An ID that matches no job changes nothing and sends nothing.
  submitter->SetCredentialsOnWaitingJobs("404", "bob", "pw");
  std::this_thread::sleep_for(20ms);
  EXPECT_THAT(cloud->Calls(), IsEmpty());
  for (int i = 1; i <= 3; i++) EXPECT_EQ(submitter->JobByID(std::to_string(i))->Params().Credentials.Username, "");

  // Two credentials events in quick succession: the second finds the jobs queued.
  submitter->SetCredentialsOnWaitingJobs("", "bob", "pw");
  submitter->SetCredentialsOnWaitingJobs("", "eve", "pw2");
  ASSERT_TRUE(WaitUntil([&] { return events.Count("succeeded") == 3 && submitter->JobCount() == 0; }));
  auto calls = cloud->Calls();
  ASSERT_EQ(calls.size(), 3u);
  std::set<std::string> ids;
  for (const auto& c : calls) {
    ids.insert(c.params.ID);
    EXPECT_EQ(c.document, Document(2000, std::stoi(c.params.ID)));
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(SubmitterTest, QueuedJobKeepsItsCredentialsAndIsSkippedWhenSetWaitingAgain) {
  modes.Store(std::string(kPrinter), "per-job");
  for (const char* id : {"A", "B", "C"}) ASSERT_FALSE(SubmitDoc(id, Document(1000), 1000).err);
  cloud->Script({Reply{"", "", 0, true}});

  // A occupies the sending task; B and C wait in the queue behind it.
  submitter->SetCredentialsOnWaitingJobs("A", "u0", "p");
  ASSERT_TRUE(WaitUntil([&] { return cloud->Holding() == 1; }));
  submitter->SetCredentialsOnWaitingJobs("B", "u1", "p");
  submitter->SetCredentialsOnWaitingJobs("C", "u1", "p");
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("startSendingPrintJob: queued for send") == 3; }));
  submitter->SetCredentialsOnWaitingJobs("B", "u2", "p");  // B is queued, not waiting: unchanged
  submitter->JobByID("C")->Waiting(true);
  cloud->Release();

  ASSERT_TRUE(WaitUntil([&] { return events.Count("succeeded") == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("Not sending job that is in waiting state.") == 1; }));
  auto calls = cloud->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].params.ID, "B");
  EXPECT_EQ(calls[1].params.Credentials.Username, "u1");
  EXPECT_TRUE(Waiting("C"));
}

TEST_F(SubmitterTest, ElevenWaitingJobsOverflowTheQueueAndAreAllSent) {
  modes.Store(std::string(kPrinter), "per-job");
  for (int i = 0; i <= 11; i++) ASSERT_FALSE(SubmitDoc(std::to_string(i), Document(1500, i), 1500).err);
  cloud->Script({Reply{"", "", 0, true}});

  // Job 0 holds the sending task in a slow send; the other eleven need room for eleven.
  submitter->SetCredentialsOnWaitingJobs("0", "bob", "pw");
  ASSERT_TRUE(WaitUntil([&] { return cloud->Holding() == 1; }));
  submitter->SetCredentialsOnWaitingJobs("", "bob", "pw");
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("startSendingPrintJob: buffer full - sleeping...") >= 2; }));
  // Job 0 and ten more; job 0's line may trail its hand-over.
  EXPECT_TRUE(WaitUntil([&] { return logs.Count("startSendingPrintJob: queued for send") == 11u; }));
  cloud->Release();

  ASSERT_TRUE(WaitUntil([&] { return events.Count("succeeded") == 12 && submitter->JobCount() == 0; }));
  auto calls = cloud->Calls();
  ASSERT_EQ(calls.size(), 12u);
  std::set<std::string> ids;
  for (const auto& c : calls) ids.insert(c.params.ID);
  EXPECT_EQ(ids.size(), 12u);
  // The queuing thread logs after the hand-over, so the sender may finish first.
  EXPECT_TRUE(WaitUntil([&] { return logs.Count("startSendingPrintJob: queued for send") == 12u; }));
}

TEST_F(SubmitterTest, ResentJobRefusedAgainWaitsAndPromptsWithTheErrorMarker) {
  modes.Store(std::string(kPrinter), "per-job");
  const std::string doc = Document(70000);
  ASSERT_FALSE(SubmitDoc("5", doc, static_cast<int64_t>(doc.size())).err);
  EXPECT_EQ(submitter->WaitingJobCount(), 1u);
  cloud->Script({Reply{"user and password authentication failed", "", 4096}, Reply{}});
  events.Clear();

  submitter->SetCredentialsOnWaitingJobs("", "bob", "wrong");
  ASSERT_TRUE(WaitUntil([&] { return events.Count("signin") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Waiting("5"); }));
  EXPECT_THAT(events.Texts(), ElementsAre("signin " + std::string(kAddress) + "|true"));
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("Send job failed.") == 1; }));
  EXPECT_EQ(logs.Find("Send job failed.")->error, "user and password authentication failed");

  EXPECT_EQ(submitter->WaitingJobCount(), 1u);

  submitter->SetCredentialsOnWaitingJobs("", "bob", "right");
  ASSERT_TRUE(WaitUntil([&] { return events.Count("signedin") == 1 && submitter->JobCount() == 0; }));
  EXPECT_EQ(submitter->WaitingJobCount(), 0u);
  auto calls = cloud->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second attempt sends the whole document again, not the rest of the first.
  EXPECT_EQ(calls[1].document, doc);
  EXPECT_EQ(calls[1].params.Credentials.Password, "right");
  EXPECT_EQ(events.Count("signedin zentrelAuthUsername=bob"), 1u);
}

TEST_F(SubmitterTest, LogFormShowsTheSpoolFileAndKiB) {
  modes.Store(std::string(kPrinter), "per-job");
  ASSERT_FALSE(SubmitDoc("42", Document(5000), 5000).err);
  auto job = submitter->JobByID("42");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->String(), kit::Sprintf("jobID: 42, type: cloud print job type, authUser: , contentFile: %s/%s, "
                                        "contentLengthKiB: 4",
                                        spool.Path(), spool.Files().at(0)));
  EXPECT_THAT(spool.Files().at(0), ::testing::StartsWith("zt-nimbra-print-client."));
  EXPECT_THAT(spool.Files().at(0), ::testing::EndsWith(".tmp"));
  EXPECT_EQ(ToString(PrintJobType::Local), "local print job type");
}

TEST_F(SubmitterTest, ManyJobsInParallel) {
  constexpr int kJobs = 48;
  modes.Store("Direct", "standalone-none");
  links.StoreForPrinter("Direct", "https://cloud.example/link/direct");
  modes.Store(std::string(kPrinter), "per-job");
  std::vector<std::jthread> tasks;
  std::atomic<int> errors{0};
  for (int i = 0; i < kJobs; i++) {
    tasks.emplace_back([&, i] {
      std::string doc = Document(1000 + i * 37, i);
      bool direct = i % 3 == 0;
      auto r = SubmitDoc(std::to_string(i), doc, direct && i % 2 ? -1 : static_cast<int64_t>(doc.size()), false,
                         direct ? "Direct" : kPrinter);
      if (r.err) errors++;
      if (i % 4 == 1) submitter->SetCredentialsOnWaitingJobs("", "bob", "pw");
    });
  }
  tasks.clear();
  EXPECT_EQ(errors.load(), 0);
  // Credentials until every job is through: each delivered exactly once.
  ASSERT_TRUE(WaitUntil([&] {
    submitter->SetCredentialsOnWaitingJobs("", "bob", "pw");
    return events.Count("succeeded") == kJobs;
  }));
  ASSERT_TRUE(WaitUntil([&] { return submitter->JobCount() == 0 && spool.Files().empty(); }));
  auto calls = cloud->Calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kJobs));
  for (const auto& c : calls) {
    int i = std::stoi(c.params.ID);
    EXPECT_EQ(c.document, Document(1000 + i * 37, i)) << c.params.ID;
  }
}

TEST_F(SubmitterTest, WaitingJobIsResentToThePrintServerAfterSignIn) {
  kit::Error started = StartLocalServer();
  ASSERT_FALSE(started) << started.Text();
  auto& server = *localServer;
  const std::string address = printerAddress;
  server.QueueJobAnswers({testing_printserver::JsonMessage(401, "Invalid username or password."),
                          testing_printserver::OkWithToken("tok-new")});
  const std::string doc = Document(300000);

  // Waiting: the IPP request hands the job over and ends, its context with it.
  {
    auto [requestCtx, endRequest] = kit::Context::Background().WithCancel();
    auto body = std::make_shared<RequestBody>(doc);
    auto d = submitter->NewPrintJobDetails(requestCtx, true, std::string(kPrinter), Params("21", address), body,
                                           static_cast<int64_t>(doc.size()));
    ASSERT_FALSE(d.err) << d.err.Text();
    auto r = submitter->Submit(d.value);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_FALSE(r.sent);
    EXPECT_EQ(r.jobID, "21");
    (void)body->Close();
    endRequest();
  }
  EXPECT_TRUE(Waiting("21"));
  EXPECT_FALSE(submitter->JobByID("21")->Context().Done());
  EXPECT_EQ(server.Jobs().size(), 0u);
  EXPECT_THAT(events.Texts(), ElementsAre("signin " + address + "|false"));

  // Credentials set, queued, resent: the server refuses them and the job waits again.
  submitter->SetCredentialsOnWaitingJobs("", "bob", "wrong");
  ASSERT_TRUE(server.WaitForJobs(1));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("signin") == 2 && Waiting("21"); }));
  EXPECT_EQ(events.Texts().back(), "signin " + address + "|true");

  // Signed in again: delivered.
  submitter->SetCredentialsOnWaitingJobs("", "bob", "pw");
  ASSERT_TRUE(server.WaitForJobs(2));
  // The answer's token is taken in after the send, while the job is being removed.
  ASSERT_TRUE(
      WaitUntil([&] { return events.Count("signedin") == 1 && submitter->JobCount() == 0 && spool.Files().empty(); }));
  EXPECT_THAT(events.Texts(),
              ElementsAre("signin " + address + "|false", "signin " + address + "|true",
                          "succeeded Office A|doc-21.pdf", "signedin " + address + "=tok-new zentrelAuthUsername=bob"));

  auto jobs = server.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  const char* passwords[] = {"wrong", "pw"};
  for (size_t i = 0; i < jobs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(jobs[i].formErr) << jobs[i].formErr.Text();
    EXPECT_EQ(jobs[i].printer, "Office A");
    auto* document = jobs[i].Document();
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->size, static_cast<int64_t>(doc.size()));
    EXPECT_EQ(document->sha256, testing_printserver::Sha256Hex(doc));
    ASSERT_NE(jobs[i].form.Find("username"), nullptr);
    EXPECT_EQ(jobs[i].form.Find("username")->value, "bob");
    ASSERT_NE(jobs[i].form.Find("password"), nullptr);
    EXPECT_EQ(jobs[i].form.Find("password")->value, passwords[i]);
  }
  auto cached = credentials.GetPrinterCredentials(address);
  ASSERT_FALSE(cached.err);
  EXPECT_EQ(cached.value.Username, "bob");
  EXPECT_EQ(cached.value.RememberedToken, "tok-new");
  EXPECT_TRUE(WaitUntil([&] { return logs.Count("asyncJobSubmitter: Job sent.") == 1; }));
}

// Credentials that arrive after the immediate send was refused but before
// Submit answers send the job; Submit must not take that for a job given up
// (an IPP failure answer would make the user print a duplicate).
TEST_F(SubmitterTest, CredentialsWhileTheRefusalSettlesDeliverOnceAndSubmitSucceeds) {
  Options o = MakeOptions();
  o.afterRefusedSend = [this](const std::string& id) {
    submitter->SetCredentialsOnWaitingJobs(id, "bob", "pw");
    EXPECT_TRUE(WaitUntil([&] { return submitter->StatusOf(id).kind == JobStatusKind::Delivered; }));
  };
  submitter = std::make_unique<Submitter>(o);
  modes.Store(std::string(kPrinter), "per-printer");
  credentials.SavePrinterCredentials(std::string(kAddress), "bob", "old", "");
  cloud->Script({Reply{"user and password required"}, Reply{}});

  auto r = SubmitDoc("31", Document(4000), 4000);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.jobID, "31");
  EXPECT_EQ(cloud->Calls().size(), 2u);
  // The resend marks the job delivered before it publishes the event.
  EXPECT_TRUE(WaitUntil([&] { return events.Count("succeeded") == 1; }));
  EXPECT_EQ(events.Count("failed"), 0u);
  EXPECT_EQ(submitter->StatusOf("31").kind, JobStatusKind::Delivered);
  ASSERT_TRUE(WaitUntil([&] { return submitter->JobCount() == 0 && spool.Files().empty(); }));
  // Nothing left to send again.
  submitter->SetCredentialsOnWaitingJobs("", "bob", "pw");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cloud->Calls().size(), 2u);
}

// Resends that fail at the server while credentials keep arriving: a failed
// job never reads as waiting, so none is queued again.
TEST_F(SubmitterTest, FailingResendsUnderCredentialStormsSendEachJobOnce) {
  modes.Store(std::string(kPrinter), "per-job");
  constexpr int kJobs = 8;
  for (int i = 0; i < kJobs; i++) ASSERT_FALSE(SubmitDoc(std::to_string(i), Document(1000, i), 1000).err);
  std::vector<Reply> replies(kJobs, Reply{"printer on fire"});
  cloud->Script(replies);
  std::atomic<bool> stop{false};
  std::jthread storm([&] {
    while (!stop) {
      submitter->SetCredentialsOnWaitingJobs("", "bob", "pw");
      std::this_thread::sleep_for(200us);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return events.Count("failed") == kJobs && submitter->JobCount() == 0; }));
  std::this_thread::sleep_for(20ms);
  stop = true;
  storm.join();
  auto calls = cloud->Calls();
  std::map<std::string, int> perJob;
  for (const auto& c : calls) perJob[c.params.ID]++;
  EXPECT_EQ(perJob.size(), size_t(kJobs));
  for (const auto& [id, n] : perJob) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(events.Count("failed"), size_t(kJobs));
  for (int i = 0; i < kJobs; i++) {
    auto st = submitter->StatusOf(std::to_string(i));
    EXPECT_EQ(st.kind, JobStatusKind::Failed);
    EXPECT_EQ(st.message, "printer on fire");
  }
}

TEST_F(SubmitterTest, CancelTakesOnlyAWaitingJobAndItIsNeverSent) {
  modes.Store(std::string(kPrinter), "per-job");
  ASSERT_FALSE(SubmitDoc("41", Document(3000), 3000).err);
  ASSERT_FALSE(SubmitDoc("42", Document(3000), 3000).err);
  EXPECT_EQ(submitter->StatusOf("41").kind, JobStatusKind::Waiting);
  EXPECT_EQ(spool.Files().size(), 2u);
  events.Clear();

  ASSERT_TRUE(submitter->CancelWaitingJob("41"));
  EXPECT_EQ(spool.Files().size(), 1u);
  EXPECT_FALSE(submitter->JobByID("41"));
  auto st = submitter->StatusOf("41");
  EXPECT_EQ(st.kind, JobStatusKind::Canceled);
  EXPECT_EQ(st.message, CanceledJobMessage);
  EXPECT_THAT(events.Texts(),
              ElementsAre("failed " + std::string(kAddress) + "|doc-41.pdf|" + std::string(CanceledJobMessage)));
  EXPECT_FALSE(submitter->CancelWaitingJob("41"));
  EXPECT_FALSE(submitter->CancelWaitingJob("404"));

  // Sign-in for every waiting job: only 42 goes, and while it is being sent it cannot be cancelled.
  cloud->Script({Reply{"", "", 0, true}});
  submitter->SetCredentialsOnWaitingJobs("", "bob", "pw");
  ASSERT_TRUE(WaitUntil([&] { return cloud->Holding() == 1; }));
  EXPECT_EQ(submitter->StatusOf("42").kind, JobStatusKind::Sending);
  EXPECT_FALSE(submitter->CancelWaitingJob("42"));
  cloud->Release();
  ASSERT_TRUE(WaitUntil([&] { return submitter->StatusOf("42").kind == JobStatusKind::Delivered; }));
  EXPECT_FALSE(submitter->CancelWaitingJob("42"));
  auto calls = cloud->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params.ID, "42");
  EXPECT_EQ(submitter->StatusOf("never").kind, JobStatusKind::Unknown);
}

TEST(LeftoverSpoolFiles, OnlyOursThatNoLiveProcessHolds) {
  TempFolder dir;
  auto make = [&](const std::string& name) {
    std::string path = dir.Path() + "/" + name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(fd, 0) << path;
    return fd;
  };
  ::close(make("zt-nimbra-print-client.abc123.tmp"));  // a run that ended
  ::close(make("zt-nimbra-print-client..tmp"));        // not a name the pattern makes
  ::close(make("other-program.abc.tmp"));
  ASSERT_EQ(::mkdir((dir.Path() + "/zt-nimbra-print-client.dir.tmp").c_str(), 0700), 0);
  // A live process of ours still holds this one: a child that inherited it.
  int held = make("zt-nimbra-print-client.live.tmp");
  pid_t child = 0;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  ::close(held);

  auto removed = RemoveLeftoverSpoolFiles(dir.Path());
  EXPECT_THAT(removed, ElementsAre(dir.Path() + "/zt-nimbra-print-client.abc123.tmp"));
  std::set<std::string> left;
  for (const auto& f : dir.Files()) left.insert(f);
  EXPECT_EQ(left, (std::set<std::string>{"zt-nimbra-print-client..tmp", "other-program.abc.tmp",
                                         "zt-nimbra-print-client.dir.tmp", "zt-nimbra-print-client.live.tmp"}));

  // Once the holder has ended, its file goes too.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_THAT(RemoveLeftoverSpoolFiles(dir.Path()), ElementsAre(dir.Path() + "/zt-nimbra-print-client.live.tmp"));
}

TEST(DefaultSubmitterTest, OneSubmitterForTheProcess) {
  std::vector<Submitter*> seen(8);
  {
    std::vector<std::jthread> tasks;
    for (auto& s : seen) tasks.emplace_back([&s] { s = &DefaultSubmitter(); });
  }
  for (auto* s : seen) EXPECT_EQ(s, &JobSubmitter());
  EXPECT_EQ(&asyncJobSubmitter(nullptr), &DefaultSubmitter());
}

}  // namespace
}  // namespace client::printsubmit

namespace client::printsubmit {
namespace {

// A job that waits for sign-in outlasts the submitter (a restart of the client
// service): the next one takes it back under the same ID from the record and
// spool file in the folder, asks for sign-in again and delivers the whole
// document once signed in; records that are not whole end the job as failed.
TEST_F(SubmitterTest, WaitingJobOutlastsARestartAndIsDeliveredAfterSignIn) {
  kit::Error started = StartLocalServer();
  ASSERT_FALSE(started) << started.Text();
  auto& server = *localServer;
  const std::string address = printerAddress;
  const std::string doc = Document(200000);
  auto keptOptions = [&] {
    Options o = MakeOptions();
    o.keptJobsFolder = spool.Path();
    return o;
  };

  submitter = std::make_unique<Submitter>(keptOptions());
  auto cut = std::make_unique<Submitter>(keptOptions());
  {
    // One job whose spool file is cut short and one whose record is damaged, both as a crash may leave them.
    auto d = cut->NewPrintJobDetails(kit::Context::Background(), true, std::string(kPrinter), Params("40", address),
                                     std::make_shared<RequestBody>(doc), static_cast<int64_t>(doc.size()));
    ASSERT_FALSE(d.err) << d.err.Text();
    ASSERT_FALSE(cut->Submit(d.value).err);
    std::string spoolFile = cut->JobByID("40")->SpoolPath();
    cut.reset();
    ASSERT_EQ(::truncate(spoolFile.c_str(), 1000), 0);
    std::ofstream(spool.Path() + "/job-41.json") << "{\"jobID\": \"41\", \"params\": {\"ID\": \"41\"";
  }
  {
    // Sent at once with the saved password, which the server refuses: the job waits, with that password on it.
    modes.Store(std::string(kPrinter), "per-printer");
    credentials.SavePrinterCredentials(address, "bob", "hunter2", "");
    server.QueueJobAnswers({testing_printserver::JsonMessage(401, "Invalid username or password.")});
    auto body = std::make_shared<RequestBody>(doc);
    auto d = submitter->NewPrintJobDetails(kit::Context::Background(), true, std::string(kPrinter),
                                           Params("42", address), body, static_cast<int64_t>(doc.size()));
    ASSERT_FALSE(d.err) << d.err.Text();
    d.value.labels = {{"ippJobID", "42"}, {"requestingUserName", "alice"}};
    auto r = submitter->Submit(d.value);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_FALSE(r.sent);
  }
  ASSERT_TRUE(Waiting("42"));
  ASSERT_EQ(server.Jobs().size(), 1u);
  submitter.reset();
  // The record never holds a secret.
  for (const auto& name : spool.Files()) {
    std::ifstream in(spool.Path() + "/" + name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, ::testing::Not(HasSubstr("hunter2"))) << name;
  }
  events.Clear();

  submitter = std::make_unique<Submitter>(keptOptions());
  submitter->ReloadKeptJobs();
  // No prompt before the sign-in page has its address.
  EXPECT_EQ(events.Count("signin"), 0u);
  submitter->AskForKeptJobs();
  ASSERT_TRUE(Waiting("42"));
  EXPECT_EQ(submitter->StatusOf("42").kind, JobStatusKind::Waiting);
  for (const char* lost : {"40", "41"}) {
    SCOPED_TRACE(lost);
    EXPECT_EQ(submitter->JobByID(lost), nullptr);
    EXPECT_EQ(submitter->StatusOf(lost).kind, JobStatusKind::Failed);
    EXPECT_EQ(submitter->StatusOf(lost).message, LostJobMessage);
  }
  std::map<std::string, std::map<std::string, std::string>> reloaded;
  for (const auto& r : submitter->ReloadedJobs()) reloaded[r.jobID] = r.labels;
  EXPECT_EQ(reloaded.size(), 3u);
  EXPECT_EQ(reloaded["42"]["requestingUserName"], "alice");
  EXPECT_EQ(events.Count("signin " + address + "|false"), 1u);
  EXPECT_EQ(events.Count("signin"), 1u);
  EXPECT_EQ(events.Count("failed"), 2u);
  EXPECT_EQ(events.Count("failed " + address + "|doc-40.pdf|" + std::string(LostJobMessage)), 1u);
  // Only the job taken back is left in the folder: its record and its spool file.
  EXPECT_EQ(spool.Files().size(), 2u);

  submitter->SetCredentialsOnWaitingJobs("", "bob", "pw");
  ASSERT_TRUE(server.WaitForJobs(2));
  ASSERT_TRUE(WaitUntil([&] { return submitter->JobCount() == 0 && spool.Files().empty(); }));
  auto jobs = server.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  ASSERT_NE(jobs[1].Document(), nullptr);
  EXPECT_EQ(jobs[1].Document()->sha256, testing_printserver::Sha256Hex(doc));
  ASSERT_NE(jobs[1].form.Find("password"), nullptr);
  EXPECT_EQ(jobs[1].form.Find("password")->value, "pw");
  EXPECT_EQ(submitter->StatusOf("42").kind, JobStatusKind::Delivered);

  // A job delivered is not taken back again.
  submitter = std::make_unique<Submitter>(keptOptions());
  submitter->ReloadKeptJobs();
  EXPECT_TRUE(submitter->ReloadedJobs().empty());
}

// The last IPP job id outlasts the run in the same folder; nothing kept reads as 0.
// Each end is in the journal the moment it is known, before the rest of the
// job's handling, and a later run takes it from there: a job declined just
// before the service was killed, its record still saying it waits, asks for no
// sign-in again, and every end not printed is told to the spooler.
TEST_F(SubmitterTest, EveryEndIsRecordedTheMomentItIsKnown) {
  kit::Error started = StartLocalServer();
  ASSERT_FALSE(started) << started.Text();
  auto& server = *localServer;
  const std::string doc = Document(300000);
  TempFolder data;
  const std::string journalPath = data.Path() + "/delivered-jobs";
  std::mutex toldMu;
  std::set<std::string> told;
  auto options = [&](std::shared_ptr<ipp::JobEndJournal> journal) {
    Options o = MakeOptions();
    o.keptJobsFolder = spool.Path();
    o.ends = std::move(journal);
    o.spoolerJobs = []() -> kit::Result<SpoolerJobs> { return SpoolerJobs{}; };
    o.endSpoolerJobs = [&](const std::set<std::string>& uuids) -> kit::Result<std::vector<std::string>> {
      std::lock_guard lock(toldMu);
      told.insert(uuids.begin(), uuids.end());
      return std::vector<std::string>(uuids.begin(), uuids.end());
    };
    return o;
  };
  auto wasTold = [&](const std::string& id) {
    return WaitUntil([&] {
      std::lock_guard lock(toldMu);
      return told.contains("urn:uuid:job-" + id);
    });
  };
  auto journal = ipp::JobEndJournal::Open({journalPath}).value;
  submitter = std::make_unique<Submitter>(options(journal));
  auto submit = [&](const std::string& id) {
    auto d = submitter->NewPrintJobDetails(kit::Context::Background(), true, std::string(kPrinter),
                                           Params(id, printerAddress), std::make_shared<RequestBody>(doc),
                                           static_cast<int64_t>(doc.size()));
    ASSERT_FALSE(d.err) << d.err.Text();
    d.value.labels = {{"ippJobID", id}, {"jobUUID", "urn:uuid:job-" + id}};
    auto r = submitter->Submit(d.value);
    ASSERT_FALSE(r.err) << r.err.Text();
  };
  auto endOf = [&](int32_t id) { return journal->EndOfID(id); };

  // Handed over whole and refused for want of sign-in: it waits again.
  modes.Store(std::string(kPrinter), "per-printer");
  credentials.SavePrinterCredentials(printerAddress, "bob", "stale", "");
  server.QueueJobAnswers({testing_printserver::JsonMessage(401, "Invalid username or password.")});
  submit("64");
  ASSERT_TRUE(Waiting("64"));
  ASSERT_TRUE(endOf(64));
  EXPECT_EQ(endOf(64)->end, ipp::RecordedEnd::Reopened);
  // Refused outright: the answer to the spooler's own request carries that end.
  server.QueueJobAnswers({testing_printserver::JsonMessage(500, "printer on fire")});
  {
    auto d = submitter->NewPrintJobDetails(kit::Context::Background(), true, std::string(kPrinter),
                                           Params("65", printerAddress), std::make_shared<RequestBody>(doc),
                                           static_cast<int64_t>(doc.size()));
    ASSERT_FALSE(d.err) << d.err.Text();
    d.value.labels = {{"ippJobID", "65"}, {"jobUUID", "urn:uuid:job-65"}};
    EXPECT_TRUE(submitter->Submit(d.value).err);
  }
  ASSERT_TRUE(endOf(65));
  EXPECT_EQ(endOf(65)->end, ipp::RecordedEnd::Aborted);

  modes.Store(std::string(kPrinter), "per-job");
  for (const char* id : {"60", "61", "62", "63"}) {
    submit(id);
    ASSERT_TRUE(Waiting(id)) << id;
    EXPECT_FALSE(endOf(std::stoi(id))) << id;
  }
  ASSERT_TRUE(submitter->CancelWaitingJob("60"));
  EXPECT_EQ(endOf(60)->end, ipp::RecordedEnd::Canceled);
  EXPECT_TRUE(wasTold("60"));
  ASSERT_TRUE(submitter->FailWaitingJob("61", "The sign-in window could not be shown"));
  EXPECT_EQ(endOf(61)->end, ipp::RecordedEnd::Aborted);
  EXPECT_TRUE(wasTold("61"));

  // Sent after sign-in: the hand-over line comes before the delivery's.
  submitter->SetCredentialsOnWaitingJobs("62", "bob", "pw");
  ASSERT_TRUE(server.WaitForJobs(2));
  ASSERT_TRUE(WaitUntil([&] { return endOf(62) && endOf(62)->end == ipp::RecordedEnd::Delivered; }));
  ASSERT_FALSE(journal->Flush());
  std::ifstream in(journalPath);
  std::vector<std::string> lines62;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("62 ")) lines62.push_back(line.substr(line.rfind(' ') + 1));
  ASSERT_EQ(lines62.size(), 2u);
  EXPECT_EQ(lines62[0], "handed");
  {
    std::lock_guard lock(toldMu);
    EXPECT_FALSE(told.contains("urn:uuid:job-62"));
    EXPECT_FALSE(told.contains("urn:uuid:job-65"));
  }

  // Declined, and the service killed before anything else: the record still says it waits.
  ASSERT_FALSE(journal->Record(63, "urn:uuid:job-63", ipp::RecordedEnd::Canceled));
  submitter.reset();
  journal.reset();
  events.Clear();
  {
    std::lock_guard lock(toldMu);
    told.clear();
  }

  journal = ipp::JobEndJournal::Open({journalPath}).value;
  submitter = std::make_unique<Submitter>(options(journal));
  submitter->ReloadKeptJobs();
  submitter->AskForKeptJobs();
  EXPECT_EQ(submitter->JobByID("63"), nullptr);
  EXPECT_EQ(submitter->StatusOf("63").kind, JobStatusKind::Canceled);
  // Only the job refused for want of sign-in asks again.
  EXPECT_TRUE(Waiting("64"));
  EXPECT_EQ(events.Count("signin"), 1u);
  EXPECT_EQ(events.Count("failed"), 0u);
  submitter->EndEarlierRunsJobsInSpooler();
  for (const char* id : {"60", "61", "63"}) EXPECT_TRUE(wasTold(id)) << id;
  {
    std::lock_guard lock(toldMu);
    EXPECT_FALSE(told.contains("urn:uuid:job-64"));
    EXPECT_FALSE(told.contains("urn:uuid:job-62"));
  }
  ASSERT_TRUE(submitter->CancelWaitingJob("64"));
  EXPECT_TRUE(WaitUntil([&] { return spool.Files().empty(); })) << ::testing::PrintToString(spool.Files());
  // Its tasks tell the spooler through this test's own variables.
  submitter.reset();
}

TEST(KeptJobs, LastJobIDIsKept) {
  TempFolder dir;
  EXPECT_EQ(LoadLastJobID(dir.Path()), 0);
  ASSERT_FALSE(SaveLastJobID(dir.Path(), 6));
  EXPECT_EQ(LoadLastJobID(dir.Path()), 6);
  ASSERT_FALSE(SaveLastJobID(dir.Path(), 2147483647));
  EXPECT_EQ(LoadLastJobID(dir.Path()), 2147483647);
  std::ofstream(dir.Path() + "/last-ipp-job-id") << "junk";
  EXPECT_EQ(LoadLastJobID(dir.Path()), 0);
}

// A FIFO, device or link where a kept file belongs is refused at once: the
// start neither waits on it nor reads it without end.
TEST(KeptJobs, WhatIsNotARegularFileIsRefused) {
  TempFolder dir;
  ASSERT_EQ(::mkfifo((dir.Path() + "/last-ipp-job-id").c_str(), 0600), 0);
  EXPECT_EQ(LoadLastJobID(dir.Path()), 0);
  ASSERT_EQ(::mkfifo((dir.Path() + "/job-5.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.Path() + "/job-6.json");
  auto loaded = LoadKeptJobs(dir.Path());
  ASSERT_EQ(loaded.size(), 2u);
  for (const auto& l : loaded) {
    EXPECT_TRUE(l.err) << l.recordPath;
    EXPECT_TRUE(l.job.jobID == "5" || l.job.jobID == "6") << l.job.jobID;
  }
}

// After a restart a kept job stands in one of the print spooler's places: the
// spooler has it queued to send again, or it is still with its port (either
// way the job asks for sign-in, and a copy the spooler sends again answers as
// the kept job), it was cancelled there (it ends cancelled, without a
// prompt), or it ended there (the kept copy is the only one and prints after
// sign-in). A copy never asks for sign-in a second time and the document
// reaches the server once.
TEST_F(SubmitterTest, KeptJobsFollowWhereTheSpoolerHoldsThem) {
  kit::Error started = StartLocalServer();
  ASSERT_FALSE(started) << started.Text();
  auto& server = *localServer;
  const std::string address = printerAddress;
  const std::string uuid = "urn:uuid:6a1b4c2e-0000-4000-8000-00000000002a";

  struct Case {
    const char* name;
    std::optional<SpoolerJobState> state;  // none: the spooler does not know the job
    bool prompts;
    bool copyArrives;   // the spooler sends the job again after the reload
    JobStatusKind end;  // of the kept job, once signed in where it asks
    size_t delivered;
  };
  const Case cases[] = {
      {"queued to send again", SpoolerJobState::Pending, true, true, JobStatusKind::Delivered, 1},
      {"with its port", SpoolerJobState::Processing, true, true, JobStatusKind::Delivered, 1},
      {"cancelled there", SpoolerJobState::Canceled, false, false, JobStatusKind::Canceled, 0},
      {"ended there", SpoolerJobState::Ended, true, false, JobStatusKind::Delivered, 2},
      {"unknown there", std::nullopt, true, false, JobStatusKind::Delivered, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(100 + n++);
    const std::string doc = Document(150000, n);
    // The submitter's own threads ask the spooler too.
    std::mutex spoolerMu;
    std::optional<SpoolerJobState> spoolerState = c.state, laterState;
    auto setSpooler = [&](std::optional<SpoolerJobState>& which, std::optional<SpoolerJobState> to) {
      std::lock_guard lock(spoolerMu);
      which = to;
    };
    auto opts = [&] {
      Options o = MakeOptions();
      o.keptJobsFolder = spool.Path();
      o.spoolerJobs = [&]() -> kit::Result<SpoolerJobs> {
        std::lock_guard lock(spoolerMu);
        SpoolerJobs jobs;
        if (spoolerState) jobs[uuid] = *spoolerState;
        if (laterState) jobs["urn:uuid:6a1b4c2e-0000-4000-8000-0000000000ff"] = *laterState;
        return jobs;
      };
      return o;
    };
    auto arrive = [&](const std::string& ippID, std::string jobUUID = "") {
      return FromSpooler(ippID, address, doc, jobUUID.empty() ? uuid : jobUUID, "report");
    };
    const size_t before = server.Jobs().size();
    submitter = std::make_unique<Submitter>(opts());
    ASSERT_FALSE(arrive(id).err);
    submitter.reset();
    events.Clear();

    submitter = std::make_unique<Submitter>(opts());
    submitter->ReloadKeptJobs();
    submitter->AskForKeptJobs();
    EXPECT_EQ(events.Count("signin"), c.prompts ? 1u : 0u);
    std::string waitingID = c.prompts ? id : "";
    if (c.copyArrives) {
      setSpooler(spoolerState, SpoolerJobState::Processing);
      auto r = arrive(std::to_string(200 + n));
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_FALSE(r.sent);
      EXPECT_EQ(r.jobID, id) << "the copy is the kept job";
      EXPECT_EQ(events.Count("signin"), 1u) << "one prompt for the job, whichever copy asks";
      waitingID = r.jobID;
    }
    if (c.end == JobStatusKind::Canceled) {
      EXPECT_EQ(submitter->StatusOf(id).kind, JobStatusKind::Canceled);
    } else {
      ASSERT_TRUE(Waiting(waitingID));
      submitter->SetCredentialsOnWaitingJobs("", "bob", "pw");
      ASSERT_TRUE(WaitUntil([&] { return submitter->StatusOf(waitingID).kind == c.end; }));
      if (c.copyArrives) {
        // Sent again once more after it was delivered: it answers delivered and goes nowhere.
        auto again = arrive(std::to_string(300 + n));
        EXPECT_EQ(again.jobID, id);
      }
      if (c.state == SpoolerJobState::Ended) {
        // Delivered while the spooler has a copy queued: the record stays, without
        // the document, so that a later run knows the copy too, until the copy comes.
        const std::string later = std::to_string(400 + n);
        const std::string laterUUID = "urn:uuid:6a1b4c2e-0000-4000-8000-0000000000ff";
        setSpooler(spoolerState, std::nullopt);
        ASSERT_FALSE(arrive(later, laterUUID).err);
        setSpooler(laterState, SpoolerJobState::Pending);
        submitter->SetCredentialsOnWaitingJobs("", "bob", "pw");
        ASSERT_TRUE(WaitUntil([&] { return submitter->StatusOf(later).kind == JobStatusKind::Delivered; }));
        ASSERT_TRUE(WaitUntil([&] { return spool.Files().size() == 1; }));
        submitter.reset();
        submitter = std::make_unique<Submitter>(opts());
        submitter->ReloadKeptJobs();
        submitter->AskForKeptJobs();
        EXPECT_EQ(events.Count("signin"), 2u) << "none for a job that was delivered";
        setSpooler(laterState, SpoolerJobState::Processing);
        auto copy = arrive(std::to_string(500 + n), laterUUID);
        EXPECT_EQ(copy.jobID, later);
        EXPECT_EQ(submitter->StatusOf(later).kind, JobStatusKind::Delivered);
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return submitter->JobCount() == 0 && spool.Files().empty(); }))
        << ::testing::PrintToString(spool.Files());
    EXPECT_EQ(server.Jobs().size() - before, c.delivered);
    if (c.delivered) {
      EXPECT_EQ(server.Jobs().back().Document()->sha256, testing_printserver::Sha256Hex(doc));
    }
    submitter.reset();
  }
}

// The start asks the scheduler once for the kept jobs, within a limit: one
// that answers is followed, and one that trickles its answer or never answers
// leaves each kept job asking for sign-in once the limit has passed.
TEST_F(SubmitterTest, KeptJobsGoOnWhenTheSchedulerIsSlow) {
  kit::Error started = StartLocalServer();
  ASSERT_FALSE(started) << started.Text();
  const std::string uuid = "urn:uuid:6a1b4c2e-0000-4000-8000-00000000002c";
  constexpr std::string_view kUnknown =
      "Cannot learn which kept print jobs the print system holds; each of them asks for sign-in";
  using Pace = FakeScheduler::Pace;
  struct Case {
    const char* name;
    Pace pace;
    bool prompts;  // else it ends cancelled, as the scheduler holds it
  } cases[] = {
      {"answered: cancelled there", Pace::Whole, false},
      {"trickled", Pace::Trickle, true},
      {"never answered", Pace::Silent, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(600 + n++);
    FakeScheduler scheduler(c.pace, uuid, IPP_JSTATE_CANCELED, 100ms);
    SchedulerAt at(scheduler.Port());
    auto opts = [&] {
      Options o = MakeOptions();
      o.keptJobsFolder = spool.Path();
      o.spoolerJobs = [] { return LocalSpoolerJobs(1s); };
      return o;
    };
    submitter = std::make_unique<Submitter>(opts());
    ASSERT_FALSE(FromSpooler(id, printerAddress, Document(1000, n), uuid).err);
    ASSERT_TRUE(Waiting(id));
    submitter.reset();
    events.Clear();
    const size_t warned = logs.Count(kUnknown);

    submitter = std::make_unique<Submitter>(opts());
    auto start = std::chrono::steady_clock::now();
    submitter->ReloadKeptJobs();
    submitter->AskForKeptJobs();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "an answer trickled whole takes minutes";
    EXPECT_EQ(events.Count("signin"), c.prompts ? 1u : 0u);
    EXPECT_EQ(logs.Count(kUnknown) - warned, c.prompts ? 1u : 0u);
    if (c.prompts) {
      ASSERT_TRUE(Waiting(id));
      EXPECT_TRUE(submitter->CancelWaitingJob(id));
    } else {
      EXPECT_EQ(submitter->StatusOf(id).kind, JobStatusKind::Canceled);
      EXPECT_EQ(scheduler.Requests(), 2) << "one question of two Get-Jobs, whichever job it settles";
    }
    ASSERT_TRUE(WaitUntil([&] { return submitter->JobCount() == 0 && spool.Files().empty(); }))
        << ::testing::PrintToString(spool.Files());
    submitter.reset();
  }
}

// A kept job says on disk that its send after sign-in has started before the
// first byte goes out, so that a run after a crash in the send never sends it
// again: it ends as not printed, and a copy the spooler sends again answers
// as that job. Its record goes once the spooler no longer holds a copy to send.
TEST_F(SubmitterTest, AKeptJobWhoseSendStartedIsNeverSentAgain) {
  kit::Error started = StartLocalServer();
  ASSERT_FALSE(started) << started.Text();
  auto& server = *localServer;
  const std::string address = printerAddress;
  const std::string uuid = "urn:uuid:6a1b4c2e-0000-4000-8000-00000000002b";
  const std::string doc = Document(120000, 3);
  std::atomic<SpoolerJobState> spoolerState = SpoolerJobState::Pending;  // read on the submitter's threads too

  // The stage its record has when the send reaches the server.
  class stageReadingSender final : public printJobSender {
   public:
    explicit stageReadingSender(std::string folder) : folder_(std::move(folder)) {}
    kit::Result<JobResponse> send(Submitter& s, const PrintJobPtr& job) override {
      for (const auto& l : LoadKeptJobs(folder_))
        if (l.job.jobID == job->ID()) stage = l.job.stage;
      return jobSender().send(s, job);
    }
    std::string stage;

   private:
    std::string folder_;
  };
  auto sender = std::make_shared<stageReadingSender>(spool.Path());
  auto opts = [&] {
    Options o = MakeOptions();
    o.keptJobsFolder = spool.Path();
    o.spoolerJobs = [&]() -> kit::Result<SpoolerJobs> { return SpoolerJobs{{uuid, spoolerState.load()}}; };
    return o;
  };
  auto arrive = [&](const std::string& ippID) { return FromSpooler(ippID, address, doc, uuid); };

  submitter = std::make_unique<Submitter>(opts(), sender);
  ASSERT_FALSE(arrive("7").err);
  // The send is refused: the record says it waits again.
  server.QueueJobAnswers({testing_printserver::JsonMessage(401, "Invalid username or password.")});
  submitter->SetCredentialsOnWaitingJobs("", "bob", "wrong");
  ASSERT_TRUE(WaitUntil([&] { return events.Count("signin") == 2; }));
  EXPECT_EQ(sender->stage, KeptSending);
  ASSERT_TRUE(WaitUntil([&] {
    auto l = LoadKeptJobs(spool.Path());
    return l.size() == 1 && l[0].job.stage == KeptWaiting;
  }));
  // A crash in the next send leaves the record as the send wrote it.
  std::vector<LoadedJob> left = LoadKeptJobs(spool.Path());
  ASSERT_EQ(left.size(), 1u);
  KeptJob sending = left[0].job;
  submitter.reset();
  sending.stage = KeptSending;
  ASSERT_FALSE(SaveKeptJob(spool.Path(), sending));
  events.Clear();
  const size_t sent = server.Jobs().size();

  submitter = std::make_unique<Submitter>(opts());
  submitter->ReloadKeptJobs();
  submitter->AskForKeptJobs();
  EXPECT_EQ(events.Count("signin"), 0u);
  EXPECT_EQ(submitter->StatusOf("7").kind, JobStatusKind::Failed);
  EXPECT_EQ(submitter->StatusOf("7").message, InterruptedJobMessage);
  EXPECT_EQ(events.Count("failed"), 1u);
  // The spooler's copy answers as the job, and the record goes with that answer.
  auto copy = arrive("8");
  EXPECT_EQ(copy.jobID, "7");
  EXPECT_EQ(events.Count("signin"), 0u);
  submitter.reset();
  submitter = std::make_unique<Submitter>(opts());
  submitter->ReloadKeptJobs();
  // Its copy was answered: nothing of the job is left on disk.
  spoolerState = SpoolerJobState::Ended;
  submitter->AskForKeptJobs();
  EXPECT_THAT(spool.Files(), IsEmpty());
  EXPECT_EQ(server.Jobs().size(), sent);
  EXPECT_EQ(events.Count("signin"), 0u);
}

}  // namespace
}  // namespace client::printsubmit
