#include "client/auth/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/auth/repo/credentials.hpp"
#include "kit/httpserver/url.hpp"
#include "testing/fakeucs/clientoptions.hpp"
#include "testing/fakeucs/fakeucs.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace client::auth {
namespace {

using testing_fakeucs::Answer;
using testing_fakeucs::FakeUCS;
using testing_fakeucs::TestToken;
using testing_fakeucs::TextAnswer;

constexpr const char* kPage = "http://127.0.0.1:9166/app";
constexpr const char* kPrinter = "https://print.example:9164/printers/Office";

usercontextservice::Options FastOptions(const FakeUCS& fake, kit::Duration budget = std::chrono::seconds(5)) {
  return testing_fakeucs::FastClientOptions(fake, budget);
}

// The page address the fake was asked to open.
std::string OpenedURL(const testing_fakeucs::Request& r) {
  auto q = kit::httpserver::ParseQuery(r.rawQuery);
  return q.value.Get("url");
}

template <class Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class JobAuthenticatorTest : public ::testing::Test {
 protected:
  JobAuthenticatorTest()
      : ucs_(std::make_shared<usercontextservice::DefaultUserContextService>(FastOptions(fake_))), auth_(ucs_, [this] {
          pageCalls_++;
          return std::string(kPage);
        }) {}

  FakeUCS fake_;
  std::shared_ptr<usercontextservice::DefaultUserContextService> ucs_;
  int pageCalls_ = 0;
  JobAuthenticator auth_;
};

TEST_F(JobAuthenticatorTest, FailedAuthenticationOpensTheSignInPage) {
  struct Case {
    bool previousFailed;
    std::string want;
  };
  const Case cases[] = {{false, kPage}, {true, std::string(kPage) + "?error=invalid-credentials"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    testing_logcapture::LogCapture logs;
    fake_.ClearRequests();
    auth_.Handle(AuthenticationFailedEvent{kPrinter, c.previousFailed});
    auto reqs = fake_.RequestsTo("GET", "/open-authprompt");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(OpenedURL(reqs[0]), c.want);
    EXPECT_EQ(logs.Find("Auth: authentication failed")->Field("printerName"), kPrinter);
    EXPECT_EQ(logs.Count("credentials from previous attempt failed, prompting for new ones"),
              c.previousFailed ? 1u : 0u);
    EXPECT_FALSE(logs.Find("Auth: failed to open authentication dialog"));
  }
  EXPECT_EQ(pageCalls_, 2) << "the page address is asked for every prompt";
}

TEST_F(JobAuthenticatorTest, SecondPromptWhileTheDialogIsOpenIsLogged) {
  testing_logcapture::LogCapture logs;
  fake_.Script("GET", "/open-authprompt", Answer{200, "", ""});
  fake_.Script("GET", "/open-authprompt", TextAnswer(409, "the dialog window is already open"));
  auth_.Handle(AuthenticationFailedEvent{kPrinter, false});
  auth_.Handle(AuthenticationFailedEvent{kPrinter, false});
  EXPECT_EQ(fake_.RequestsTo("GET", "/open-authprompt").size(), 2u);
  ASSERT_EQ(logs.Count("Auth: failed to open authentication dialog"), 1u);
  auto line = logs.Find("Auth: failed to open authentication dialog");
  EXPECT_EQ(line->level, kit::log::ErrorLevel);
  EXPECT_NE(line->error.find("status code=409"), std::string::npos) << line->error;
}

TEST_F(JobAuthenticatorTest, SucceededAuthenticationSavesEveryToken) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> tokens;
  };
  const Case cases[] = {
      {"user name only", {{"zentrelAuthUsername", "ann"}}},
      {"user name and remembered token", {{"zentrelAuthUsername", "ann"}, {kPrinter, "remembered-1"}}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_logcapture::LogCapture logs;
    fake_.ClearRequests();
    auth_.Handle(event::AuthenticationSucceeded{c.tokens});
    EXPECT_EQ(fake_.RequestsTo("POST", "/token").size(), c.tokens.size());
    for (const auto& [k, v] : c.tokens) EXPECT_EQ(fake_.Tokens().at(k), v);
    auto line = logs.Find("Auth: authentication tokens were saved successfully");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Field("count"), std::to_string(c.tokens.size()));
  }
}

TEST_F(JobAuthenticatorTest, StopsAtTheFirstFailedSave) {
  testing_logcapture::LogCapture logs;
  fake_.Script("POST", "/token", TextAnswer(500, "failed to save token. error: disk full"));
  auth_.Handle(event::AuthenticationSucceeded{{{"zentrelAuthUsername", "ann"}, {kPrinter, "remembered-1"}}});
  EXPECT_EQ(fake_.RequestsTo("POST", "/token").size(), 1u) << "the other entry stays unsaved";
  EXPECT_TRUE(fake_.Tokens().empty());
  ASSERT_EQ(logs.Count("Auth: failed to save the authentication token"), 1u);
  EXPECT_EQ(logs.Find("Auth: failed to save the authentication token")->error,
            "failed to save tokens: server returned unexpected status 500 with response: failed to save token. error: "
            "disk full\n");
  EXPECT_FALSE(logs.Find("Auth: authentication tokens were saved successfully"));
}

TEST_F(JobAuthenticatorTest, OtherValuesAreIgnored) {
  testing_logcapture::LogCapture logs;
  auth_.Handle(std::any());
  auth_.Handle(event::PrintJobSucceeded{"Office", "doc.pdf"});
  auth_.Handle(std::string("text"));
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(JobAuthenticatorTest, LoopReadsTheQueueRegisteredOnTheBus) {
  event::Bus bus;
  auto queue = event::NewQueue();
  auth_.Start(queue, [&bus](event::QueuePtr q) { bus.RegisterListener(std::move(q)); });
  bus.Publish(AuthenticationFailedEvent{kPrinter, true});
  bus.Publish(event::PrintJobFailed{kPrinter, "doc.pdf", "boom"});
  bus.Publish(event::AuthenticationSucceeded{{{"zentrelAuthUsername", "ann"}}});
  ASSERT_TRUE(Eventually([&] { return fake_.Tokens().count("zentrelAuthUsername") == 1; }));
  auto opened = fake_.RequestsTo("GET", "/open-authprompt");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(OpenedURL(opened[0]), std::string(kPage) + "?error=invalid-credentials");
}

TEST_F(JobAuthenticatorTest, SavedCredentialsByID) {
  fake_.SetToken(kPrinter, "remembered-1");
  fake_.SetToken("https://print.example:9164/printers/Empty", "");
  struct Case {
    std::string key;
    std::string want;
    std::string wantErr;
  };
  const Case cases[] = {
      {kPrinter, "remembered-1", ""},
      {"https://print.example:9164/printers/Empty", "", ""},
      {"https://print.example:9164/printers/Other", "",
       "token for id 'https://print.example:9164/printers/Other' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = auth_.SavedCredentialsByID(c.key);
    EXPECT_EQ(got.err.Text(), c.wantErr);
    EXPECT_EQ(got.value, c.want);
  }
  // An unreachable service reads as not found too.
  fake_.Down();
  JobAuthenticator gone(std::make_shared<usercontextservice::DefaultUserContextService>(
                            FastOptions(fake_, std::chrono::milliseconds(30))),
                        [] { return std::string(kPage); });
  EXPECT_EQ(gone.SavedCredentialsByID(kPrinter).err.Text(), std::string("token for id '") + kPrinter + "' not found");
}

TEST(ProcessWideAuthTest, InitialiseCustomWiresTheDefaultBus) {
  EXPECT_TRUE(SavedCredentialsByID(kPrinter).err) << "nothing is set up yet";
  FakeUCS fake;
  fake.SetToken(kPrinter, "remembered-1");
  InitialiseCustom(std::make_shared<usercontextservice::DefaultUserContextService>(FastOptions(fake)),
                   event::NewQueue(), [] { return std::string(kPage); });
  EXPECT_EQ(SavedCredentialsByID(kPrinter).value, "remembered-1");
  event::Publish(AuthenticationFailedEvent{kPrinter, false});
  ASSERT_TRUE(Eventually([&] { return fake.RequestsTo("GET", "/open-authprompt").size() == 1; }));
  EXPECT_EQ(OpenedURL(fake.RequestsTo("GET", "/open-authprompt")[0]), kPage);
}

// Every log line of the sign-in paths, the calls they make (successful,
// refused and unreachable) and starting and stopping the service: none holds
// the master token, a remembered token or a password.
TEST(LogSafetyTest, NoSecretInAnyLogLine) {
  const std::string remembered = "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VybmFtZSI6ImFubiIsImV4cCI6MTcwMDAwMDAwMH0.c2VjcmV0LXNpZw";
  const std::string password = "pa55-w0rd-secret";
  testing_logcapture::LogCapture logs;
  {
    FakeUCS fake;
    auto ucs = std::make_shared<usercontextservice::DefaultUserContextService>(FastOptions(fake));
    JobAuthenticator auth(ucs, [] { return std::string(kPage); });

    ASSERT_FALSE(ucs->Start().err);
    auth.Handle(AuthenticationFailedEvent{kPrinter, true});
    auth.Handle(event::AuthenticationSucceeded{{{"zentrelAuthUsername", "ann"}, {kPrinter, remembered}}});
    auto saved = auth.SavedCredentialsByID(kPrinter);
    ASSERT_EQ(saved.value, remembered);
    auto parsed = ParseRememberedPrintToken(saved.value);
    ASSERT_FALSE(parsed.err) << parsed.err.Text();
    repo::CredentialsCache cache;
    cache.SavePrinterCredentials(kPrinter, parsed.value.Username, "", saved.value);
    cache.SavePrinterCredentials("https://print.example:9164/printers/B", "ann", password, "");
    EXPECT_FALSE(cache.GetPrinterCredentials(kPrinter).err);

    // Refused and failing answers.
    fake.Script("POST", "/token", TextAnswer(500, "failed to save token"));
    auth.Handle(event::AuthenticationSucceeded{{{kPrinter, remembered}}});
    fake.Script("GET", "/token", TextAnswer(500, "boom"));
    EXPECT_TRUE(auth.SavedCredentialsByID(kPrinter).err);
    EXPECT_FALSE(ucs->Notify("Sign-in", "ann signed in"));
    EXPECT_EQ(ucs->RunCommand("zt-printer-updater.exe", {"exists", "-name", "Office"}, 5).value, 0);
    ASSERT_FALSE(ucs->Stop());

    // The service gone: every call retries and fails.
    auto goneUCS = std::make_shared<usercontextservice::DefaultUserContextService>(
        FastOptions(fake, std::chrono::milliseconds(30)));
    JobAuthenticator gone(goneUCS, [] { return std::string(kPage); });
    gone.Handle(AuthenticationFailedEvent{kPrinter, false});
    gone.Handle(event::AuthenticationSucceeded{{{kPrinter, remembered}}});
    EXPECT_TRUE(gone.SavedCredentialsByID(kPrinter).err);
    EXPECT_TRUE(goneUCS->Stop());
  }
  std::string all = logs.AllText();
  for (const auto& line : logs.LegacyLines()) all += line + "\n";
  ASSERT_FALSE(all.empty());
  EXPECT_NE(all.find("Auth: authentication tokens were saved successfully"), std::string::npos);
  EXPECT_NE(all.find("request failed"), std::string::npos) << "the retry lines are part of the check";
  EXPECT_EQ(all.find(std::string(TestToken)), std::string::npos);
  EXPECT_EQ(all.find("Bearer"), std::string::npos);
  EXPECT_EQ(all.find(remembered), std::string::npos);
  EXPECT_EQ(all.find("c2VjcmV0LXNpZw"), std::string::npos);
  EXPECT_EQ(all.find(password), std::string::npos);
}

}  // namespace
}  // namespace client::auth

namespace client::auth {
namespace {

// The dialogs as the user context service runs them (409 while one is open),
// watched by a started loop that asks every few milliseconds.
class DialogWatchTest : public ::testing::Test {
 protected:
  DialogWatchTest() { StartLoop(std::chrono::milliseconds(20)); }
  // A new loop that asks how the dialog stands every poll.
  void StartLoop(kit::Duration poll) {
    auth_ = nullptr;
    AuthenticatorOptions o;
    o.dialogPoll = poll;
    o.restartInterval = std::chrono::milliseconds(100);
    o.publish = [this](std::any e) {
      std::lock_guard lock(mu_);
      if (auto* d = std::any_cast<event::SignInDeclined>(&e)) declined_.push_back(d->JobIDs);
      if (auto* u = std::any_cast<event::SignInUnavailable>(&e)) unavailable_.push_back(u->JobIDs);
    };
    auth_ = std::make_unique<JobAuthenticator>(
        ucs_, [] { return std::string(kPage); }, o);
    auth_->Start(event::NewQueue(), nullptr);
  }
  std::vector<std::vector<std::string>> Declined() {
    std::lock_guard lock(mu_);
    return declined_;
  }
  std::vector<std::vector<std::string>> Unavailable() {
    std::lock_guard lock(mu_);
    return unavailable_;
  }
  void JobWaits(const std::string& id) { auth_->Handle(AuthenticationFailedEvent{kPrinter, false, id}); }

  FakeUCS fake_{testing_fakeucs::Options{.dialogs = true}};
  std::shared_ptr<usercontextservice::DefaultUserContextService> ucs_ =
      std::make_shared<usercontextservice::DefaultUserContextService>(FastOptions(fake_));
  testing_logcapture::LogCapture logs_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> declined_;
  std::vector<std::vector<std::string>> unavailable_;
  std::unique_ptr<JobAuthenticator> auth_;
};

TEST_F(DialogWatchTest, ADeclinedDialogCancelsTheJobsThatWaitedForItAndTheNextJobOpensANewOne) {
  JobWaits("1");
  JobWaits("2");  // the dialog is open already: this job waits for the same one
  EXPECT_EQ(fake_.DialogsOpened(), 1);
  ASSERT_TRUE(fake_.EndDialog("declined"));
  ASSERT_TRUE(Eventually([&] { return Declined().size() == 1; }));
  EXPECT_EQ(Declined()[0], (std::vector<std::string>{"1", "2"}));

  JobWaits("3");
  EXPECT_EQ(fake_.DialogsOpened(), 2);
  EXPECT_TRUE(fake_.DialogOpen());
  // Declined and the next job arrives before the watch looks: the old dialog's
  // jobs are settled first, and the new job waits for a dialog of its own.
  StartLoop(std::chrono::hours(1));
  JobWaits("4");  // joins dialog 2
  ASSERT_TRUE(fake_.EndDialog("declined"));
  JobWaits("5");
  ASSERT_TRUE(Eventually([&] { return Declined().size() == 2; }));
  EXPECT_EQ(Declined()[1], (std::vector<std::string>{"4"}));
  EXPECT_EQ(fake_.DialogsOpened(), 3);
  EXPECT_TRUE(fake_.DialogOpen());
}

// A dialog that cannot be shown ends its jobs not printed (a dialog closed on
// request leaves them waiting), and the next job that needs sign-in opens a
// dialog again.
TEST_F(DialogWatchTest, ADialogThatCannotBeShownEndsItsJobsNotPrintedAndTheNextJobAsksAgain) {
  struct Case {
    const char* name;
    std::function<void()> end;
    bool unavailable;
  };
  const Case cases[] = {
      {"closed on request", [this] { ASSERT_FALSE(ucs_->CloseAuthPrompt()); }, false},
      {"no desktop",
       [this] { ASSERT_TRUE(fake_.EndDialog("unavailable", "Gtk-WARNING: cannot open display: :99")); }, true},
      {"program missing",
       [this] { ASSERT_TRUE(fake_.EndDialog("unavailable", "failed to run authprompt, result: code=-1")); }, true},
  };
  size_t ends = 0, unavailable = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t opened = fake_.DialogsOpened();
    JobWaits(std::string(c.name) + " 1");
    JobWaits(std::string(c.name) + " 2");
    ASSERT_TRUE(fake_.DialogOpen());
    EXPECT_EQ(fake_.DialogsOpened(), opened + 1) << "a new job opens a dialog whatever the last one's end";
    c.end();
    ends++;
    ASSERT_TRUE(Eventually([&] {
      return logs_.Count("Auth: the sign-in dialog was closed") +
                 logs_.Count(
                     "Auth: the sign-in dialog could not be shown, the print jobs that waited for it end "
                     "not printed") ==
             ends;
    }));
    if (c.unavailable) {
      unavailable++;
      ASSERT_TRUE(Eventually([&] { return Unavailable().size() == unavailable; }));
      EXPECT_EQ(Unavailable().back(),
                (std::vector<std::string>{std::string(c.name) + " 1", std::string(c.name) + " 2"}));
    }
  }
  EXPECT_TRUE(Declined().empty());
  EXPECT_EQ(Unavailable().size(), 2u);
  auto failed =
      logs_.Find("Auth: the sign-in dialog could not be shown, the print jobs that waited for it end not printed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, kit::log::ErrorLevel);
  EXPECT_NE(failed->error.find("cannot open display"), std::string::npos) << failed->error;
}

// A dialog that broke before the person answered (a signal, a crash, its
// display lost) is no "no": its jobs ask again in a new dialog, and end not
// printed only when dialogs keep breaking, so that they never wait for good.
TEST_F(DialogWatchTest, ADialogThatBrokeIsOpenedAgainForItsJobs) {
  JobWaits("1");
  JobWaits("2");
  ASSERT_EQ(fake_.DialogsOpened(), 1);
  ASSERT_TRUE(fake_.EndDialog("failed", "failed to run authprompt, result: code=3"));
  ASSERT_TRUE(Eventually([&] { return fake_.DialogsOpened() == 2 && fake_.DialogOpen(); }));
  EXPECT_TRUE(Declined().empty());
  EXPECT_TRUE(Unavailable().empty());
  // The new dialog decides for both jobs.
  ASSERT_TRUE(fake_.EndDialog("declined"));
  ASSERT_TRUE(Eventually([&] { return Declined().size() == 1; }));
  EXPECT_EQ(Declined()[0], (std::vector<std::string>{"1", "2"}));

  // Breaking in a row: asked again twice, then ended not printed.
  JobWaits("3");
  for (int64_t i = 0; i < 2; ++i) {
    int64_t opened = fake_.DialogsOpened();
    ASSERT_TRUE(fake_.EndDialog("failed", "failed to run authprompt, result: code=-1"));
    ASSERT_TRUE(Eventually([&] { return fake_.DialogsOpened() == opened + 1 && fake_.DialogOpen(); }));
  }
  ASSERT_TRUE(fake_.EndDialog("failed", "failed to run authprompt, result: code=4"));
  ASSERT_TRUE(Eventually([&] { return Unavailable().size() == 1; }));
  EXPECT_EQ(Unavailable()[0], (std::vector<std::string>{"3"}));
  EXPECT_FALSE(fake_.DialogOpen());
  EXPECT_EQ(Declined().size(), 1u);
}

// The user context service goes away (killed, its display gone) while a job
// waits: it is started again, and the job asks there; when it cannot be
// started again, the job ends instead of waiting for good.
TEST_F(DialogWatchTest, AUserContextServiceThatWentAwayIsStartedAgainAndTheJobAsksThere) {
  std::atomic<int> launches{0};
  std::atomic<bool> launchWorks{true};
  auto options = FastOptions(fake_);
  options.launch = [&]() -> kit::Error {
    launches++;
    if (!launchWorks) return kit::Error::New("nobody is logged on");
    fake_.ForgetDialogs();  // a new instance shows no dialog
    return fake_.Up();
  };
  ucs_ = std::make_shared<usercontextservice::DefaultUserContextService>(options);
  StartLoop(std::chrono::milliseconds(20));

  JobWaits("1");
  ASSERT_TRUE(fake_.DialogOpen());
  fake_.Down();  // the program is killed with its dialog
  ASSERT_TRUE(Eventually([&] { return launches == 1 && fake_.DialogOpen(); }));
  EXPECT_EQ(fake_.RequestsTo("GET", "/open-authprompt").size(), 2u) << "the job asks the new instance";
  EXPECT_EQ(logs_.Count("Auth: the user context service runs again, the print jobs that wait for sign-in ask there"),
            1u);
  ASSERT_TRUE(fake_.EndDialog("declined"));
  ASSERT_TRUE(Eventually([&] { return Declined().size() == 1; }));
  EXPECT_EQ(Declined()[0], (std::vector<std::string>{"1"}));

  // It cannot be started again: the job ends not printed.
  JobWaits("2");
  launchWorks = false;
  fake_.Down();
  ASSERT_TRUE(Eventually([&] { return Unavailable().size() == 1; }));
  EXPECT_EQ(Unavailable()[0], (std::vector<std::string>{"2"}));
  EXPECT_EQ(launches, 2);
  EXPECT_TRUE(Declined().size() == 1);

  // One that answers its probe but never says how its dialog stands: a few
  // starts, then the job ends rather than ask for ever.
  launchWorks = true;
  ASSERT_FALSE(fake_.Up());
  fake_.SetAnswer("GET", "/authprompt-state", TextAnswer(500, "no state"));
  JobWaits("3");
  ASSERT_TRUE(Eventually([&] { return Unavailable().size() == 2; }));
  EXPECT_EQ(Unavailable()[1], (std::vector<std::string>{"3"}));
  EXPECT_EQ(logs_.Count("Auth: the user context service could not be started again, the print jobs that waited for "
                        "sign-in end not printed"),
            2u);
  EXPECT_EQ(launches, 2) << "it answered: nothing was launched";
  fake_.ClearAnswers();
}

// No dialog can be opened at all (the user context service refuses with no
// dialog open, or cannot be reached): the job ends at once instead of waiting.
TEST_F(DialogWatchTest, ADialogThatCannotBeOpenedEndsTheJobAtOnce) {
  fake_.Script("GET", "/open-authprompt", TextAnswer(500, "failed to get client info"));
  JobWaits("refused");
  ASSERT_TRUE(Eventually([&] { return Unavailable().size() == 1; }));
  EXPECT_EQ(Unavailable()[0], (std::vector<std::string>{"refused"}));
  EXPECT_FALSE(fake_.DialogOpen());

  fake_.Down();
  JobWaits("unreachable");
  ASSERT_TRUE(Eventually([&] { return Unavailable().size() == 2; }));
  EXPECT_EQ(Unavailable()[1], (std::vector<std::string>{"unreachable"}));
  ASSERT_FALSE(fake_.Up());

  JobWaits("next");
  EXPECT_TRUE(fake_.DialogOpen()) << "the next job tries again";
  EXPECT_EQ(Unavailable().size(), 2u);
}

// The dialog the jobs wait for vanishes with its user context service (a
// restart, another desktop user): the jobs ask again, and their new dialog
// decides for them.
TEST_F(DialogWatchTest, JobsOfAVanishedOrReplacedDialogAskAgain) {
  JobWaits("1");
  ASSERT_EQ(fake_.RequestsTo("GET", "/open-authprompt").size(), 1u);
  // One answer of a service that never showed a dialog.
  fake_.Script("GET", "/authprompt-state", testing_fakeucs::JSONAnswer(200, {{"open", false}, {"dialog", 0}}));
  ASSERT_TRUE(Eventually([&] { return fake_.RequestsTo("GET", "/open-authprompt").size() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    return logs_.Count("Auth: the sign-in dialog the print jobs waited for is gone, opening it again") == 1;
  }));

  // Closed on request as the client service stops the old user's program;
  // once the new one runs, the jobs ask there.
  ASSERT_FALSE(ucs_->CloseAuthPrompt());
  ASSERT_TRUE(Eventually([&] { return logs_.Count("Auth: the sign-in dialog was closed") == 1; }));
  EXPECT_FALSE(fake_.DialogOpen());
  int64_t opened = fake_.DialogsOpened();
  auth_->Handle(event::UserContextServiceReplaced{});
  EXPECT_EQ(fake_.DialogsOpened(), opened + 1);
  EXPECT_TRUE(fake_.DialogOpen());
  ASSERT_TRUE(fake_.EndDialog("declined"));
  ASSERT_TRUE(Eventually([&] { return Declined().size() == 1; }));
  EXPECT_EQ(Declined()[0], (std::vector<std::string>{"1"}));

  // Nothing waits any more: a replacement opens nothing.
  auth_->Handle(event::UserContextServiceReplaced{});
  EXPECT_EQ(fake_.DialogsOpened(), opened + 1);
}

}  // namespace
}  // namespace client::auth
