#include "client/auth/auth.hpp"
#include "client/auth/repo/logincredentials.hpp"
#include "client/deployservice/fixture_test.hpp"
#include "client/util/osutil/loginchanged.hpp"

namespace client::deployservice {
namespace {

using testrig::eventually;
using Note = std::pair<std::string, std::string>;

class HandlersTest : public testrig::Rig {};
using HandlersDownTest = testrig::ShortBudget<HandlersTest>;

TEST_F(HandlersDownTest, InstallationOutcomes) {
  struct Case {
    std::vector<std::string> names;
    bool someFailed;
    Note note;
  };
  const Case cases[] = {
      {{"Office"}, false, {"Printer \"Office\" installed", " "}},
      {{"A", "B"},
       true,
       {"2 printers installed", "Note: Some printers failed to install. Please contact your system administrator."}},
      {{}, false, {"0 printers installed", " "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note.first);
    fake.ClearRequests();
    auth::repo::LoginCredentialsStore().Set({"ann", "secret"});
    size_t before = fake.Notifications().size();
    deploy->onPrinterInstallationSucceeded(c.names, c.someFailed);
    ASSERT_EQ(fake.Notifications().size(), before + 1);
    EXPECT_EQ(fake.Notifications().back(), c.note);
    EXPECT_TRUE(auth::repo::LoginCredentialsStore().Get().Username.empty());
  }

  deploy->onPrinterInstallationFailed();
  EXPECT_EQ(fake.Notifications().back(),
            (Note{"All printers failed to install", "Please contact your system administrator."}));

  // The credentials are cleared also when the notification cannot be shown.
  fake.Down();
  auth::repo::LoginCredentialsStore().Set({"ann", "secret"});
  testing_logcapture::LogCapture logs;
  deploy->onPrinterInstallationSucceeded({"Office"}, false);
  EXPECT_EQ(logs.Count("EventHandler: failed to notify printers installed successfully to ui"), 1u);
  EXPECT_TRUE(auth::repo::LoginCredentialsStore().Get().Username.empty());
}

TEST_F(HandlersTest, JobNotificationsShortenTheDocumentName) {
  const std::string exact(24, 'a');
  struct Case {
    std::string name;
    std::string document;
    std::string shown;
  };
  const Case cases[] = {
      {"24 bytes whole", exact, exact},
      {"25 bytes cut", exact + "b", exact + "..."},
      {"cut inside a character", std::string(23, 'a') + "\xc3\xa9" + "tail", std::string(23, 'a') + "\xef\xbf\xbd..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deploy->onPrintJobSucceeded("Office", c.document);
    EXPECT_EQ(fake.Notifications().back(), (Note{"Print job \"" + c.shown + "\" sent successfully", " "}));
    deploy->onPrintJobFailed("https://srv:9164/printers/Office", c.document, "refused");
    EXPECT_EQ(fake.Notifications().back(), (Note{"Print job \"" + c.shown + "\" failed", "refused"}));
  }
  fake.ClearRequests();
  deploy->onPrintJobFailed("p", "doc", "");
  EXPECT_EQ(fake.Notifications().back(), (Note{"Print job \"doc\" failed", " "}));
  EXPECT_EQ(fake.RequestsTo("POST", "/close-authprompt").size(), 1u) << "a failed job closes the sign-in dialog";
}

// The credentials reach the jobs before anything else is tried: closing the
// dialog may wait out a user context service that has gone.
TEST_F(HandlersDownTest, CredentialsGoToTheWaitingJobsBeforeTheDialogCloses) {
  deploy->onPrintJobCredentialsReceived("", "ann", "secret");
  EXPECT_EQ(fake.RequestsTo("POST", "/close-authprompt").size(), 1u);
  EXPECT_EQ(closesBeforeCredentials, std::vector<size_t>{0});
  fake.Down();
  testing_logcapture::LogCapture logs;
  deploy->onPrintJobCredentialsReceived("job-7", "bob", "pw");
  EXPECT_EQ(logs.Count("Auth: failed to close authentication dialog"), 1u);
  EXPECT_EQ(credentials, (std::vector<testrig::Args>{{"", "ann", "secret"}, {"job-7", "bob", "pw"}}));
  EXPECT_EQ(logs.AllText().find("pw"), std::string::npos);
}

// A declined sign-in cancels each job that waited for it (each cancel then
// brings its own job-failed balloon); a failed job closes the dialog only when
// no other job waits for it.
TEST_F(HandlersTest, DeclinedSignInCancelsItsJobsAndAFailedJobSparesTheDialogOfAWaitingOne) {
  deploy->onSignInDeclined({"1", "sent", "2"});
  EXPECT_EQ(cancelled, (std::vector<std::string>{"1", "sent", "2"}));

  struct Case {
    size_t waiting;
    size_t closes;
  };
  for (const Case& c : {Case{1, 0}, Case{0, 1}}) {
    SCOPED_TRACE(c.waiting);
    fake.ClearRequests();
    waitingJobs = c.waiting;
    deploy->onPrintJobFailed("p", "doc", "The print job was cancelled");
    EXPECT_EQ(fake.Notifications().back(), (Note{"Print job \"doc\" failed", "The print job was cancelled"}));
    EXPECT_EQ(fake.RequestsTo("POST", "/close-authprompt").size(), c.closes);
  }
}

// A sign-in that cannot be shown ends each job that waited for it not
// printed, with the message that names the cause.
TEST_F(HandlersTest, UnavailableSignInEndsItsJobsNotPrinted) {
  deploy->onSignInUnavailable({"1", "sent"});
  std::string message(event::SignInUnavailableMessage);
  EXPECT_EQ(failed, (std::vector<std::pair<std::string, std::string>>{{"1", message}, {"sent", message}}));
  EXPECT_TRUE(cancelled.empty());
  EXPECT_NE(message.find("sign-in window could not be shown"), std::string::npos);
}

TEST_F(HandlersTest, UnauthorisedPrinterPromptsForSignIn) {
  deploy->onPrinterUnauthorised("Office", "nimbraprint");
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  auto* e = std::any_cast<auth::AuthenticationFailedEvent>(&events[0]);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->PrinterName, "Office");
  EXPECT_FALSE(e->PreviousCredentialsFailed);
}

TEST_F(HandlersTest, UserChangeRestartsTheUserContextServiceThroughTheLoop) {
  deploy->registerEventListeners();
  testing_logcapture::LogCapture logs;
  ASSERT_TRUE(deploy->collaborators().queue->Send(util::osutil::LoginChangedEvent{}));
  ASSERT_TRUE(fake.WaitDown(5s)) << "the running instance is asked to exit";
  // Back up once the restart has found it gone (its launch fails in tests).
  ASSERT_TRUE(eventually([&] {
    return logs.Count("UserContextService: failed to start. will try to wait anyway for it to be started... ") == 1;
  }));
  ASSERT_FALSE(fake.Up());
  ASSERT_TRUE(
      eventually([&] { return logs.Count("UserChangedEvent: usercontextservice is now running as OS user") == 1; }));
  EXPECT_EQ(logs.Find("UserChangedEvent: usercontextservice is now running as OS user")->Field("username"), "ann");
  // No deployment follows a user change; the jobs that wait for sign-in are told to ask again
  // (published on the loop's thread just after that line).
  std::vector<std::any> events;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : takeEvents()) events.push_back(std::move(e));
    return !events.empty();
  }));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(std::any_cast<event::UserContextServiceReplaced>(&events[0]), nullptr) << events[0].type().name();
}

}  // namespace
}  // namespace client::deployservice
